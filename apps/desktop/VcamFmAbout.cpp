/*
 * Shows a non-modal window with the program's version, a translated description and two clickable
 * areas that open one web address. ShowAbout takes that address from the configuration store or
 * from the built-in default and hands it to the constructor, which keeps it for the window's life.
 * Clicks on the banner and on the address label arrive through eventFilter and end in
 * OpenMakerPage. The button, Esc and the window manager's close all meet in closeEvent, where the
 * window is given up to be freed.
 */
#include "apps/desktop/VcamFmAbout.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "core/base/MachineInfo.h"
#include "core/base/VRavUvefig.h"
#include "ui/Banner.h"
#include "ui/DialogLook.h"
#include "ui/Gdi.h"
#include "ui/VtsControls.h"
#include "ui/WebLink.h"
#include "ui/WindowFree.h"

namespace vistrel {

const TQvLangTable& vcam_fm_about_lgd() {
  static const TQvLangTable table(
      "vcam_fm_about_lgd", 1, 3,
      {
          {1, "fm_vcam_about.fm_vcam_about", "O programu", "About"},
          {2, "fm_vcam_about.Label2",
           "Kamerový dohledový systém: živý obraz místních i síťových kamer, detekce pohybu v mřížce, "
           "záznam do souborů JPEG, kniha událostí, poplachové e-maily a vzdálený dohled z konzole RWC.",
           "Video surveillance system: live pictures of local and network cameras, grid motion detection, "
           "recording to JPEG files, an event log, alarm e-mails and remote surveillance from the RWC console."},
          {3, "fm_vcam_about.VTSButton1", "Uzavřít", "Close"},
      });
  return table;
}

Tfm_vcam_about::Tfm_vcam_about(std::string makerAddress, QWidget* parent)
    : QDialog(parent), makerAddress_(std::move(makerAddress)) {
  setObjectName("fm_vcam_about");
  Panel1 = MakeBarPanel(this, "Panel1");
  Panel1->SetCaption("Vistrel");
  QFont logo = Panel1->Font();
  logo.setBold(true);
  logo.setPointSizeF(logo.pointSizeF() * 2);
  Panel1->SetFont(logo);
  Panel1->SetFontColor(RGB(20, 40, 110));
  Panel1->setMinimumHeight(48);
  Panel1->setCursor(Qt::PointingHandCursor);
  Panel1->installEventFilter(this);
  Label1 = new QLabel(QStr("Vistrel " + GetProgramVersion()), this);
  Label1->setObjectName("Label1");
  Label2 = new QLabel(this);
  Label2->setObjectName("Label2");
  Label2->setWordWrap(true);
  Label2->setMinimumWidth(360);
  // Reads the member, because the parameter of nearly the same name has already been moved from.
  Label3 = new QLabel(QStr(makerAddress_), this);
  Label3->setObjectName("Label3");
  // The address can come from the configuration, so it is shown character by character and not
  // interpreted as rich text.
  Label3->setTextFormat(Qt::PlainText);
  QPalette link = Label3->palette();
  link.setColor(QPalette::WindowText, QColor(0, 0, 0xCC));
  Label3->setPalette(link);
  Label3->setCursor(Qt::PointingHandCursor);
  Label3->installEventFilter(this);
  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Uzavřít");
  VTSButton1->SetOnClick([this] { close(); });
  auto* body = new QVBoxLayout;
  body->addWidget(Panel1);
  body->addWidget(Label1);
  body->addWidget(Label2);
  body->addWidget(Label3);
  LayOutDialog(*this, body, {VTSButton1});
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_vcam_about", vcam_fm_about_lgd());
  lang_->Translate();
}

Tfm_vcam_about::~Tfm_vcam_about() = default;

bool Tfm_vcam_about::OpenMakerPage() { return OpenWebLink(makerAddress_); }

bool Tfm_vcam_about::eventFilter(QObject* watched, QEvent* event) {
  // Acts on the release of the left button; returning true keeps the label or banner from handling
  // the same event again.
  if ((watched == Panel1 || watched == Label3) && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    OpenMakerPage();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void Tfm_vcam_about::closeEvent(QCloseEvent* e) {
  e->accept();
  FreeWindow(this);
}

// QDialog's own reject hides the dialog without a close event, so closeEvent would not run and the
// window would stay allocated.
void Tfm_vcam_about::reject() { close(); }

Tfm_vcam_about* ShowAbout(QWidget* parent, TVRavUvefig* config) {
  // The default serves twice: as the address when there is no store, and as the fallback passed to
  // ReadString when there is one.
  const std::string address = config ? config->ReadString(RK_VTS_WWW, kDefaultMakerAddress) : kDefaultMakerAddress;
  auto* window = new Tfm_vcam_about(address, parent);
  CenterOnScreen(*window);
  window->show();
  return window;
}

}  // namespace vistrel
