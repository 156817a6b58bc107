// What the coming windows share: the busy cursor, Enter that moves to the next field,
// the program's message box, the input query, the login dialog and the owner-drawn
// list with rows of varying height.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/base/QvLang.h"
#include "ui/BusyCursor.h"
#include "ui/EnterKeys.h"
#include "ui/InputQuery.h"
#include "ui/LoginDialog.h"
#include "ui/OwnerDrawList.h"
#include "ui/ProgramMessage.h"
#include "ui/VtsControls.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

// Drives the widgets with synthetic key events and direct button clicks that are handled before
// the call returns, so a check can follow at once. For a dialog run by a blocking call, the test
// first registers a callback with WhenModalShown; the callback copies what the dialog shows into
// locals, closes it, and the checks on those locals follow the blocking call. The override cursor,
// the language and the focus belong to the whole process, so a test must leave them as the next
// one expects. The login test expects Czech labels without choosing a language itself.
void PressEnter(QWidget* w, Qt::KeyboardModifiers modifiers = Qt::NoModifier, int key = Qt::Key_Return) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, "\r");
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, "\r");
  QApplication::sendEvent(w, &release);
}

// ASSERT_NE leaves only this helper: after a missing button the caller goes on, with the failure
// recorded. Click() is called directly, so the button's place and size play no part.
void ClickButton(QWidget* dialog, const char* name) {
  auto* b = dialog->findChild<TVTSButton*>(name);
  ASSERT_NE(b, nullptr) << name;
  b->Click();
}

// ---- Busy cursor ----

TEST(BusyCursor, ShownForTheBlockAndRestoredAlsoOnAnError) {
  // Override cursors form a stack. It must be empty here, or the last check could not tell a
  // leftover from someone else's cursor.
  ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
  {
    TBusyCursor outer;
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
    try {
      // Unwinding destroys the inner object before the handler is entered. Two cursors were pushed
      // and one popped, so the outer one must still be in force.
      TBusyCursor inner;
      throw std::runtime_error("connection test failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr) << "the outer block still runs";
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);
  }
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// ---- Enter moves to the next field ----

TEST(EnterKeys, EnterMovesThroughTheFieldsAndIsSwallowed) {
  QWidget form;
  auto* layout = new QVBoxLayout(&form);
  auto* edit1 = new QLineEdit(&form);
  auto* spin = new QSpinBox(&form);
  auto* combo = new QComboBox(&form);
  combo->addItems({"4", "4A", "5"});
  auto* check = new QCheckBox("Záznam jen při pohybu", &form);
  auto* hidden = new QLineEdit(&form);
  auto* edit2 = new QLineEdit(&form);
  auto* last = new QLineEdit(&form);
  for (QWidget* w : std::initializer_list<QWidget*>{edit1, spin, combo, check, hidden, edit2, last})
    layout->addWidget(w);
  // Hidden explicitly before the form is shown: form.show() shows only those children that were
  // not hidden this way.
  hidden->hide();
  int returns = 0;
  QObject::connect(edit1, &QLineEdit::returnPressed, [&] { ++returns; });
  // The second argument is the field excepted from the filter.
  TEnterKeyFilter* filter = HookEnterKeys(&form, last);
  int moves = 0;
  QObject::connect(filter, &TEnterKeyFilter::movedOn, [&](QWidget*) { ++moves; });
  form.show();
  // A widget has the focus only in the active window, so activation comes before setFocus().
  QApplication::setActiveWindow(&form);
  edit1->setFocus();
  ASSERT_TRUE(edit1->hasFocus());
  // A hidden field is passed over; the keypad's Enter counts too.
  const std::pair<QWidget*, QWidget*> steps[] = {
      {edit1, spin}, {spin, combo}, {combo, check}, {check, edit2}, {edit2, last}};
  // The steps form a chain: each starts where the one before ended, because the key goes to
  // whichever widget has the focus now. One wrong move therefore makes the later steps fail too.
  for (const auto& [from, to] : steps) {
    SCOPED_TRACE(from->metaObject()->className());
    PressEnter(QApplication::focusWidget(), from == spin ? Qt::KeypadModifier : Qt::NoModifier,
               from == spin ? Qt::Key_Enter : Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), to);
  }
  EXPECT_EQ(returns, 0) << "the Enter key never reaches the field";
  // One signal for each of the five steps; passing over the hidden field adds none.
  EXPECT_EQ(moves, 5);
  // The excepted field keeps its Enter; Shift+Enter is no move.
  int lastReturns = 0;
  QObject::connect(last, &QLineEdit::returnPressed, [&] { ++lastReturns; });
  PressEnter(last);
  EXPECT_EQ(lastReturns, 1);
  edit1->setFocus();
  // Only the focus is checked here, not whether the field itself received the key.
  PressEnter(edit1, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), edit1);
}

// ---- Message box ----

TEST(ProgramMessage, ShowsTheTextAndClosesWithItsButton) {
  // Set before the dialog is built, as the expected title and caption are Czech.
  LangManager().SetLanguage(qvlCzech);
  std::string title, text, button;
  testing::WhenModalShown([&](QWidget* dialog) {
    auto* info = qobject_cast<Tfm_cam_info*>(dialog);
    ASSERT_NE(info, nullptr);
    title = info->windowTitle().toStdString();
    text = info->property("text").toString().toStdString();
    button = info->findChild<TVTSButton*>("VTSButton1")->Caption();
    ClickButton(info, "VTSButton1");
  });
  // Returns only after the callback has clicked the button, so the three strings are filled by
  // then. The tags in the text must come back unchanged.
  ShowProgramMessage("Kamera <b>1</b> neodpovídá");
  EXPECT_EQ(title, "Zpráva programu Vistrel");
  EXPECT_EQ(text, "Kamera <b>1</b> neodpovídá");
  EXPECT_EQ(button, "Uzavřít");
  LangManager().SetLanguage(qvlEnglish);
  {
    // Built but never shown: the title and caption must already be right after construction.
    Tfm_cam_info info;
    EXPECT_EQ(info.windowTitle().toStdString(), "Vistrel message");
    EXPECT_EQ(info.findChild<TVTSButton*>("VTSButton1")->Caption(), "Close");
    // Shown as text, never as markup from a peer or a file.
    EXPECT_EQ(info.findChild<QLabel*>("Label1")->textFormat(), Qt::PlainText);
  }
  // Leaves Czech in force for the tests that run afterwards in the same process.
  LangManager().SetLanguage(qvlCzech);
}

// ---- Input query ----

TEST(InputQuery, ConfirmedByButtonOrEnterCancelledByButtonOrEsc) {
  enum How { kConfirmButton, kEnter, kCancelButton, kEsc };
  // The value is what the caller's string must hold afterwards: the new text when confirmed, the
  // original "1" when cancelled.
  struct Case {
    How how;
    bool result;
    std::string value;
  } cases[] = {{kConfirmButton, true, "nová složka"},
               {kEnter, true, "nová složka"},
               {kCancelButton, false, "1"},
               {kEsc, false, "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    std::string prompt, shownValue, title;
    testing::WhenModalShown([&](QWidget* dialog) {
      auto* query = qobject_cast<Tfm_vts_inputquery*>(dialog);
      ASSERT_NE(query, nullptr);
      prompt = query->Prompt().toStdString();
      shownValue = query->Value().toStdString();
      title = query->windowTitle().toStdString();
      // The new text is entered in all four cases, so the two cancelling ones prove that an edited
      // value is dropped.
      query->setProperty("value", QString::fromUtf8("nová složka"));
      QWidget* edit = query->findChild<QLineEdit*>("Edit1");
      switch (c.how) {
        case kConfirmButton:
          ClickButton(query, "VTSButton1");
          break;
        case kEnter:
          PressEnter(edit);
          break;
        case kCancelButton:
          ClickButton(query, "VTSButton2");
          break;
        case kEsc: {
          QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
          // Sent to the field, as from a keyboard; a key the field ignores is passed up to its
          // parent, the dialog.
          QApplication::sendEvent(edit, &esc);
          break;
        }
      }
    });
    // Both input and output: it fills the field at first and receives the result only on
    // confirmation.
    std::string value = "1";
    EXPECT_EQ(InputQuery("Přejít na snímek", "Číslo snímku: ", value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(prompt, "Číslo snímku: ");
    EXPECT_EQ(shownValue, "1");
    EXPECT_EQ(title, "Přejít na snímek");
  }
}

// ---- Login ----

TEST(LoginDialog, MatchesExactly) {
  struct Case {
    const char* user;
    const char* password;
    const char* enteredUser;
    const char* enteredPassword;
    bool ok;
  } cases[] = {
      {"admin", "tajne", "admin", "tajne", true},  {"admin", "tajne", "Admin", "tajne", false},
      {"admin", "tajne", "admin", "Tajne", false}, {"admin", "", "admin", "", true},
      {"admin", "", "admin ", "", false},          {"", "heslo", "", "heslo", true},
  };
  // Neither case nor spaces are forgiven: "Admin" does not match "admin", nor does "admin " with a
  // space at its end. An empty user or password is compared like any other value.
  for (const Case& c : cases)
    EXPECT_EQ(LoginMatches(c.user, c.password, c.enteredUser, c.enteredPassword), c.ok)
        << c.user << "/" << c.password << " vs " << c.enteredUser << "/" << c.enteredPassword;
}

TEST(LoginDialog, ExecuteLogin) {
  // Nothing stored: no dialog at all.
  EXPECT_TRUE(ExecuteLogin("Login", "", ""));
  enum How { kConfirm, kEnterInPassword, kCancel };
  // The user is what the callback types; the stored pair is "admin" with an empty password in
  // every case.
  struct Case {
    How how;
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {
      {kConfirm, "admin", "", true},  // a stored user with an empty password still asks
      {kEnterInPassword, "admin", "", true},
      {kConfirm, "ADMIN", "", false},
      {kCancel, "admin", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // This flag and secondRefused start as false, so the checks below also fail if the callback
    // never ran.
    bool masked = false;
    std::string label1, label2, title;
    bool secondRefused = false;
    testing::WhenModalShown([&](QWidget* dialog) {
      auto* login = qobject_cast<Tfm_vts_login*>(dialog);
      ASSERT_NE(login, nullptr);
      title = login->windowTitle().toStdString();
      label1 = login->findChild<QLabel*>("Label1")->text().toStdString();
      label2 = login->findChild<QLabel*>("Label2")->text().toStdString();
      auto* edit1 = login->findChild<QLineEdit*>("Edit1");
      auto* edit2 = login->findChild<QLineEdit*>("Edit2");
      // Needs both the password mode and an asterisk as the mask. The style is asked with the
      // field itself, so a style set just for it counts.
      masked = edit2->echoMode() == QLineEdit::Password &&
               edit2->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit2) == '*';
      // While one is open, a second is refused without a dialog.
      secondRefused = !ExecuteLogin("Login", "admin", "x");
      edit1->setText(QString::fromUtf8(c.user));
      QApplication::setActiveWindow(login);
      edit1->setFocus();
      PressEnter(edit1);  // moves to the password, confirms nothing
      EXPECT_TRUE(login->isVisible());
      EXPECT_EQ(QApplication::focusWidget(), edit2);
      // The password field is left empty, which equals the stored one, so "ADMIN" is refused for
      // its user name alone.
      switch (c.how) {
        case kConfirm:
          ClickButton(login, "VTSButton1");
          break;
        case kEnterInPassword:
          PressEnter(edit2);
          break;
        case kCancel:
          ClickButton(login, "VTSButton2");
          break;
      }
    });
    EXPECT_EQ(ExecuteLogin("Login", "admin", ""), c.ok);
    EXPECT_TRUE(masked);
    EXPECT_TRUE(secondRefused);
    EXPECT_EQ(title, "Login");
    EXPECT_EQ(label1, "Login:");
    EXPECT_EQ(label2, "Heslo:");
    // However the dialog was closed, none may remain current when the next case opens its own.
    EXPECT_EQ(Tfm_vts_login::Current(), nullptr);
  }
}

// ---- Owner-drawn list ----

// Every character is 1 wide: the limit counts characters.
int Chars(const std::string& s) { return static_cast<int>(s.size()); }

TEST(OwnerDrawList, BreakItemText) {
  // With a limit of 10, "aaaa bbbbb" is 10 wide and breaks. "    bbbbb" is 9 and fits, but adding
  // " cc" would make 12, so "cc" gets its own line. The four spaces of indent count towards the
  // width.
  struct Case {
    std::string text;
    int limit;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 10, {}},
      {"kratky text", 20, {"kratky text"}},
      // Below the limit: a line of exactly 10 does not fit a limit of 10.
      {"aaaa bbbbb cc", 10, {"aaaa", "    bbbbb", "    cc"}},
      // A word wider than the list stands alone; the next words go on.
      {"a xxxxxxxxxxxxxxx b c", 8, {"a", "    xxxxxxxxxxxxxxx", "    b c"}},
      {"   uvodni mezery", 20, {"uvodni mezery"}},
      {"slovo1   slovo2", 10, {"slovo1", "    slovo2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BreakItemText(c.text, c.limit, Chars), c.lines);
  }
  // A text over three list widths: every character is kept, continuation lines indented.
  std::string text;
  // Gives 230 characters, each word with a space before it, so several breaks are certain at a
  // limit of 40.
  for (int i = 0; i < 30; ++i) text += " slovo" + std::to_string(i);
  const auto lines = BreakItemText(text, 40, Chars);
  ASSERT_GT(lines.size(), 3u);
  std::string joined, expected;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LT(Chars(lines[i]), 40);
    if (i > 0) {
      EXPECT_EQ(lines[i].substr(0, 4), "    ");
      // Together with the line above: the indent is exactly four spaces, with none left over from
      // the break.
      EXPECT_NE(lines[i][4], ' ');
    }
    for (char ch : lines[i])
      if (ch != ' ') joined += ch;
  }
  for (char ch : text)
    if (ch != ' ') expected += ch;
  // Spaces are left out on both sides because breaks and indents change them; the remaining
  // characters must match in number and order.
  EXPECT_EQ(joined, expected);
}

TEST(OwnerDrawList, RowsTakeTheirMeasuredHeightAtTheListsWidth) {
  QListWidget list;
  list.resize(300, 200);
  TOwnerDrawDelegate* delegate = MakeOwnerDrawList(&list);
  std::vector<int> widths;
  // Heights of 10, 17 and 24 differ by row, so a height given to the wrong row shows up.
  delegate->SetOnMeasureItem([&](const QModelIndex& index, int width) {
    widths.push_back(width);
    return 10 + 7 * index.row();
  });
  int drawn = 0;
  QRect row2;
  delegate->SetOnDrawItem([&](QPainter& canvas, const QRect& rect, const QModelIndex& index, bool selected) {
    ++drawn;
    canvas.fillRect(rect, selected ? QColor(0xCE, 0x67, 0x00) : QColor(Qt::white));
    // Known only once the row has been painted, in the viewport's coordinates.
    if (index.row() == 2) row2 = rect;
  });
  list.addItems({"a", "b", "c"});
  list.setCurrentRow(2);
  list.show();
  // Lets the pending layout and painting run before the heights are read.
  QApplication::processEvents();
  EXPECT_EQ(list.visualItemRect(list.item(0)).height(), 10);
  EXPECT_EQ(list.visualItemRect(list.item(1)).height(), 17);
  EXPECT_EQ(list.visualItemRect(list.item(2)).height(), 24);
  ASSERT_FALSE(widths.empty());
  EXPECT_EQ(widths.back(), list.viewport()->width());
  // The viewport is rendered, not the list, so row2 fits the picture without an offset for the
  // list's frame.
  const QImage image = testing::Render(*list.viewport());
  EXPECT_GT(drawn, 0);
  EXPECT_EQ(testing::PixelAt(image, 5, row2.top() + 1), RGB(0xCE, 0x67, 0x00)) << "the selected row";
  // A narrower list measures its rows again.
  widths.clear();
  // The record was emptied just before, so a width found in it afterwards comes from this resize.
  list.resize(200, 200);
  QApplication::processEvents();
  ASSERT_FALSE(widths.empty());
  EXPECT_EQ(widths.back(), list.viewport()->width());
}

}  // namespace
}  // namespace vistrel
