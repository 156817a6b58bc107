/*
 * Exercises the language drivers, the process-wide manager that switches them and the tables that
 * hold their Czech and English texts. A driver reads keys, texts and id bounds through callbacks,
 * usually backed by a table, and then answers lookups by id or key in its own language. The
 * manager passes a language switch on to the registered drivers and runs their handlers, which may
 * read, destroy or replace drivers meanwhile. Fake controls, actions and a form record what a
 * translation writes to them. A driver left alive by one test makes the next fixture test fail in
 * its setup.
 */
#include "core/base/QvLang.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/QvLangTable.h"
#include "core/platform/Errors.h"

namespace vistrel {
namespace {

const TQvLangTable& TestTable() {
  // One static table serves the whole run and outlives the drivers that read from it. The bounds 1
  // and 6 match the rows exactly, so six keys load and the ids 0 and 7 fall just outside.
  static const TQvLangTable table("test_fm_lgd", 1, 6,
                                  {
                                      {1, "fm_test.fm_test", "Zkušební okno", "Test window"},
                                      {2, "fm_test.Label1", "Jméno:", "Name:"},
                                      {3, "fm_test.ComboBox1", "4#4A#5#", "4#4A#5#"},
                                      {4, "fm_test.SpeedButton1", "Spustit", "Start"},
                                      {5, "fm_test.actClose", "Zavřít", "Close"},
                                      {6, "fm_test.lgs_hello", "Ahoj", "Hello"},
                                  });
  return table;
}

// A driver as a window holds it: named, owned, not initialised on loading.
std::unique_ptr<TQvPasFileLangDriver> MakeDriver(const std::string& name = "lg_test") {
  auto driver = std::make_unique<TQvPasFileLangDriver>(name);
  driver->SetUnitOwner("test_fm");
  driver->SetFormOwner("fm_test");
  // The tests load the texts themselves, through InitStrings or InstallLangTable, and so decide
  // when that happens.
  driver->SetDirectInit(false);
  return driver;
}

// The manager and its current language are shared by the whole process, so a test starts with no
// drivers and in Czech, and Czech is put back afterwards. Drivers have to be gone when the test
// body ends, which local unique_ptr variables take care of.
class LangTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a leftover driver cannot
    // distort the results of the next test.
    ASSERT_EQ(LangManager().DriverCount(), 0) << "a driver of another test is still alive";
    LangManager().SetLanguage(qvlCzech);
  }
  void TearDown() override { LangManager().SetLanguage(qvlCzech); }
};

TEST_F(LangTest, FindLangTypeKnowsOnlyTheTwoIdentifiers) {
  TQvLangType language = qvlCzech;
  EXPECT_TRUE(FindLangType("qvlEnglish", language));
  EXPECT_EQ(language, qvlEnglish);
  EXPECT_TRUE(FindLangType("qvlCzech", language));
  EXPECT_EQ(language, qvlCzech);
  for (const char* other : {"", "qvlGerman", "Czech", "English", "qvlenglish", "qvlCzech "}) {
    // Starting from English shows whether a failed lookup leaves the output alone; one that wrote
    // Czech as a fallback would be caught.
    language = qvlEnglish;
    EXPECT_FALSE(FindLangType(other, language)) << other;
    EXPECT_EQ(language, qvlEnglish) << other;
  }
  const auto names = TQvLangManager::GetLanguageNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], std::make_pair(std::string("Česky"), 0));
  EXPECT_EQ(names[1], std::make_pair(std::string("English"), 1));
}

TEST_F(LangTest, LookupsByIndexAndKeyInBothLanguages) {
  auto driver = MakeDriver();
  InstallLangTable(*driver, TestTable());
  EXPECT_EQ(driver->KeyCount(), 6);
  EXPECT_EQ(driver->GetStringByIndex(6), "Ahoj");
  EXPECT_EQ(driver->GetString("fm_test.lgs_hello"), "Ahoj");
  driver->SetLanguage(qvlEnglish);
  EXPECT_EQ(driver->GetStringByIndex(6), "Hello");
  EXPECT_EQ(driver->GetString("fm_test.Label1"), "Name:");
  // Ids next to the range 1 to 6, a negative one and a huge one give an empty text, not an
  // exception.
  for (int32_t id : {0, 7, -1, 1000000}) EXPECT_EQ(driver->GetStringByIndex(id), "") << id;
  EXPECT_EQ(driver->GetString("fm_test.nothing"), "");
  EXPECT_EQ(driver->GetString(""), "");
}

TEST_F(LangTest, DriverWithoutCallbacksGivesEmptyTexts) {
  auto driver = MakeDriver();
  // Without a bounds callback no keys are loaded, yet the driver still counts as loaded, so
  // callers need not treat this case apart.
  driver->InitStrings();
  EXPECT_TRUE(driver->StringsLoaded());
  EXPECT_EQ(driver->KeyCount(), 0);
  EXPECT_EQ(driver->GetStringByIndex(1), "");
  EXPECT_EQ(driver->GetString("fm_test.Label1"), "");
}

TEST_F(LangTest, UnreadableBoundsCountAsZero) {
  auto driver = MakeDriver();
  // The upper bound reads as 2. The lower one gets "x1", which is no number and counts as 0, so
  // the ids 0, 1 and 2 are loaded.
  driver->SetCallbacks([](int32_t id) { return "k" + std::to_string(id); },
                       [](TQvLangType, int32_t id) { return "t" + std::to_string(id); },
                       [](const std::string& name) { return name == "QV_LANG_CONST_MAX" ? "2" : "x1"; });
  driver->InitStrings();
  ASSERT_EQ(driver->KeyCount(), 3);  // ids 0, 1, 2
  EXPECT_EQ(driver->GetString("k0"), "t0");
  EXPECT_EQ(driver->GetString("k2"), "t2");
}

TEST_F(LangTest, InitStringsRunsRegisteredInitOnceAndNotifies) {
  // Registrations last for the process: a fresh driver name per run.
  static int run = 0;
  const std::string name = "lg_init" + std::to_string(++run);
  auto driver = MakeDriver(name);
  EXPECT_EQ(driver->GetFullName(), "test_fm.fm_test." + name);
  int inits = 0;
  // The registration is matched by the full name: unit owner, form owner and driver name joined
  // with dots, as GetFullName returns it. Both owners must therefore be set before InitStrings.
  LangManager().RegisterLangUnit("test_fm.fm_test." + name, [&inits](TQvCommonLangDriver& d) {
    ++inits;
    // The cast holds because the driver with this full name was created above as a
    // TQvPasFileLangDriver.
    SetLangTableCallbacks(static_cast<TQvPasFileLangDriver&>(d), TestTable());
  });
  // Shares only the last part of the name, so matching on the bare driver name would run this one
  // and fail the test.
  LangManager().RegisterLangUnit("other_fm.fm_other." + name, [](TQvCommonLangDriver&) { FAIL(); });
  int changes = 0;
  driver->SetOnChangeLanguage([&changes](TQvCommonLangDriver&) { ++changes; });
  driver->InitStrings();
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(driver->GetString("fm_test.Label1"), "Jméno:");
  // The strings are loaded by now, so a second call neither repeats the registered init nor fires
  // the handler.
  driver->InitStrings();
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(changes, 1);
}

TEST_F(LangTest, DirectInitLoadsOnLoadedWithoutNotifying) {
  auto driver = std::make_unique<TQvPasFileLangDriver>("lg_direct");
  EXPECT_TRUE(driver->DirectInit());
  driver->SetCallbacks([](int32_t id) { return TestTable().KeyByIndex(id); },
                       [](TQvLangType l, int32_t id) { return TestTable().TextByIndex(l, id); },
                       [](const std::string& n) { return TestTable().ConstValue(n); });
  int changes = 0;
  driver->SetOnChangeLanguage([&changes](TQvCommonLangDriver&) { ++changes; });
  // Direct init is on by default, so Loaded alone reads the keys, and the callbacks must be in
  // place before it. Unlike InitStrings, this way of loading does not fire the change handler.
  driver->Loaded();
  EXPECT_TRUE(driver->StringsLoaded());
  EXPECT_EQ(driver->KeyCount(), 6);
  EXPECT_EQ(changes, 0);
}

TEST_F(LangTest, DriverSetLanguageNotifiesOnlyOnChange) {
  auto driver = MakeDriver();
  EXPECT_EQ(driver->Language(), qvlCzech);  // from the manager
  int changes = 0;
  driver->SetOnChangeLanguage([&changes](TQvCommonLangDriver&) { ++changes; });
  // The driver took Czech from the manager when it was created, so this sets the same value again
  // and stays silent.
  driver->SetLanguage(qvlCzech);
  EXPECT_EQ(changes, 0);
  driver->SetLanguage(qvlEnglish);
  EXPECT_EQ(changes, 1);
  driver->SetLanguage(qvlEnglish);
  EXPECT_EQ(changes, 1);
}

TEST_F(LangTest, ManagerSwitchNotifiesEveryDriverOnceEvenWhenAlreadySet) {
  auto a = MakeDriver("lg_a");
  auto b = MakeDriver("lg_b");
  auto c = MakeDriver("lg_c");
  // No handler is attached yet, so this change does not count in the map below.
  b->SetLanguage(qvlEnglish);  // already English before the switch
  std::map<std::string, int> calls;
  for (auto* d : {a.get(), b.get(), c.get()}) {
    d->SetOnChangeLanguage([&calls](TQvCommonLangDriver& driver) {
      ++calls[driver.Name()];
      // The new language is already in place when the handler runs, so a window can fetch its
      // texts from within it.
      EXPECT_EQ(driver.Language(), qvlEnglish);
    });
  }
  LangManager().SetLanguage(qvlEnglish);
  // lg_b is called although its language did not change: the manager's switch notifies regardless,
  // whereas a driver's own SetLanguage skips an equal value.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"lg_a", 1}, {"lg_b", 1}, {"lg_c", 1}}));
  EXPECT_EQ(LangManager().CurrentLanguage(), qvlEnglish);
  EXPECT_EQ(LangManager().GetLanguage(), qvlEnglish);
  // A driver created now starts in the current language.
  auto d = MakeDriver("lg_d");
  EXPECT_EQ(d->Language(), qvlEnglish);
}

// The handlers run with no lock of the manager or the driver held: another thread
// can read the language and the texts while a handler waits for it.
TEST_F(LangTest, HandlersRunAfterTheLocksAreReleased) {
  auto driver = MakeDriver();
  InstallLangTable(*driver, TestTable());
  std::vector<std::thread> readers;  // joined after the switch, so a held lock fails the test instead of hanging it
  std::vector<std::string> answers;
  driver->SetOnChangeLanguage([&](TQvCommonLangDriver& d) {
    // Shared with the reader thread, which may still be running when the wait below times out and
    // the handler returns; a promise on this stack frame would be gone by then.
    auto result = std::make_shared<std::promise<std::string>>();
    auto answer = result->get_future();
    // The reads need a thread of their own: a recursive lock would let the handler's thread
    // through and the test would prove nothing.
    readers.emplace_back([&d, result] {
      result->set_value(LangTypeIdentifier(LangManager().CurrentLanguage()) + "/" + d.GetStringByIndex(6) + "/" +
                        d.GetString("fm_test.lgs_hello"));
    });
    const bool ready = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    answers.push_back(ready ? answer.get() : "a lock is held during the handler");
  });
  LangManager().SetLanguage(qvlEnglish);  // through the manager
  LangManager().SetLanguage(qvlEnglish);  // again: every driver fires even without a change
  driver->SetLanguage(qvlCzech);          // directly on the driver
  for (auto& t : readers) t.join();
  // The last answer mixes both languages: the driver went back to Czech on its own while the
  // manager stayed in English.
  EXPECT_EQ(answers,
            (std::vector<std::string>{"qvlEnglish/Hello/Hello", "qvlEnglish/Hello/Hello", "qvlEnglish/Ahoj/Ahoj"}));
}

TEST_F(LangTest, HandlerMayDestroyAnotherDriver) {
  auto a = MakeDriver("lg_a");
  auto b = MakeDriver("lg_b");
  int bCalls = 0;
  // lg_a is notified first, so lg_b is destroyed during the switch, before its turn. The manager
  // must notice this and drop the pending call instead of using a dead driver.
  a->SetOnChangeLanguage([&b](TQvCommonLangDriver&) { b.reset(); });
  b->SetOnChangeLanguage([&bCalls](TQvCommonLangDriver&) { ++bCalls; });
  LangManager().SetLanguage(qvlEnglish);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(bCalls, 0);
}

// A handler that replaces another window's driver: the new driver, even at the old
// one's address, never gets the old driver's handler (whose window is gone).
TEST_F(LangTest, HandlerReplacingAnotherDriverAtTheSameAddress) {
  auto a = MakeDriver("lg_a");  // registered first: its handler runs first
  // Raw storage makes the replacement land at exactly the old address, which heap allocation would
  // not guarantee.
  alignas(TQvPasFileLangDriver) unsigned char storage[sizeof(TQvPasFileLangDriver)];
  auto* b = new (storage) TQvPasFileLangDriver("lg_b");
  std::vector<std::string> calls;
  b->SetOnChangeLanguage([&calls](TQvCommonLangDriver& d) { calls.push_back("old handler on " + d.Name()); });
  a->SetOnChangeLanguage([&](TQvCommonLangDriver&) {
    // The old driver has to end before its storage is reused. The new one registers itself while
    // the manager is still in the middle of the switch.
    b->~TQvPasFileLangDriver();
    b = new (storage) TQvPasFileLangDriver("lg_c");
  });
  LangManager().SetLanguage(qvlEnglish);
  // A manager that recognised drivers by address alone would run the old handler on lg_c and leave
  // an entry here.
  EXPECT_EQ(calls, std::vector<std::string>{});
  EXPECT_EQ(b->Language(), qvlEnglish);
  // Placement new has no owner to clean up. Without this call the driver would stay registered and
  // the next fixture test would fail in SetUp.
  b->~TQvPasFileLangDriver();
}

TEST_F(LangTest, DefaultDriverIsTheFirstAndForgottenWhenDestroyed) {
  // The inner catch checks the message and rethrows, so that the outer macro can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          LangManager().GetDefaultDriver();
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Missing a default language driver");
          throw;
        }
      },
      Exception);
  // GetLanguage relies on the default driver, so it raises as well while none exists.
  EXPECT_THROW(LangManager().GetLanguage(), Exception);
  auto first = MakeDriver("lg_first");
  auto second = MakeDriver("lg_second");
  EXPECT_EQ(&LangManager().GetDefaultDriver(), first.get());
  // The default role passes to the next driver, so no pointer to the destroyed one remains in use.
  first.reset();
  EXPECT_EQ(&LangManager().GetDefaultDriver(), second.get());
}

TEST(LangComboItems, HashIsALineBreak) {
  // A # ends an item rather than parting two: a trailing one adds nothing, "#" alone is one empty
  // item, and "a##b" keeps the empty one in the middle. Only the empty text gives no items.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"4#4A#5#", {"4", "4A", "5"}},
      {"one#two", {"one", "two"}},
      {"single", {"single"}},
      {"a##b", {"a", "", "b"}},
      {"#a", {"", "a"}},
      {"#", {""}},
      {"", {}},
  };
  for (const auto& [text, items] : cases) EXPECT_EQ(SplitComboItems(text), items) << text;
}

// ---- Translating a window through the interfaces the windows implement ------------

struct FakeControl : TQvLangControl {
  // The starting values "design" and "old" are markers: a field that still holds one was not
  // written to.
  FakeControl(std::string n, TQvControlKind k, std::string design = "design")
      : name(std::move(n)), kind(k), caption(std::move(design)) {}
  std::string Name() const override { return name; }
  TQvControlKind Kind() const override { return kind; }
  void SetCaption(const std::string& t) override { caption = t; }
  void SetHint(const std::string& t) override { hint = t; }
  void SetItems(const std::vector<std::string>& i) override { items = i; }
  std::string name;
  TQvControlKind kind;
  std::string caption;
  std::string hint;
  std::vector<std::string> items{"old"};
};

struct FakeAction : TQvLangAction {
  explicit FakeAction(std::string n) : name(std::move(n)) {}
  std::string Name() const override { return name; }
  void SetCaption(const std::string& t) override { caption = t; }
  void SetHint(const std::string& t) override { hint = t; }
  std::string name, caption = "design", hint = "design";
};

// The lists point to the form's own members, so they are valid only as long as the form. Label2
// and actNone have no row in the table, while lgs_hello has one but is of a kind that gets no
// text.
struct FakeForm : TQvLangForm {
  std::string Name() const override { return "fm_test"; }
  void SetCaption(const std::string& t) override { caption = t; }
  std::vector<TQvLangControl*> Controls() override { return {&label, &missing, &combo, &speed, &other}; }
  std::vector<TQvLangAction*> Actions() override { return {&close, &noText}; }
  std::string caption = "design";
  FakeControl label{"Label1", TQvControlKind::Label};
  FakeControl missing{"Label2", TQvControlKind::Label};
  FakeControl combo{"ComboBox1", TQvControlKind::ComboBox};
  FakeControl speed{"SpeedButton1", TQvControlKind::SpeedButton};
  FakeControl other{"lgs_hello", TQvControlKind::Other};
  FakeAction close{"actClose"};
  FakeAction noText{"actNone"};
};

TEST_F(LangTest, TranslateFormAppliesTextsByKind) {
  auto driver = MakeDriver();
  InstallLangTable(*driver, TestTable());
  driver->SetLanguage(qvlEnglish);
  FakeForm form;
  // The texts are found under fm_test, a dot and the item's name; the window's own caption uses
  // the name twice, as in fm_test.fm_test.
  driver->TranslateForm(form);
  EXPECT_EQ(form.caption, "Test window");
  EXPECT_EQ(form.label.caption, "Name:");
  EXPECT_EQ(form.missing.caption, "design");  // no text: the caption stays
  EXPECT_EQ(form.combo.items, (std::vector<std::string>{"4", "4A", "5"}));
  EXPECT_EQ(form.speed.hint, "Start");
  EXPECT_EQ(form.speed.caption, "Start");
  EXPECT_EQ(form.other.caption, "design");  // a class without texts is left alone
  EXPECT_EQ(form.close.caption, "Close");
  EXPECT_EQ(form.close.hint, "Close");
  EXPECT_EQ(form.noText.caption, "design");
  EXPECT_EQ(form.noText.hint, "design");

  // With button captions off, these three kinds take the text as hint only. The speed button
  // above, translated with the mode untouched, received both.
  driver->SetButtonCaptMode(false);
  FakeControl speed{"SpeedButton1", TQvControlKind::SpeedButton};
  FakeControl tool{"ToolButton1", TQvControlKind::ToolButton};
  FakeControl image{"Image1", TQvControlKind::Image};
  for (auto* c : {&speed, &tool, &image}) driver->ApplyToControl(*c, "Tip");
  for (auto* c : {&speed, &tool, &image}) {
    EXPECT_EQ(c->hint, "Tip") << c->name;
    EXPECT_EQ(c->caption, "design") << c->name;
  }
  FakeControl combo{"ComboBox1", TQvControlKind::ComboBox};
  // Splitting an empty text gives no items, so applying it blindly would empty the box; the old
  // items must stay instead.
  driver->ApplyToControl(combo, "");
  EXPECT_EQ(combo.items, std::vector<std::string>{"old"});

  // CollectFormItems works on the form set here and does not filter: the five controls include the
  // one without a text and the one of kind Other.
  driver->SetForm(&form);
  std::vector<TQvLangControl*> controls;
  std::vector<TQvLangAction*> actions;
  EXPECT_EQ(driver->CollectFormItems(controls, actions), &form);
  EXPECT_EQ(controls.size(), 5u);
  EXPECT_EQ(actions.size(), 2u);
}

TEST(LangTable, RejectsIdsOutsideTheRangeOrTwice) {
  // Id 3 lies above the upper bound 2.
  EXPECT_THROW(TQvLangTable("bad", 1, 2, {{3, "k", "c", "e"}}), Exception);
  // The ids clash although the keys differ, so uniqueness is judged by the id.
  EXPECT_THROW(TQvLangTable("bad", 1, 2, {{1, "k", "c", "e"}, {1, "l", "c", "e"}}), Exception);
  // Gaps within the range are allowed: the ids 1 and 3 have no row and read as empty.
  const TQvLangTable sparse("sparse", 1, 3, {{2, "k", "c", "e"}});
  EXPECT_EQ(sparse.KeyByIndex(1), "");
  EXPECT_EQ(sparse.TextByIndex(qvlEnglish, 2), "e");
  EXPECT_EQ(sparse.ConstValue("QV_LANG_CONST_MIN"), "1");
  EXPECT_EQ(sparse.ConstValue("QV_LANG_CONST_MAX"), "3");
  EXPECT_EQ(sparse.ConstValue("OTHER"), "");
}

}  // namespace
}  // namespace vistrel
