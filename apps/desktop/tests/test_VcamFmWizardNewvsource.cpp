// The new video source wizard: its steps in the caption and Back, the model list with
// the model bytes, the source it creates (never added to the manager), and a creation
// that fails leaving nothing behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLayout>
#include <QStackedWidget>
#include <stdexcept>

#include "apps/desktop/VcamFmWizardNewvsource.h"
#include "apps/desktop/tests/DesktopTestSupport.h"
#include "apps/desktop/tests/WizardTestSupport.h"
#include "core/base/QvLang.h"
#include "core/capture/VideoSourceKinds.h"
#include "ui/VtsControls.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::Child;

// Drives the wizard through its named child widgets, as a user would, and judges it by its title,
// page, history and the source handed back. Tests of the pages build the wizard directly. Tests of
// the result go through RunNewVideoSourceWizard, where the clicks must be registered with
// WhenModalShown before the call that shows the dialog. MakeNewVideoSource is also called on its
// own, to cover source types the wizard's one-entry type list does not offer.
std::string Title(QWidget& w) { return w.windowTitle().toStdString(); }

TEST(NewVSourceWizard, CaptionCountsTheStepsAndBackReturns) {
  Tfm_vcam_wizard_newvsource wizard;
  auto* next = Child<TVTSButton>(&wizard, "BitBtn1");
  auto* back = Child<TVTSButton>(&wizard, "BitBtn2");
  EXPECT_EQ(wizard.Page(), 0);
  EXPECT_EQ(Title(wizard), "Nový datový zdroj (krok 1 z 2)");
  EXPECT_EQ(wizard.History().GetCount(), 0);
  EXPECT_EQ(wizard.SourceType(), nvsIpCamera);

  next->Click();
  EXPECT_EQ(wizard.Page(), 1);
  EXPECT_EQ(Title(wizard), "Nový datový zdroj (krok 2 z 2)");
  // An assertion that stops the test, because the next line reads entry 0. The history holds the
  // page that was left (0), not the one now shown (1).
  ASSERT_EQ(wizard.History().GetCount(), 1);
  EXPECT_EQ(wizard.History()[0], 0);

  back->Click();
  EXPECT_EQ(wizard.Page(), 0);
  EXPECT_EQ(Title(wizard), "Nový datový zdroj (krok 1 z 2)");
  EXPECT_EQ(wizard.History().GetCount(), 0);
  // Back with nothing behind changes nothing.
  back->Click();
  EXPECT_EQ(wizard.Page(), 0);
  EXPECT_EQ(Title(wizard), "Nový datový zdroj (krok 1 z 2)");
  EXPECT_FALSE(wizard.Confirmed());
}

TEST(NewVSourceWizard, ListsTheSourceTypeAndTheModelsSortedWithTheirBytes) {
  Tfm_vcam_wizard_newvsource wizard;
  auto* types = Child<QComboBox>(&wizard, "ComboBox1");
  ASSERT_EQ(types->count(), 1);
  EXPECT_EQ(types->itemText(0).toStdString(), "IP kamera");
  EXPECT_EQ(types->currentIndex(), 0);
  // Sorted by name, the rows do not follow the model bytes: row 0 carries 1 and row 3 carries 5.
  // The byte therefore has to come from the item data, never from the row number.
  const std::pair<const char*, int> expected[] = {
      {"IP Camera DLink DSC-900", 1},  {"IP Camera Edimax IC-1000", 0},  {"IP Camera Edimax IC-1500", 2},
      {"IP Camera Edimax IC-7000", 5}, {"IP Camera Gembrid CAM77IP", 4}, {"IP MJPEG Camera", 3},
  };
  auto* models = Child<QComboBox>(&wizard, "ComboBox3");
  ASSERT_EQ(models->count(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(models->itemText(i).toStdString(), expected[i].first) << i;
    EXPECT_EQ(models->itemData(i).toInt(), expected[i].second) << i;
  }
  EXPECT_EQ(models->currentIndex(), 0);
  EXPECT_EQ(wizard.ModelByte(), 1);
}

TEST(NewVSourceWizard, CreatesTheChosenCameraWithoutAddingIt) {
  struct Case {
    const char* what;
    std::function<void(QWidget*)> drive;
    // The expected model byte also selects the checks below: a negative value means the run must
    // hand back null.
    int modelByte;  // -1: no source
  } cases[] = {
      {"Edimax IC-7000 chosen",
       [](QWidget* w) {
         Child<TVTSButton>(w, "BitBtn1")->Click();
         // Row 3 of the sorted list is the Edimax IC-7000, whose item data is 5, the byte expected
         // below.
         Child<QComboBox>(w, "ComboBox3")->setCurrentIndex(3);
         Child<TVTSButton>(w, "BitBtn1")->Click();
       },
       5},
      {"first model kept",
       [](QWidget* w) {
         Child<TVTSButton>(w, "BitBtn1")->Click();
         Child<TVTSButton>(w, "BitBtn1")->Click();
       },
       1},
      {"no model chosen",
       [](QWidget* w) {
         Child<TVTSButton>(w, "BitBtn1")->Click();
         // Index -1 clears a combo box's selection, so the second click finds no model to create.
         Child<QComboBox>(w, "ComboBox3")->setCurrentIndex(-1);
         Child<TVTSButton>(w, "BitBtn1")->Click();
       },
       -1},
      {"closed on the model page",
       [](QWidget* w) {
         Child<TVTSButton>(w, "BitBtn1")->Click();
         Child<TVTSButton>(w, "ToolButton1")->Click();
       },
       -1},
      {"window closed", [](QWidget* w) { w->close(); }, -1},
  };
  for (const Case& c : cases) {
    TVideoSourceManager manager;
    // Has to come before the run, which shows the dialog itself and leaves the test no later
    // chance to click.
    testing::WhenModalShown(c.drive);
    std::string error;
    TVideoSourcePtr source = RunNewVideoSourceWizard(manager, nullptr, &error);
    EXPECT_EQ(manager.SourceCount(), 0) << c.what;
    // Closing the wizard or choosing no model is not an error: the source is null and the text
    // stays empty.
    EXPECT_EQ(error, "") << c.what;
    if (c.modelByte < 0) {
      EXPECT_EQ(source, nullptr) << c.what;
      continue;
    }
    // The cast gives null for a missing source as well as for one of another class, so one
    // assertion covers both.
    auto* camera = dynamic_cast<TIPCameraVideoSource*>(source.get());
    ASSERT_NE(camera, nullptr) << c.what;
    EXPECT_EQ(camera->GetModel(), c.modelByte) << c.what;
    EXPECT_EQ(camera->GetManager(), &manager) << c.what;
    // Freed while the manager that the camera points to still exists; both belong to this pass of
    // the loop.
    source->Free();
  }
}

TEST(NewVSourceWizard, MakesEachSourceType) {
  // Only the IP camera depends on the model byte: with -1 it yields nothing, while the other three
  // named types are made with the same -1. Type 4 yields nothing even with byte 0, which is a
  // listed model.
  struct Case {
    int type;
    int modelByte;
    int kind;  // -1: none
  } cases[] = {
      {nvsIpCamera, 3, vskIpCamera},    {nvsIpCamera, -1, -1},          {nvsLocal, -1, vskLocal},
      {nvsCameraServer, -1, vskKesmar}, {nvsProtocol, -1, vskProtocol}, {4, 0, -1},
  };
  TVideoSourceManager manager;
  for (const Case& c : cases) {
    TVideoSourcePtr source = MakeNewVideoSource(manager, c.type, c.modelByte);
    if (c.kind < 0) {
      EXPECT_EQ(source, nullptr) << c.type;
      continue;
    }
    ASSERT_NE(source, nullptr) << c.type;
    EXPECT_EQ(source->GetSourceKind(), c.kind) << c.type;
    source->Free();
  }
  EXPECT_EQ(manager.SourceCount(), 0);
}

TEST(NewVSourceWizard, AFailedCreationLeavesNoSource) {
  TVideoSourceManager manager;
  // A weak pointer watches the source without keeping it alive, so it expires only if no other
  // owner is left.
  std::weak_ptr<TVideoSource> made;
  testing::WhenModalShown([](QWidget* w) {
    Child<TVTSButton>(w, "BitBtn1")->Click();
    Child<TVTSButton>(w, "BitBtn1")->Click();
  });
  std::string error;
  TVideoSourcePtr source = RunNewVideoSourceWizard(
      manager, nullptr, &error, [&](TVideoSourceManager& m, int type, int modelByte) -> TVideoSourcePtr {
        TVideoSourcePtr partly = MakeNewVideoSource(m, type, modelByte);
        made = partly;
        // Unwinding drops the local pointer. The runner must catch the exception, return null and
        // pass its text on unchanged.
        throw std::runtime_error("Kamera nelze vytvořit");
      });
  EXPECT_EQ(source, nullptr);
  EXPECT_EQ(error, "Kamera nelze vytvořit");
  EXPECT_TRUE(made.expired());
  EXPECT_EQ(manager.SourceCount(), 0);
}

TEST(NewVSourceWizard, Screenshots) {
  // The wizard's texts are Czech in either language.
  for (TQvLangType language : {qvlCzech, qvlEnglish}) {
    LangManager().SetLanguage(language);
    const std::string suffix = language == qvlCzech ? "cs" : "en";
    Tfm_vcam_wizard_newvsource wizard;
    wizard.show();
    QApplication::processEvents();
    // A layout that needs more width than the window has would cut off or squeeze its widgets.
    EXPECT_LE(wizard.layout()->minimumSize().width(), wizard.width());
    EXPECT_TRUE(testing::SaveScreenshot(wizard, "newvsource_page1_" + suffix));
    Child<TVTSButton>(&wizard, "BitBtn1")->Click();
    QApplication::processEvents();
    EXPECT_TRUE(testing::SaveScreenshot(wizard, "newvsource_page2_" + suffix));
  }
  // The language outlives each wizard, and the loop ends on English, so Czech is set again for
  // whatever runs next in this process.
  LangManager().SetLanguage(qvlCzech);
}

}  // namespace
}  // namespace vistrel
