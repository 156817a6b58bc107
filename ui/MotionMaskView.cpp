/*
 * Shows a picture with a motion detector's area framed on it and the detector's settings as text.
 * The constructor reads the detector once and converts its area from reference size to picture
 * pixels; the detector is not kept, so later changes to it do not appear. Showing the dialog then
 * converts that area to control pixels for the crop frame.
 */
#include "ui/MotionMaskView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/Rounding.h"
#include "core/media/MotionDetector.h"
#include "ui/CropImage.h"
#include "ui/Gdi.h"
#include "ui/VtsControls.h"

namespace vistrel {

TIntRect MaskAreaInPicture(bool areaEnabled, const TRect& area, int refW, int refH, int picW, int picH) {
  // Also keeps a reference size of 0 from becoming a divisor below.
  if (!areaEnabled || refW <= 0 || refH <= 0) return {0, 0, picW, picH};
  // Widened to 64 bits before multiplying, so large coordinates do not overflow. From width 320 to
  // 640, 80 becomes 160.
  auto scale = [](int v, int from, int to) { return static_cast<int>(RoundRatio(int64_t{v} * to, from)); };
  TIntRect r{scale(area.Left, refW, picW), scale(area.Top, refH, picH), scale(area.Right, refW, picW),
             scale(area.Bottom, refH, picH)};
  r.left = std::clamp(r.left, 0, picW);
  // The left edge is clamped first because it is the lower bound here: left 500 with right 300
  // gives an empty area at 500, not an inverted one.
  r.right = std::clamp(r.right, r.left, picW);
  r.top = std::clamp(r.top, 0, picH);
  r.bottom = std::clamp(r.bottom, r.top, picH);
  return r;
}

Tfm_vts_viewer_mask::Tfm_vts_viewer_mask(const TMotionDetector& detector, const QImage& picture, QWidget* parent)
    : QDialog(parent) {
  setObjectName("fm_vts_viewer_mask");
  setWindowTitle(QString::fromUtf8("Detektor pohybu"));
  crop_ = new TCropImage(this);
  crop_->setObjectName("CropImage1");
  crop_->setMinimumSize(480, 360);
  crop_->SetPicture(picture);
  crop_->SetToolColor(RGB(255, 0, 0));
  crop_->SetToolWidth(3);
  crop_->SetToolVisible(true);
  TRect area;
  int32_t refW = 0, refH = 0;
  detector.GetArea(area, refW, refH);
  area_ = MaskAreaInPicture(detector.GetAreaEnabled(), area, refW, refH, picture.width(), picture.height());
  settings_ = new QLabel(this);
  settings_->setObjectName("Label1");
  // arg() replaces only a % followed by a digit, so the bare percent signs stay in the text.
  settings_->setText(QString::fromUtf8("Práh: %1 %\nTolerance: %2 %\nMin. jas: %3 %\nOblast: %4")
                         .arg(detector.GetThresholdPercent())
                         .arg(detector.GetTolerancePercent())
                         .arg(detector.GetMinBrightnessPercent())
                         .arg(detector.GetAreaEnabled() ? QString::fromUtf8("ano") : QString::fromUtf8("celý obraz")));
  settings_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  auto* close = new TVTSButton(this);
  close->setObjectName("VTSButton1");
  close->SetCaption("Uzavřít");
  close->SetOnClick([this] { accept(); });
  auto* side = new QVBoxLayout;
  side->addWidget(settings_, 1);
  side->addWidget(close);
  auto* row = new QHBoxLayout(this);
  row->addWidget(crop_, 1);
  row->addLayout(side);
}

QString Tfm_vts_viewer_mask::SettingsText() const { return settings_->text(); }

// By now Qt has laid the dialog out, so PlaceArea() reads the scale with the crop control at its
// shown size.
void Tfm_vts_viewer_mask::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  PlaceArea();
}

void Tfm_vts_viewer_mask::PlaceArea() {
  // The crop frame stands in control pixels: the area scaled as the picture is.
  const double s = crop_->Scale();
  // At scale 0.75 an edge at 161 gives 120.75 and lands on pixel 121.
  auto px = [s](int v) { return static_cast<int>(RoundHalfEven(v * s)); };
  crop_->SetClipRect({px(area_.left), px(area_.top), px(area_.right), px(area_.bottom)});
}

// Returns only after the dialog is closed; its result is not used, since nothing can be changed in
// it.
void ShowMotionMaskDialog(const TMotionDetector& detector, const QImage& picture, QWidget* parent) {
  Tfm_vts_viewer_mask dialog(detector, picture, parent);
  dialog.exec();
}

}  // namespace vistrel
