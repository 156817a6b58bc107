/*
 * Keeps one reusable progress window and counts how often it has been shown. The free functions
 * reach it through g_progress, which ShowProgressDialog fills when it is empty; the window's
 * notice holds the text, counter and break callback and drives the window through IProgressView. A
 * Show is balanced by a Close(false), while Close(true) or a click on Break drops the whole count.
 * Hiding keeps the window for the next Show.
 */
#include "ui/ProgressDialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "ui/DialogLook.h"
#include "ui/QtMessageBridge.h"
#include "ui/VtsControls.h"
#include "ui/WindowFree.h"

namespace vistrel {

// ---- Logic ----------------------------------------------------------------------------

void TProgressNotice::Show(const std::string& text, std::function<void()> onBreak) {
  // A nested Show replaces the outer text and callback, and Close does not bring them back.
  onBreak_ = std::move(onBreak);
  view_.SetText(text);
  view_.SetBreakVisible(static_cast<bool>(onBreak_));
  text_ = text;
  view_.ShowNotice();
  std::lock_guard<std::mutex> guard(lock_);
  ++count_;
}

// Built from text_ and not from the label, so "Copy 40%" is followed by "Copy 41%" and the numbers
// do not pile up.
void TProgressNotice::SetPercent(int n) { view_.SetText(text_ + " " + std::to_string(n) + "%"); }

// After two Shows the count is 2: the first Close(false) leaves 1 and the notice up, the second
// reaches 0 and hides it. The view is called once the lock is released.
void TProgressNotice::Close(bool done) {
  bool hide;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (done)
      count_ = 0;
    else if (count_ > 0)
      --count_;
    hide = count_ == 0;
  }
  if (hide) view_.HideNotice();
}

void TProgressNotice::Break() {
  // Show assigns onBreak_, which would destroy the function object while it runs; the copy
  // outlives that.
  auto callback = onBreak_;  // the callback may show the notice again
  if (callback) callback();
  {
    std::lock_guard<std::mutex> guard(lock_);
    count_ = 0;
  }
  view_.HideNotice();
}

int TProgressNotice::ShowCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

// ---- Window ---------------------------------------------------------------------------

namespace {
Tfm_vts_progress* g_progress = nullptr;
}

const TQvLangTable& vs_vts_lg_progress() {
  static const TQvLangTable table("vs_vts_lg_progress", 1, 1,
                                  {
                                      {1, "fm_vts_progress.VTSButton2", "Přerušit", "Break"},
                                  });
  return table;
}

Tfm_vts_progress::Tfm_vts_progress()
    : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      notice_(*this) {
  setObjectName("fm_vts_progress");
  setWindowTitle("Vistrel");
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  Label1->setMinimumWidth(300);
  Label1->setAlignment(Qt::AlignCenter);
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "Přerušit");
  VTSButton2->SetOnClick([this] {
    // The callback may lead to the window's destruction, and the signal needs a living sender.
    QPointer<Tfm_vts_progress> self(this);
    notice_.Break();
    if (self) emit breakClicked();
  });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(VTSButton2);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Label1);
  layout->addLayout(buttons);
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_progress", vs_vts_lg_progress());
  lang_->Translate();
}

Tfm_vts_progress::~Tfm_vts_progress() {
  // After FreeProgressDialog a newer window may already be registered here; the test keeps its
  // pointer.
  if (g_progress == this) g_progress = nullptr;
}

void Tfm_vts_progress::closeEvent(QCloseEvent* e) {
  // The counter is untouched, so outstanding closes still balance and the next Show brings the
  // window back.
  e->ignore();
  hide();
}

void Tfm_vts_progress::ShowNotice() {
  // Never under the pointer: a click meant for the window below would break off.
  if (!isVisible()) CenterAwayFromPointer(*this);
  show();
  raise();
}

void Tfm_vts_progress::HideNotice() { hide(); }

void Tfm_vts_progress::SetText(const std::string& text) { Label1->setText(QStr(text)); }

QString Tfm_vts_progress::Text() const { return Label1->text(); }

// isVisibleTo leaves out whether the window itself is shown, so the answer also holds for a hidden
// notice.
bool Tfm_vts_progress::BreakVisible() const { return VTSButton2->isVisibleTo(this); }

void Tfm_vts_progress::SetBreakVisible(bool visible) { VTSButton2->setVisible(visible); }

Tfm_vts_progress* ProgressDialog() { return g_progress; }

void ShowProgressDialog(const std::string& text, TProgressBreakEvent onBreak) {
  // Handlers run here may create or free the notice, so g_progress is read only afterwards.
  ProcessMessages();
  if (!g_progress) g_progress = new Tfm_vts_progress();
  Tfm_vts_progress* dialog = g_progress;
  std::function<void()> callback;
  // Wrapping an empty onBreak would make a non-empty callback, and the button would appear with
  // nothing behind it.
  if (onBreak) callback = [dialog, onBreak = std::move(onBreak)] { onBreak(*dialog); };
  dialog->Notice().Show(text, std::move(callback));
  ProcessMessages();
}

void SetProgressPercent(int n) {
  if (g_progress) g_progress->Notice().SetPercent(n);
}

void CloseProgressDialog(bool done) {
  if (g_progress) g_progress->Notice().Close(done);
}

void FreeProgressDialog() {
  // Possibly from inside one of its own handlers (its Break): freed once that is over.
  Tfm_vts_progress* dialog = g_progress;
  // Cleared first, so calls that arrive before the window is freed find no notice, and a new Show
  // makes its own window.
  g_progress = nullptr;
  FreeWindow(dialog);
}

}  // namespace vistrel
