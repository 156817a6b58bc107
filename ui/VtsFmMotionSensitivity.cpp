/*
 * Shows a camera's pictures with the detection frame over them and lets the user tune the motion
 * detector held by model_. A picture enters through OnPicture, goes through the model, is scaled
 * and greyed by ShowPicture, and may move the automatic set-up on, which UpdateSetupState then
 * mirrors in the controls. Sliders, buttons and the frame write to the model, and Confirm hands
 * its record to the camera. LoadCamera or LoadMask belongs before showing, because showEvent takes
 * the area from the model. The flags updating_ and placing_ tell changes made by the code from
 * those made by the user.
 */
#include "ui/VtsFmMotionSensitivity.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>
#include <utility>

#include "core/base/Rounding.h"
#include "core/capture/VideoSourceManager.h"
#include "ui/CropImage.h"
#include "ui/DialogLook.h"
#include "ui/VtsControls.h"
#include "ui/WindowFree.h"
#include "ui/YesNoDialog.h"

namespace vistrel {

namespace {

// Row numbers in the language table below, for texts fetched while the dialog runs; a number
// changed here must change there too.
enum : int32_t {
  MSTXT_ILLUMINATION = 11,
  MSTXT_MOTIONS = 12,
  MSTXT_AUTOLEARNQUESTION = 13,
  MSTXT_AUTOLEARNPROGRESS = 14,
};

constexpr TColor kToolColor = 0x0000BE;

QSlider* MakeSlider(QWidget* parent, const char* name) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setObjectName(name);
  // The handlers print the value with a percent sign, and QSlider clamps to this range whatever
  // the model reports.
  slider->setRange(0, 100);
  slider->setTickInterval(5);
  slider->setTickPosition(QSlider::TicksBelow);
  slider->setMinimumWidth(200);
  return slider;
}

QLabel* MakeLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  return label;
}

// Every pixel outside the area in a dimmed grey (a picture of 3 bytes a pixel).
void GreyOutside(QImage& image, const TIntRect& area) {
  // Each row starts from its own scanLine, as QImage may pad rows: stepping p on from the row
  // before would drift.
  for (int y = 0; y < image.height(); ++y) {
    uint8_t* p = image.scanLine(y);
    for (int x = 0; x < image.width(); ++x, p += 3) {
      // Right and bottom are exclusive: with left 10 and right 20, columns 10 to 19 keep their
      // colour.
      if (x >= area.left && x < area.right && y >= area.top && y < area.bottom) continue;
      // The mean of the three bytes at 60 percent: 10, 20 and 30 give 20, then 12.
      const auto grey = static_cast<uint8_t>(RoundHalfEven((p[0] + p[1] + p[2]) / 3.0L * 0.6L));
      p[0] = p[1] = p[2] = grey;
    }
  }
}

}  // namespace

const TQvLangTable& vts_fm_motionsensitivity_lgd() {
  static const TQvLangTable table(
      "vts_fm_motionsensitivity_lgd", 1, 14,
      {
          {1, "fm_vts_motionsensitivity.VTSButton10", "Výřez", "Clipping area"},
          {2, "fm_vts_motionsensitivity.VTSButton3", "Automatické nastavení", "Automatic Setup"},
          {3, "fm_vts_motionsensitivity.VTSButton4", "Snížit citlivost", "Decrease Sensitivity"},
          {4, "fm_vts_motionsensitivity.VTSButton5", "Zvýšit citlivost", "Increase Sensitvity"},
          {5, "fm_vts_motionsensitivity.VTSButton1", "Potvrdit", "Apply"},
          {6, "fm_vts_motionsensitivity.VTSButton2", "Zrušit", "Cancel"},
          {7, "fm_vts_motionsensitivity.Label6", "Úroveň osvětlení:", "Illumination Level:"},
          {8, "fm_vts_motionsensitivity.Label5", "Barevná hloubka:", "Color Depth:"},
          {9, "fm_vts_motionsensitivity.Label4", "Citlivost:", "Motion Sensitivity:"},
          {10, "fm_vts_motionsensitivity.fm_vts_motionsensitivity", "Nastavení detektoru pohybu",
           "Motion Detector Setup"},
          {11, "fm_vts_motionsensitivity_lgs_Illumination", "Osvětlení", "Illumination"},
          {12, "fm_vts_motionsensitivity_lgs_Motions", "Počet pohybů", "Motions"},
          {13, "fm_vts_motionsensitivity_lgs_AutoLearnIntroYesNoDlg",
           "Spustí se automatické nastavení detektoru pohybu (režim učení). Dokud běží, nesmí být v obraze "
           "kamery žádný pohyb. Detektor pak převezme nové hodnoty. Pokračovat?",
           "The automatic set-up of the motion detector (training mode) starts now. While it runs, there must be "
           "no motion in the camera picture. The detector then takes the new values. Continue?"},
          {14, "fm_vts_motionsensitivity.lgs_AutoLearnProgress", "Automatické nastavení...", "Auto-learn progress"},
      });
  return table;
}

// Both callbacks hold the manager by reference, so it must outlive the dialog. The clock stays
// null, which makes the constructor use RealClock().
TMotionDialogEnv MotionDialogEnvOf(TVideoSourceManager& manager) {
  TMotionDialogEnv env;
  env.cameraInfo = [&manager](int32_t uix, TCameraStatusRec& record) { manager.CameraInfoByUniix(uix, record); };
  env.cameraUpdate = [&manager](int32_t uix, TCameraSettingsRec& record) { manager.CameraUpdateByUniix(uix, record); };
  return env;
}

// The env parameter is moved from first, so the clock is read from env_; this works because env_
// is declared before model_ and is therefore initialised earlier.
Tfm_vts_motionsensitivity::Tfm_vts_motionsensitivity(TMotionDialogEnv env, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint),
      env_(std::move(env)),
      model_(env_.clock ? *env_.clock : RealClock()) {
  setObjectName("fm_vts_motionsensitivity");
  Image1 = new TCropImage(this);
  Image1->setObjectName("Image1");
  Image1->SetBorder(false);
  Image1->SetDrawTextColor(clWhite);
  Image1->SetDrawTextBgdColor(clBlack);
  Image1->SetDrawTextTransparent(false);
  Image1->SetToolColor(kToolColor);
  Image1->SetToolVisible(true);
  Image1->setMinimumSize(352, 288);
  Image1->SetOnClipChanged([this](TCropImage&) { ClipChanged(); });
  TrackBar1 = MakeSlider(this, "TrackBar1");
  TrackBar2 = MakeSlider(this, "TrackBar2");
  TrackBar3 = MakeSlider(this, "TrackBar3");
  Label1 = MakeLabel(this, "Label1");
  Label2 = MakeLabel(this, "Label2");
  Label3 = MakeLabel(this, "Label3");
  Label4 = MakeLabel(this, "Label4");
  Label5 = MakeLabel(this, "Label5");
  Label6 = MakeLabel(this, "Label6");
  Label7 = MakeLabel(this, "Label7");
  Label8 = MakeLabel(this, "Label8");
  Panel2 = MakeLabel(this, "Panel2");
  Panel2->setFrameShape(QFrame::Panel);
  Panel2->setFrameShadow(QFrame::Sunken);
  Panel2->setAlignment(Qt::AlignCenter);
  Panel2->setVisible(false);
  for (QLabel* value : {Label2, Label3, Label7}) {
    value->setMinimumWidth(44);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  VTSButton5 = MakeDialogButton(this, "VTSButton5", "Zvýšit citlivost");
  VTSButton4 = MakeDialogButton(this, "VTSButton4", "Snížit citlivost");
  VTSButton3 = MakeDialogButton(this, "VTSButton3", "Automatické nastavení");
  VTSButton10 = MakeDialogButton(this, "VTSButton10", "Výřez");
  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Potvrdit");
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "Zrušit");

  // The label follows every change, but the model is written only when the user moved the slider,
  // not when UpdateSliders set it. The next two sliders work alike.
  connect(TrackBar1, &QSlider::valueChanged, this, [this](int v) {
    if (!updating_) model_.SetSensitivity(v);
    Label2->setText(QStringLiteral("%1%").arg(v));
  });
  connect(TrackBar2, &QSlider::valueChanged, this, [this](int v) {
    if (!updating_) model_.SetColourDepth(v);
    Label3->setText(QStringLiteral("%1%").arg(v));
  });
  connect(TrackBar3, &QSlider::valueChanged, this, [this](int v) {
    if (!updating_) model_.SetIllumination(v);
    Label7->setText(QStringLiteral("%1%").arg(v));
  });
  VTSButton4->SetOnClick([this] {
    model_.DecreaseSensitivity();
    UpdateSliders();
  });
  VTSButton5->SetOnClick([this] {
    model_.IncreaseSensitivity();
    UpdateSliders();
  });
  VTSButton3->SetOnClick([this] { AutoSetup(); });
  VTSButton10->SetOnClick([this] { ToggleCrop(); });
  VTSButton1->SetOnClick([this] { Confirm(); });
  // Closes without calling cameraUpdate, so the changes made in the model never reach the camera.
  VTSButton2->SetOnClick([this] { close(); });

  auto* sliders = new QGridLayout;
  int row = 0;
  // Each pass fills two grid rows: the first caption spans row 0, its slider and value share row
  // 1, and the next caption starts at row 2.
  for (auto [caption, slider, value] : {std::tuple{Label4, TrackBar1, Label2}, std::tuple{Label5, TrackBar2, Label3},
                                        std::tuple{Label6, TrackBar3, Label7}}) {
    sliders->addWidget(caption, row++, 0, 1, 2);
    sliders->addWidget(slider, row, 0);
    sliders->addWidget(value, row++, 1);
  }
  for (TVTSButton* b : {VTSButton3, VTSButton4, VTSButton5, VTSButton10})
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* steps = new QHBoxLayout;
  steps->addWidget(VTSButton5);
  steps->addWidget(VTSButton4);
  auto* side = new QVBoxLayout;
  side->addLayout(sliders);
  side->addLayout(steps);
  side->addWidget(VTSButton3);
  side->addWidget(VTSButton10);
  side->addSpacing(8);
  side->addWidget(Label8);
  side->addWidget(Label1);
  side->addWidget(Panel2);
  side->addStretch();
  auto* body = new QHBoxLayout;
  body->addWidget(Image1, 1);
  body->addLayout(side);
  LayOutDialog(*this, body, {VTSButton1, VTSButton2});

  // The table's keys repeat the object names set above, so the translation comes after the widgets
  // have been created and named.
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_motionsensitivity", vts_fm_motionsensitivity_lgd());
  lang_->Translate();
  UpdateSliders();
}

Tfm_vts_motionsensitivity::~Tfm_vts_motionsensitivity() = default;

// With a negative index or no cameraInfo callback the model is loaded from a default record
// instead of a camera's.
void Tfm_vts_motionsensitivity::LoadCamera(int32_t uix, HWND notify) {
  uix_ = uix;
  notify_ = notify;
  TCameraStatusRec record;
  if (uix >= 0 && env_.cameraInfo) env_.cameraInfo(uix, record);
  model_.LoadCamera(record);
  UpdateSliders();
}

void Tfm_vts_motionsensitivity::LoadMask(const TMotionDetector& mask, const TPicture& picture) {
  // With -1 here, pictures of cameras numbered from 0 are ignored, while the call at the end
  // passes the same -1 and gets through. The cleared notify_ means closing sends no message.
  uix_ = -1;
  notify_ = 0;
  model_.LoadMask(mask);
  for (TVTSButton* b : {VTSButton1, VTSButton3}) b->setVisible(false);
  UpdateSliders();
  // The detector measures the light of a picture against the one before it: a single
  // recorded picture is first given as its own predecessor, or the light would read 0 %.
  if (!picture.Empty()) model_.Picture(picture);
  OnPicture(uix_, picture);
}

void Tfm_vts_motionsensitivity::UpdateSliders() {
  // setValue emits valueChanged at once, inside this call. Without the flag the handlers would
  // write the values just read from the model back into it as if the user had set them.
  updating_ = true;
  TrackBar1->setValue(model_.Sensitivity());
  TrackBar2->setValue(model_.ColourDepth());
  TrackBar3->setValue(model_.Illumination());
  updating_ = false;
  // The labels follow also when a value did not change.
  Label2->setText(QStringLiteral("%1%").arg(TrackBar1->value()));
  Label3->setText(QStringLiteral("%1%").arg(TrackBar2->value()));
  Label7->setText(QStringLiteral("%1%").arg(TrackBar3->value()));
}

void Tfm_vts_motionsensitivity::UpdateSetupState() {
  const bool running = model_.AutoSetupRunning();
  if (running)
    Panel2->setText(QStr(lang_->Text(MSTXT_AUTOLEARNPROGRESS) + " " + std::to_string(model_.Run()) + "/" +
                         std::to_string(TMotionSetupModel::kRuns)));
  Panel2->setVisible(running);
  // VTSButton2 is left out, so the dialog can still be closed while the set-up runs; closing stops
  // it.
  for (TVTSButton* b : {VTSButton1, VTSButton3, VTSButton4, VTSButton5, VTSButton10}) b->SetEnabled(!running);
  // wasRunning_ gives one more refresh on the first call after the set-up ended, so the sliders
  // also pick up the values it finished with.
  if (running || wasRunning_) UpdateSliders();
  wasRunning_ = running;
}

void Tfm_vts_motionsensitivity::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  model_.ResetMotionCount();
  TMotionDetector& detector = model_.Detector();
  const bool crop = model_.DetectorOn() && detector.GetAreaEnabled();
  Image1->SetToolVisible(crop);
  // Only a request: PlaceArea carries it out once Image1 has a picture, which may be in the
  // ShowPicture below or with a later picture.
  placeArea_ = crop;
  if (crop) detector.GetArea(area_, areaWidth_, areaHeight_);
  // At once, on the control as laid out: a mask has no next picture that would do it.
  ShowPicture();
  // The set-up does not carry over from an earlier showing, and the two updates after it bring
  // sliders and buttons back in line with the stopped model.
  model_.StopAutoSetup();
  UpdateSliders();
  UpdateSetupState();
  Label1->clear();
}

void Tfm_vts_motionsensitivity::hideEvent(QHideEvent* e) {
  model_.StopAutoSetup();
  UpdateSetupState();
  QWidget::hideEvent(e);
}

void Tfm_vts_motionsensitivity::closeEvent(QCloseEvent* e) {
  e->accept();
  // The flag is set before SendMessage and FreeWindow, so a second close arriving during or after
  // them neither notifies again nor repeats the rest. OnPicture tests it too and drops pictures
  // that come before the window is really freed.
  if (closed_) return;
  closed_ = true;
  model_.StopAutoSetup();
  if (notify_) SendMessage(notify_, WM_MOTIONSENSITIVITY_CLOSED, 1, 0);
  FreeWindow(this);
}

void Tfm_vts_motionsensitivity::PlaceArea() {
  if (!placeArea_ || !Image1->Model().HasPicture()) return;
  // The request is used up even when the reference size is unusable; the frame then stays as the
  // control has it.
  placeArea_ = false;
  if (areaWidth_ <= 0 || areaHeight_ <= 0) return;
  // The area is kept in pixels of its reference size: placed over the picture shown.
  const TIntRect shown = Image1->PictureRect();
  // Scales from the reference size to the shown picture and adds its offset. With a reference
  // width of 640 and a picture 320 wide starting at 10, 160 becomes 10 + 160 * 320 / 640 = 90. The
  // product is taken in 64 bits so that it cannot overflow before the division.
  auto x = [&](int32_t v) {
    return shown.left + static_cast<int>(static_cast<int64_t>(v) * shown.Width() / areaWidth_);
  };
  auto y = [&](int32_t v) {
    return shown.top + static_cast<int>(static_cast<int64_t>(v) * shown.Height() / areaHeight_);
  };
  // ShowPicture calls this with placing_ already true, so the old value is put back rather than
  // false; otherwise its later SetPicture would count as a user's change.
  const bool placing = std::exchange(placing_, true);
  Image1->SetClipRect(TIntRect{x(area_.Left), y(area_.Top), x(area_.Right), y(area_.Bottom)});
  placing_ = placing;
}

void Tfm_vts_motionsensitivity::ToggleCrop() {
  // Done while the tool is still hidden, so each time the frame is turned on it starts from the
  // reset rectangle and not from the last one drawn.
  if (!Image1->ToolVisible()) Image1->ResetClipRect();
  Image1->SetToolVisible(!Image1->ToolVisible());
  ClipChanged();
  // Draws from picture_ again, because the grey border has to appear or vanish with the frame even
  // if no new picture comes.
  ShowPicture();
}

void Tfm_vts_motionsensitivity::ClipChanged() {
  // Placing the camera's own area, or a picture laid out anew, changes nothing of it.
  if (placing_) return;
  // Without a frame or before the first picture there is nothing to measure, so the model gets
  // only the on/off state, with a zero reference size.
  if (!Image1->ToolVisible() || shownSize_.isEmpty()) {
    TRect none;
    model_.SetArea(Image1->ToolVisible(), none, 0, 0);
    return;
  }
  // In pixels of the picture shown, with its size as the reference: the area then
  // fits the camera's picture also where the picture does not fill the control.
  const TIntRect r = Image1->ClipRectInPicture();
  model_.SetArea(true, TRect{r.left, r.top, r.right, r.bottom}, shownSize_.width(), shownSize_.height());
}

void Tfm_vts_motionsensitivity::AutoSetup() {
  // A refusal leaves the model untouched; AskYesNo also returns false when the question could not
  // be opened.
  if (!AskYesNo(lang_->Text(MSTXT_AUTOLEARNQUESTION), this)) return;
  model_.StartAutoSetup();
  UpdateSetupState();
}

void Tfm_vts_motionsensitivity::Confirm() {
  // The record is complete before close() begins, and the dialog closes even when there is no
  // cameraUpdate to take it.
  TCameraSettingsRec record = model_.SettingsRecord();
  if (env_.cameraUpdate) env_.cameraUpdate(uix_, record);
  close();
}

void Tfm_vts_motionsensitivity::OnPicture(TVideoSource*, int32_t uix, TStream& stream) {
  // Checked before decoding, so pictures of other cameras cost no BMP parsing.
  if (uix != uix_ || closed_) return;
  TPicture picture;
  try {
    if (stream.GetSize() - stream.GetPosition() <= 0) return;
    picture.LoadBmpFromStream(stream);
  } catch (const std::exception&) {
    return;  // the last picture stays
  }
  OnPicture(uix, picture);
}

void Tfm_vts_motionsensitivity::OnPicture(int32_t uix, const TPicture& picture) {
  if (uix != uix_ || closed_ || picture.Empty()) return;
  // Keeps FreeWindow from deleting this window while the handler runs, should something called
  // below let messages through and close it.
  TWindowHandlerGuard guard(this);
  picture_ = picture;
  // The detector works on the picture as received, before ShowPicture scales it or greys its
  // outside. The texts and UpdateSetupState come later because they report what this call changed.
  model_.Picture(picture_);
  Label8->setText(
      QStr(lang_->Text(MSTXT_ILLUMINATION) + ": " + std::to_string(model_.Detector().GetBrightnessPercent()) + " %"));
  Label1->setText(QStr(lang_->Text(MSTXT_MOTIONS) + ": " + std::to_string(model_.MotionCount())));
  ShowPicture();
  UpdateSetupState();
}

void Tfm_vts_motionsensitivity::ShowPicture() {
  if (picture_.Empty()) return;
  // Fitted into the control keeping its aspect, larger or smaller.
  QImage shown = PictureToImage(picture_);
  // A 640 x 480 picture in a 352 x 288 control becomes 352 x 264: the width limits it and the
  // aspect stays.
  const QSize fitted = shown.size().scaled(Image1->size(), Qt::KeepAspectRatio);
  if (fitted.isValid() && !fitted.isEmpty() && fitted != shown.size())
    shown = shown.scaled(fitted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  // SetPicture and PlaceArea may move the frame; while this is set, ClipChanged ignores that and
  // the area in the model keeps its values.
  placing_ = true;
  if (shown.size() != shownSize_) {
    // A picture of another size first, so that the frame is measured on it.
    shownSize_ = shown.size();
    Image1->SetPicture(shown);
  }
  // The camera's area goes on the first picture laid out, before the outside of the
  // frame is greyed.
  PlaceArea();
  // The frame is asked for in picture pixels, the same coordinates GreyOutside walks through, so
  // this must follow PlaceArea.
  if (Image1->ToolVisible()) GreyOutside(shown, Image1->ClipRectInPicture());
  Image1->SetPicture(shown);
  placing_ = false;
}

}  // namespace vistrel
