// The modal edit dialog base: OK closes only a dialog that validates, Enter moves on
// and never closes, Esc (without Shift, Ctrl or Alt) cancels, any key hides the error
// panel, BeforeShow runs on showing, and Execute tells whether it was confirmed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "apps/desktop/VcamFmEditbase.h"
#include "apps/desktop/tests/DesktopTestSupport.h"
#include "ui/VtsControls.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::Child;

// Drives the modal dialog base through a small subclass whose validation result is a plain flag
// and whose overrides count their calls. A test registers a callback with WhenModalShown and only
// then calls Execute, which does not return until the dialog ends, so each callback has to finish
// by closing it. What the callback sees goes into locals captured by reference, and the
// expectations on them run once Execute is back. BitBtn1 acts as OK and BitBtn2 as cancel.
class ProbeDialog : public Tfm_vcam_editbase {
 public:
  ProbeDialog() {
    first = new QLineEdit(this);
    first->setObjectName("First");
    second = new QLineEdit(this);
    second->setObjectName("Second");
    combo = new QComboBox(this);
    combo->setObjectName("Combo");
    combo->addItems({"a", "b"});
    Body()->addWidget(first);
    Body()->addWidget(second);
    Body()->addWidget(combo);
    // Enter is expected to follow this order, First to Second to Combo, so the focus checks depend
    // on it.
    setTabOrder(first, second);
    setTabOrder(second, combo);
  }
  bool Validate() override {
    // Counted even when the answer is false, so a refused OK can be told from one that never
    // asked.
    ++validateCalls;
    return valid;
  }
  void BeforeShow() override {
    ++shows;
    // The hook is expected to find the dialog already visible, in spite of its name.
    visibleAtBeforeShow = isVisible();
  }

  bool valid = true;
  int validateCalls = 0;
  int shows = 0;
  bool visibleAtBeforeShow = false;
  QLineEdit* first;
  QLineEdit* second;
  QComboBox* combo;
};

// A key pressed and released in the widget, as the keyboard delivers it.
void Press(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  // A line edit inserts the event's text, not its key code, so Key_A has to carry "a"; other keys
  // carry none.
  QKeyEvent press(QEvent::KeyPress, key, modifiers, key == Qt::Key_A ? "a" : "");
  // sendEvent delivers at once and to this widget whatever has the focus, so callers can check the
  // effect right after Press.
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, key == Qt::Key_A ? "a" : "");
  QApplication::sendEvent(widget, &release);
}

TEST(EditBase, OkClosesOnlyADialogThatValidates) {
  // Both rows begin with a refused OK, which validates once. BitBtn2 then cancels without
  // validating, total 1; BitBtn1 validates again and passes, total 2.
  struct Case {
    const char* closeWith;  // what ends the dialog after the refused OK
    bool executeResult;
  } cases[] = {{"BitBtn2", false}, {"BitBtn1", true}};
  for (const Case& c : cases) {
    ProbeDialog dialog;
    dialog.valid = false;
    // Both flags start at the opposite of what is expected, so a callback that never ran fails the
    // test.
    bool openAfterRefusedOk = false;
    bool confirmedAfterRefusedOk = true;
    testing::WhenModalShown([&](QWidget*) {
      Child<TVTSButton>(&dialog, "BitBtn1")->Click();
      openAfterRefusedOk = dialog.isVisible();
      confirmedAfterRefusedOk = dialog.Confirmed();
      dialog.valid = true;
      Child<TVTSButton>(&dialog, c.closeWith)->Click();
    });
    EXPECT_EQ(dialog.Execute(), c.executeResult) << c.closeWith;
    EXPECT_TRUE(openAfterRefusedOk) << c.closeWith;
    EXPECT_FALSE(confirmedAfterRefusedOk) << c.closeWith;
    EXPECT_EQ(dialog.validateCalls, c.executeResult ? 2 : 1) << c.closeWith;
    EXPECT_FALSE(dialog.isVisible());
  }
}

TEST(EditBase, EnterMovesToTheNextFieldAndNeverCloses) {
  ProbeDialog dialog;
  dialog.first->setText("host");
  std::vector<std::string> focusAfterEnter;
  bool openAfterEnters = false;
  testing::WhenModalShown([&](QWidget*) {
    dialog.first->setFocus();
    // The casts give the braced list one element type; mixed pointer types would not compile in a
    // range for.
    for (QWidget* field : {static_cast<QWidget*>(dialog.first), static_cast<QWidget*>(dialog.second),
                           static_cast<QWidget*>(dialog.combo)}) {
      Press(field, Qt::Key_Return);
      // The dialog's own focusWidget is asked, which works even when the window is not the active
      // one.
      focusAfterEnter.push_back(dialog.focusWidget() ? dialog.focusWidget()->objectName().toStdString() : "");
    }
    // The keypad's Enter and an Enter that reaches the dialog itself close nothing either.
    Press(dialog.second, Qt::Key_Enter, Qt::KeypadModifier);
    Press(&dialog, Qt::Key_Return);
    openAfterEnters = dialog.isVisible();
    // Esc ends the modal loop, hence the false result from Execute.
    Press(dialog.second, Qt::Key_Escape);
  });
  EXPECT_FALSE(dialog.Execute());
  EXPECT_TRUE(openAfterEnters);
  // Must be an ASSERT, since the lines below index the vector.
  ASSERT_EQ(focusAfterEnter.size(), 3u);
  EXPECT_EQ(focusAfterEnter[0], "Second");
  EXPECT_EQ(focusAfterEnter[1], "Combo");
  // Only leaving the combo is required; where the focus lands is left open.
  EXPECT_NE(focusAfterEnter[2], "Combo");
  EXPECT_EQ(dialog.first->text().toStdString(), "host");
  EXPECT_EQ(dialog.validateCalls, 0);
}

TEST(EditBase, EscCancelsOnlyWithoutShiftCtrlOrAlt) {
  struct Case {
    Qt::KeyboardModifiers modifiers;
    bool closes;
  } cases[] = {
      {Qt::NoModifier, true},
      {Qt::ShiftModifier, false},
      {Qt::ControlModifier, false},
      {Qt::AltModifier, false},
  };
  for (const Case& c : cases) {
    ProbeDialog dialog;
    bool closedByEsc = false;
    testing::WhenModalShown([&](QWidget*) {
      // A refused OK first: Esc still cancels.
      dialog.valid = false;
      Child<TVTSButton>(&dialog, "BitBtn1")->Click();
      Press(dialog.first, Qt::Key_Escape, c.modifiers);
      closedByEsc = !dialog.isVisible();
      // With a modifier the dialog stays open, and without this accepted OK Execute would never
      // return. That is why its result is the reverse of closes.
      if (!closedByEsc) {
        dialog.valid = true;
        Child<TVTSButton>(&dialog, "BitBtn1")->Click();
      }
    });
    EXPECT_EQ(dialog.Execute(), !c.closes) << c.modifiers.toInt();
    EXPECT_EQ(closedByEsc, c.closes) << c.modifiers.toInt();
  }
}

TEST(EditBase, AnyKeyHidesTheErrorPanel) {
  ProbeDialog dialog;
  bool hiddenAfterKey = false;
  testing::WhenModalShown([&](QWidget*) {
    auto* panel = Child<QLabel>(&dialog, "ErrPanel");
    panel->setText("Chybný port");
    panel->show();
    Press(dialog.first, Qt::Key_A);
    hiddenAfterKey = !panel->isVisible();
    Child<TVTSButton>(&dialog, "BitBtn2")->Click();
  });
  dialog.Execute();
  EXPECT_TRUE(hiddenAfterKey);
  // The key that hides the panel must still reach the field as typing.
  EXPECT_EQ(dialog.first->text().toStdString(), "a");
}

TEST(EditBase, BeforeShowRunsOnEachShowingAndEachExecuteStartsUnconfirmed) {
  ProbeDialog dialog;
  EXPECT_FALSE(dialog.Confirmed());
  testing::WhenModalShown([&](QWidget*) { Child<TVTSButton>(&dialog, "BitBtn1")->Click(); });
  EXPECT_TRUE(dialog.Execute());
  EXPECT_EQ(dialog.shows, 1);
  EXPECT_TRUE(dialog.visibleAtBeforeShow);
  // The window's own close cancels, whatever the last Execute gave.
  testing::WhenModalShown([&](QWidget*) { dialog.close(); });
  // The same object was confirmed just before, so a false here shows that Execute resets the
  // earlier confirmation.
  EXPECT_FALSE(dialog.Execute());
  EXPECT_EQ(dialog.shows, 2);
}

}  // namespace
}  // namespace vistrel
