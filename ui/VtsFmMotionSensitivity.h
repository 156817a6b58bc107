#pragma once
// The motion sensitivity dialog: a camera's live picture in the crop control with
// the detection area, three sliders (sensitivity, colour depth, illumination), two
// sensitivity steps and the automatic set-up, run by TMotionSetupModel; "Potvrdit"
// hands the detector settings to the camera through the video-source manager,
// which saves them with its sources. Modeless and on top; closing frees it and
// tells the window that opened it (message 0x403, parameter 1).
#include <QSize>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/platform/MessageLoop.h"
#include "core/platform/Stream.h"
#include "ui/FormLanguage.h"
#include "ui/MotionSensitivityModel.h"

class QLabel;
class QSlider;

namespace vistrel {

class TCropImage;
class TVideoSource;
class TVideoSourceManager;
class TVTSButton;

// What the dialog needs of the video-source manager.
struct TMotionDialogEnv {
  std::function<void(int32_t uix, TCameraStatusRec& record)> cameraInfo;
  std::function<void(int32_t uix, TCameraSettingsRec& record)> cameraUpdate;
  const Clock* clock = nullptr;  // the set-up's time; the monotonic clock when null
};
TMotionDialogEnv MotionDialogEnvOf(TVideoSourceManager& manager);

// The message the window that opened the dialog gets when it closes.
constexpr uint32_t WM_MOTIONSENSITIVITY_CLOSED = WM_USER + 3;  // 0x403, wParam 1

const TQvLangTable& vts_fm_motionsensitivity_lgd();

class Tfm_vts_motionsensitivity : public QWidget {
  Q_OBJECT

 public:
  explicit Tfm_vts_motionsensitivity(TMotionDialogEnv env, QWidget* parent = nullptr);
  ~Tfm_vts_motionsensitivity() override;

  // The camera (its status from the manager for an index of 0 or more) and the
  // window to tell when the dialog closes.
  void LoadCamera(int32_t uix, HWND notify);
  // The mask a recorded camera was detected with, on one of its pictures (the record
  // viewer). There is no camera to hand settings to nor a live picture to learn from,
  // so "Potvrdit" and the automatic set-up are not offered; "Zrušit" closes.
  void LoadMask(const TMotionDetector& mask, const TPicture& picture);
  bool ShowsMask() const { return model_.ShowsMask(); }
  int32_t CameraUix() const { return uix_; }
  // A new picture (a BMP image) of a camera; other cameras' pictures are ignored, an
  // empty or unreadable one leaves the last picture shown.
  void OnPicture(TVideoSource* source, int32_t uix, TStream& picture);
  void OnPicture(int32_t uix, const TPicture& picture);

  TMotionSetupModel& Model() { return model_; }
  // The dialog's text in its language.
  std::string Text(int32_t id) { return lang_->Text(id); }

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void UpdateSliders();
  void UpdateSetupState();
  void ToggleCrop();
  void ClipChanged();
  void AutoSetup();
  void Confirm();
  void ShowPicture();
  // Sets the crop frame from the detector's area once a picture is there.
  void PlaceArea();

  TMotionDialogEnv env_;
  TMotionSetupModel model_;
  int32_t uix_ = -1;
  HWND notify_ = 0;
  TPicture picture_;
  QSize shownSize_;  // the picture as the control shows it
  bool updating_ = false;
  bool closed_ = false;
  bool wasRunning_ = false;
  bool placing_ = false;
  bool placeArea_ = false;
  TRect area_;
  int32_t areaWidth_ = 0;
  int32_t areaHeight_ = 0;

  TCropImage* Image1;
  QSlider* TrackBar1;  // sensitivity
  QSlider* TrackBar2;  // colour depth
  QSlider* TrackBar3;  // illumination level
  QLabel* Label1;      // motion count
  QLabel* Label2;
  QLabel* Label3;
  QLabel* Label4;
  QLabel* Label5;
  QLabel* Label6;
  QLabel* Label7;
  QLabel* Label8;           // brightness
  QLabel* Panel2;           // the set-up's progress notice
  TVTSButton* VTSButton1;   // "Potvrdit"
  TVTSButton* VTSButton2;   // "Zrušit"
  TVTSButton* VTSButton3;   // "Automatické nastavení"
  TVTSButton* VTSButton4;   // "Snížit citlivost"
  TVTSButton* VTSButton5;   // "Zvýšit citlivost"
  TVTSButton* VTSButton10;  // "Výřez"
  std::unique_ptr<TQtFormLanguage> lang_;
};

}  // namespace vistrel
