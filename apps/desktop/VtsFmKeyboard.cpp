/*
 * Shows small frameless keypads that are hidden and reused rather than destroyed. ShowKeypad finds
 * an owner's keypads among its direct children by object name, creates the wanted one when
 * missing, and centres and activates it. The two derived classes only hand their name, text table,
 * number of keys and drag rule to the shared base. The base takes over what a window frame would
 * do: the event filter on the title panel moves the window, and changeEvent hides it when it loses
 * activation. Both share the dragging flag, by which a drag can hold off the hiding.
 */
#include "apps/desktop/VtsFmKeyboard.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QSizePolicy>
#include <QVBoxLayout>

#include "ui/Banner.h"
#include "ui/DialogLook.h"
#include "ui/VtsControls.h"

namespace vistrel {

const TQvLangTable& vts_fm_keyboard1_lgd() {
  static const TQvLangTable table(
      "vts_fm_keyboard1_lgd", 1, 7,
      {
          {1, "fm_vts_keyboard1.Panel1", "Klávesnice", "Keypad"},
          {2, "fm_vts_keyboard1.VTSButton1", "Aktivovat zónu 1", "Activate zone 1"},
          {3, "fm_vts_keyboard1.VTSButton2", "Aktivovat zónu 2", "Activate zone 2"},
          {4, "fm_vts_keyboard1.VTSButton3", "Aktivovat zónu 3", "Activate zone 3"},
          {5, "fm_vts_keyboard1.VTSButton4", "Aktivovat zónu 4", "Activate zone 4"},
          {6, "fm_vts_keyboard1.VTSButton5", "Aktivovat všechny zóny", "Activate all zones"},
          {7, "fm_vts_keyboard1.CloseButton", "Zavřít", "Close"},
      });
  return table;
}

const TQvLangTable& vts_fm_keyboard2_lgd() {
  static const TQvLangTable table("vts_fm_keyboard2_lgd", 1, 4,
                                  {
                                      {1, "fm_vts_keyboard2.Panel1", "Klávesnice", "Keypad"},
                                      {2, "fm_vts_keyboard2.VTSButton1", "Aktivovat zónu 1", "Activate zone 1"},
                                      {3, "fm_vts_keyboard2.VTSButton2", "Aktivovat zónu 2", "Activate zone 2"},
                                      {4, "fm_vts_keyboard2.CloseButton", "Zavřít", "Close"},
                                  });
  return table;
}

TVtsKeypadWindow::TVtsKeypadWindow(const char* formName, const char* driverName, const TQvLangTable& table,
                                   int buttonCount, bool keepWhileDragging, QWidget* owner)
    : QDialog(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      keepWhileDragging_(keepWhileDragging) {
  // The name has two users: ShowKeypad searches for it, and the entries of the text table begin
  // with it. It must be the same in all three places.
  setObjectName(formName);
  Panel1 = MakeBarPanel(this, "Panel1");
  Panel1->setMinimumHeight(22);
  Panel1->setCursor(Qt::SizeAllCursor);
  // A frameless window has no title bar to drag, so the panel's mouse events are taken here and
  // handled in eventFilter.
  Panel1->installEventFilter(this);
  CloseButton = MakeDialogButton(this, "CloseButton", "Zavřít");
  CloseButton->SetOnClick([this] { hide(); });
  auto* title = new QHBoxLayout;
  title->setContentsMargins(0, 0, 0, 0);
  title->addWidget(Panel1, 1);
  title->addWidget(CloseButton);
  auto* keys = new QVBoxLayout;
  for (int i = 0; i < buttonCount; ++i) {
    // Gives VTSButton1, VTSButton2 and so on, the names the text table uses. The name also serves
    // as the caption until Translate replaces it.
    const std::string name = "VTSButton" + std::to_string(i + 1);
    TVTSButton* b = MakeDialogButton(this, name.c_str(), name);
    b->setMinimumSize(180, 28);
    // The keys fill the keypad's width, under the title bar and its close button.
    b->setSizePolicy(QSizePolicy::Expanding, b->sizePolicy().verticalPolicy());
    b->SetOnClick([this] { hide(); });
    buttons_.push_back(b);
    keys->addWidget(b);
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 4);
  layout->addLayout(title);
  layout->addLayout(keys);
  lang_ = std::make_unique<TQtFormLanguage>(this, driverName, table);
  // Comes last, when the controls named in the table exist.
  lang_->Translate();
}

TVtsKeypadWindow::~TVtsKeypadWindow() = default;

void TVtsKeypadWindow::paintEvent(QPaintEvent* e) {
  QDialog::paintEvent(e);
  DrawWindowBorder(*this);
}

void TVtsKeypadWindow::changeEvent(QEvent* e) {
  QDialog::changeEvent(e);
  // ActivationChange arrives on gaining activation as well as on losing it, so isActiveWindow has
  // to tell the two apart. Keypad 2 hides even in the middle of a drag, because its
  // keepWhileDragging_ is false.
  if (e->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow() && !(keepWhileDragging_ && dragging_)) {
    hide();
  }
}

bool TVtsKeypadWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Panel1) {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(event);
        if (m->button() != Qt::LeftButton) break;
        dragging_ = true;
        // Keeps the distance from the window's corner to the cursor. With the window at (500, 300)
        // and the cursor at (510, 305) it is (10, 5); a move to (600, 400) then puts the window at
        // (590, 395), so the panel stays under the cursor.
        grab_ = m->globalPosition().toPoint() - frameGeometry().topLeft();
        return true;
      }
      case QEvent::MouseMove:
        // Moves and releases without a left press on the panel before them are passed on. Those
        // that belong to a drag are consumed by returning true.
        if (!dragging_) break;
        move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - grab_);
        return true;
      case QEvent::MouseButtonRelease:
        if (!dragging_) break;
        dragging_ = false;
        return true;
      default:
        break;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// The count has to match the VTSButton entries of the table: five here, two for the other keypad.
Tfm_vts_keyboard1::Tfm_vts_keyboard1(QWidget* owner)
    : TVtsKeypadWindow("fm_vts_keyboard1", "lg_vts_keyboard1", vts_fm_keyboard1_lgd(), 5, true, owner) {}

Tfm_vts_keyboard2::Tfm_vts_keyboard2(QWidget* owner)
    : TVtsKeypadWindow("fm_vts_keyboard2", "lg_vts_keyboard2", vts_fm_keyboard2_lgd(), 2, false, owner) {}

TVtsKeypadWindow* ShowKeypad(int32_t which, QWidget* owner) {
  if (!owner) return nullptr;  // the keypads live and die with their owner
  auto* keypad1 = owner->findChild<Tfm_vts_keyboard1*>("fm_vts_keyboard1", Qt::FindDirectChildrenOnly);
  auto* keypad2 = owner->findChild<Tfm_vts_keyboard2*>("fm_vts_keyboard2", Qt::FindDirectChildrenOnly);
  // Both are hidden first, so that two keypads are never left open when the number changes. A
  // number other than 1 or 2 stops after this and creates nothing.
  if (keypad1) keypad1->hide();
  if (keypad2) keypad2->hide();
  TVtsKeypadWindow* shown = nullptr;
  if (which == 1) {
    if (!keypad1) keypad1 = new Tfm_vts_keyboard1(owner);
    shown = keypad1;
  } else if (which == 2) {
    if (!keypad2) keypad2 = new Tfm_vts_keyboard2(owner);
    shown = keypad2;
  }
  if (!shown) return nullptr;
  CenterOnScreen(*shown);
  shown->show();
  shown->raise();
  // The keypad has to become active here, since it is the later loss of activation that makes it
  // hide.
  shown->activateWindow();
  return shown;
}

}  // namespace vistrel
