// The language driver translates Qt windows by object name through the adapters.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>
#include <QToolButton>

#include "core/base/QvLangTable.h"
#include "ui/Banner.h"
#include "ui/QtLangForm.h"
#include "ui/VtsControls.h"

namespace vistrel {
namespace {

// Built on the first call and kept until the program ends, so the returned reference stays valid
// for any driver. A row holds its id, the form and object names joined by a dot, then the Czech
// and the English text; 1 and 9 match the first and last ids.
const TQvLangTable& TestTable() {
  static const TQvLangTable table("vs_test_lg", 1, 9,
                                  {
                                      {1, "fm_test.fm_test", "Okno", "Window"},
                                      {2, "fm_test.Label1", "Popis", "Label"},
                                      {3, "fm_test.VTSButton1", "Ano", "Yes"},
                                      {4, "fm_test.ComboBox1", "jedna#dvě#", "one#two#"},
                                      {5, "fm_test.TabSheet1", "Karta", "Page"},
                                      {6, "fm_test.ac_go", "Spustit", "Run"},
                                      {7, "fm_test.ToolButton1", "Nástroj", "Tool"},
                                      {8, "fm_test.GroupBox1", "Skupina", "Group"},
                                      {9, "fm_test.Panel1", "Panel", "Banner"},
                                  });
  return table;
}

TEST(QtLangForm, TranslatesControlsAndActionsByObjectName) {
  // Owns the heap objects below, directly or through a parent, and deletes them when the test
  // ends.
  QWidget form;
  form.setObjectName("fm_test");
  auto* label = new QLabel("x", &form);
  label->setObjectName("Label1");
  auto* group = new QGroupBox(&form);
  group->setObjectName("GroupBox1");
  auto* button = new TVTSButton(group);  // nested containers count too
  button->setObjectName("VTSButton1");
  auto* combo = new QComboBox(&form);
  combo->setObjectName("ComboBox1");
  auto* tabs = new QTabWidget(&form);
  // Starts without a parent; addTab takes it over. The tab's caption is found by the page's object
  // name.
  auto* page = new QWidget;
  page->setObjectName("TabSheet1");
  tabs->addTab(page, "?");
  auto* tool = new QToolButton(&form);
  tool->setObjectName("ToolButton1");
  auto* panel = new TBannerPanel(&form);
  panel->setObjectName("Panel1");
  // Without an object name no row can match, so its text must survive.
  auto* unnamed = new QLabel("keep", &form);
  auto* action = new QAction(&form);
  action->setObjectName("ac_go");

  TQvPasFileLangDriver driver("lg_test");
  InstallLangTable(driver, TestTable());
  driver.SetLanguage(qvlEnglish);
  TQtLangForm lang(&form);
  driver.TranslateForm(lang);

  EXPECT_EQ(form.windowTitle().toStdString(), "Window");
  EXPECT_EQ(label->text().toStdString(), "Label");
  EXPECT_EQ(button->Caption(), "Yes");
  // Each item ends with "#", so "one#two#" gives two items and no empty third. The assertion
  // guards the index below.
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(1).toStdString(), "two");
  EXPECT_EQ(tabs->tabText(0).toStdString(), "Page");
  EXPECT_EQ(tool->text().toStdString(), "Tool");  // caption mode is on by default
  EXPECT_EQ(tool->toolTip().toStdString(), "Tool");
  EXPECT_EQ(group->title().toStdString(), "Group");
  EXPECT_EQ(panel->Caption(), "Banner");
  EXPECT_EQ(unnamed->text().toStdString(), "keep");
  EXPECT_EQ(action->text().toStdString(), "Run");
  EXPECT_EQ(action->toolTip().toStdString(), "Run");

  // A second pass over translated controls still finds its rows, as object names don't change.
  // Combo items must be replaced: if appended, item 1 would still be "two".
  driver.SetLanguage(qvlCzech);
  driver.TranslateForm(lang);
  EXPECT_EQ(button->Caption(), "Ano");
  EXPECT_EQ(combo->itemText(1).toStdString(), "dvě");
}

TEST(QtLangForm, KindsFromClassesAndFromTheProperty) {
  QWidget form;
  // Declared after its parent, so it is destroyed first and the form never deletes a stack object.
  QLabel label(&form);
  EXPECT_EQ(LangKindOf(&label), TQvControlKind::Label);
  // The property, stored as an int, wins over the kind the class gives.
  label.setProperty("qvKind", static_cast<int>(TQvControlKind::Image));
  EXPECT_EQ(LangKindOf(&label), TQvControlKind::Image);
  QWidget plain(&form);
  // Both are bare QWidgets: the one with a parent is Other, the top-level one Form.
  EXPECT_EQ(LangKindOf(&plain), TQvControlKind::Other);
  EXPECT_EQ(LangKindOf(&form), TQvControlKind::Form);
}

}  // namespace
}  // namespace vistrel
