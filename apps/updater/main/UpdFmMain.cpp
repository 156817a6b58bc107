/*
 * Shows how far an update has come and, if it fails, why. The install step calls Progress on the
 * main window, which keeps a 64-bit position and maximum, scales them for the gauge and then lets
 * pending events run. An error goes through ShowUpdateMessage, which fills a modal dialog and
 * blocks until it is closed.
 */
#include "apps/updater/main/UpdFmMain.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "ui/DialogLook.h"
#include "ui/VtsControls.h"

namespace vistrel {

Tfm_main::Tfm_main(QWidget* parent) : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
  setObjectName("fm_main");
  setWindowTitle("Update service");
  Panel1 = new QLabel(this);
  Panel1->setObjectName("Panel1");
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Panel1->setAlignment(Qt::AlignCenter);
  Panel1->setTextFormat(Qt::PlainText);
  Panel1->setWordWrap(true);
  Panel1->setMinimumSize(360, 48);
  Gauge1 = new QProgressBar(this);
  Gauge1->setObjectName("Gauge1");
  Gauge1->setRange(0, 100);
  Gauge1->setValue(0);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Panel1);
  layout->addWidget(Gauge1);
  adjustSize();
  // Fixed after the layout is filled; longer step texts wrap inside the panel and do not widen the
  // window.
  setFixedSize(sizeHint());
}

void Tfm_main::Progress(const std::string& text, int64_t value) {
  // The gauge counts in thousandths, so that sizes above the 32-bit range still fit.
  auto show = [this] {
    // With maximum 3000000000 and position 1500000000 the gauge shows 500 of 1000. The minimum
    // stops an overshoot at 1000, and a maximum of 0 shows 0 and avoids the division.
    Gauge1->setValue(maximum_ > 0 ? int(std::min<int64_t>(position_, maximum_) * 1000 / maximum_) : 0);
  };
  if (value < 0) {
    maximum_ = position_ = 0;
    Gauge1->setRange(0, 1000);
    show();
    Panel1->clear();
  } else if (!text.empty()) {
    // A text with value 0 changes only the panel and leaves the gauge where it stands.
    if (value > 0) {
      maximum_ = value;
      position_ = 0;
      Gauge1->setRange(0, 1000);
      show();
    }
    Panel1->setText(QString::fromStdString(text));
  } else {
    position_ += value;
    show();
  }
  // The install step runs on the window's own thread, so without this the window would not repaint
  // during long work.
  ProcessMessagesSafe();
}

Tfm_exception::Tfm_exception(QWidget* parent) : QDialog(parent) {
  setObjectName("fm_exception");
  setWindowTitle("Update package mesage");
  setModal(true);
  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  Label1->setMinimumWidth(360);
  Label1->setMaximumWidth(560);
  Button1 = MakeDialogButton(this, "Button1", "OK");
  Button1->SetOnClick([this] { accept(); });
  auto* top = new QHBoxLayout;
  top->addWidget(Image1, 0, Qt::AlignTop);
  top->addSpacing(8);
  top->addWidget(Label1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(Button1);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(buttons);
}

void Tfm_exception::SetMessage(const std::string& caption, const std::string& text, int kind) {
  setWindowTitle(QString::fromStdString(caption));
  const QStyle::StandardPixmap icon = kind == 0   ? QStyle::SP_MessageBoxCritical
                                      : kind == 2 ? QStyle::SP_MessageBoxInformation
                                                  : QStyle::SP_MessageBoxWarning;
  Image1->setPixmap(style()->standardIcon(icon).pixmap(32, 32));
  // The command line of a parameter error follows on lines of its own.
  Label1->setText(QString::fromStdString(ReplaceAll(text, "\r\n", "\n")));
  // Must follow the new text and icon, since the wrapped label's height depends on them.
  adjustSize();
}

void ShowUpdateMessage(const std::string& caption, const std::string& text, int kind) {
  Tfm_exception dialog;
  dialog.SetMessage(caption, text, kind);
  CenterOnScreen(dialog);
  // Runs its own event loop, so the dialog on the stack outlives its display.
  dialog.exec();
}

}  // namespace vistrel
