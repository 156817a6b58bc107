#pragma once
// The motion mask of a recorded camera, as the record viewer shows it: the current
// picture on the crop control with the detection area framed on it, and the
// detector's settings beside it. It changes nothing.
#include <QDialog>
#include <QImage>

#include "core/media/Picture.h"
#include "ui/CropImageModel.h"

class QLabel;

namespace vistrel {

class TCropImage;
class TMotionDetector;

// The detection area, drawn on a picture of refW x refH, on a picture of picW x picH
// (the whole picture when the area is off or has no reference size).
TIntRect MaskAreaInPicture(bool areaEnabled, const TRect& area, int refW, int refH, int picW, int picH);

class Tfm_vts_viewer_mask : public QDialog {
  Q_OBJECT

 public:
  Tfm_vts_viewer_mask(const TMotionDetector& detector, const QImage& picture, QWidget* parent = nullptr);
  TCropImage* Crop() const { return crop_; }
  QString SettingsText() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void PlaceArea();
  TCropImage* crop_;
  QLabel* settings_;
  TIntRect area_;
};

// Shows the dialog modally.
void ShowMotionMaskDialog(const TMotionDetector& detector, const QImage& picture, QWidget* parent);

}  // namespace vistrel
