// The UI probe's requests on real controls offscreen: controls found by name or inside
// one window, fields filled, items picked, buttons clicked, keys typed through the
// shortcuts, and deeds run after the answer.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <memory>

#include "ui/UiProbe.h"

namespace vistrel {
namespace {

// Sends text requests to TUiProbe::Answer and checks both the reply and the state the live widgets
// end up in. Both windows hold a line edit named Edit1, so the window/name form of a request
// decides which one is meant. The fixture puts the other controls into the first window and
// records the signals that its combo box and line edit send. Requests run in order on the same
// widgets, so later replies and expectations build on earlier ones.
struct Window {
  explicit Window(const char* name) : widget(std::make_unique<QWidget>()) {
    widget->setObjectName(name);
    auto* layout = new QVBoxLayout(widget.get());
    edit = new QLineEdit(widget.get());
    edit->setObjectName("Edit1");
    layout->addWidget(edit);
  }
  std::unique_ptr<QWidget> widget;
  QLineEdit* edit;
};

class UiProbeTest : public ::testing::Test {
 protected:
  UiProbeTest() {
    auto add = [&](QWidget* w, const char* name) {
      w->setObjectName(name);
      a.widget->layout()->addWidget(w);
    };
    spin = new QSpinBox(a.widget.get());
    add(spin, "Spin");
    // A spin box goes up to 99 by default, so 8080 would be clamped without this wider range.
    spin->setRange(0, 65535);
    combo = new QComboBox(a.widget.get());
    add(combo, "Combo");
    // The leading blank of the first item is deliberate: the request names the item without it and
    // must still match. Filling an empty combo box also makes row 0 current.
    combo->addItems({" IP HTTP/MJPEG Camera", "Other"});
    list = new QListWidget(a.widget.get());
    add(list, "List");
    list->addItems({"one", "two words", "three"});
    tree = new QTreeWidget(a.widget.get());
    add(tree, "Tree");
    auto* top = new QTreeWidgetItem(tree, {"Top"});
    new QTreeWidgetItem(top, {"Deep page"});
    check = new QCheckBox(a.widget.get());
    add(check, "Check");
    // Qt sends activated and textEdited only for user input, not for setCurrentIndex or setText,
    // so these lists show whether the probe imitates a user.
    QObject::connect(combo, qOverload<int>(&QComboBox::activated), [this](int i) { activated.push_back(i); });
    QObject::connect(a.edit, &QLineEdit::textEdited, [this](const QString& t) { edited.push_back(t); });
    a.widget->show();
    b.widget->show();
  }

  Window a{"winA"};
  Window b{"winB"};
  // The controls belong to winA through their Qt parent and are deleted with it; these pointers
  // only borrow them.
  QSpinBox* spin;
  QComboBox* combo;
  QListWidget* list;
  QTreeWidget* tree;
  QCheckBox* check;
  std::vector<int> activated;
  std::vector<QString> edited;
};

TEST_F(UiProbeTest, FieldsAreFilledAsTheUserTypesThemAndItemsPickedByTextOrRow) {
  struct Case {
    std::string request, answer;
  };
  const Case cases[] = {
      {"set winB/Edit1 two  blanks", "ok"},  // inside that window only; words joined by one blank
      {"set Spin 8080", "ok"},
      {"set Spin eighty", "error: not a number"},
      {"set Combo IP HTTP/MJPEG Camera", "ok"},  // the item's own blanks do not count
      {"set Combo Missing", "error: no item Missing"},
      {"set List x", "error: no field List"},
      {"select List two words", "ok"},
      {"select Tree Deep page", "ok"},
      {"select List #7", "error: no item #7"},
      {"select winA/Edit1 x", "error: no list winA/Edit1"},
      {"click Check", "ok"},
      {"caption winB/Edit1", "two blanks"},
      {"caption nowhere/Edit1", "error: no object nowhere/Edit1"},
      {"lines Tree", "Top\nDeep page\n"},
      {"lines List", "one\ntwo words\nthree\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(TUiProbe::Answer(c.request), c.answer) << c.request;
  EXPECT_EQ(b.edit->text(), "two blanks");
  // The same-named field of the other window stays empty, so the winB/ prefix did limit the
  // search.
  EXPECT_EQ(a.edit->text(), "");
  EXPECT_EQ(spin->value(), 8080);
  EXPECT_EQ(combo->currentIndex(), 0);
  // Row 0 was current from the start, so only this signal proves the pick; the refused item
  // Missing adds no second entry.
  EXPECT_EQ(activated, std::vector<int>{0});
  EXPECT_EQ(list->currentRow(), 1);
  ASSERT_NE(tree->currentItem(), nullptr);
  EXPECT_EQ(tree->currentItem()->text(0), "Deep page");
  EXPECT_TRUE(check->isChecked());
  // Rows count from 0, so #2 is the third item, "three".
  EXPECT_EQ(TUiProbe::Answer("select List #2"), "ok");
  EXPECT_EQ(list->currentRow(), 2);
  // A field filled by the probe counts as edited by the user.
  EXPECT_EQ(TUiProbe::Answer("set winA/Edit1 typed"), "ok");
  EXPECT_EQ(edited, std::vector<QString>{"typed"});
  check->setEnabled(false);
  EXPECT_EQ(TUiProbe::Answer("click Check"), "error: disabled");
}

TEST_F(UiProbeTest, AKeyReachesTheWindowsShortcutAndALaterDeedRunsAfterTheAnswer) {
  int triggered = 0;
  auto* action = new QAction(a.widget.get());
  action->setObjectName("ac_open");
  action->setShortcut(QKeySequence("Ctrl+O"));
  // A shortcut works only once its action is attached to a widget, here the window that gets the
  // key.
  a.widget->addAction(action);
  QObject::connect(action, &QAction::triggered, [&] { ++triggered; });
  EXPECT_EQ(TUiProbe::Answer("key winA Ctrl+O"), "ok");
  EXPECT_EQ(triggered, 1);
  EXPECT_EQ(TUiProbe::Answer("key winA Ctrl+Q"), "ok");  // no shortcut: the key goes to the focus
  EXPECT_EQ(triggered, 1);
  EXPECT_EQ(TUiProbe::Answer("key winA"), "error: bad request");
  EXPECT_EQ(TUiProbe::Answer("key nowhere Ctrl+O"), "error: no widget nowhere");

  // The deed waits for the event loop: the answer leaves first.
  EXPECT_EQ(TUiProbe::Answer("later trigger ac_open"), "ok");
  EXPECT_EQ(triggered, 1);
  // Runs the queued deed; the count would stay at 1 without it.
  QCoreApplication::processEvents();
  EXPECT_EQ(triggered, 2);
}

}  // namespace
}  // namespace vistrel
