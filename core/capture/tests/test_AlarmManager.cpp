// The alarm manager's power events, driven by a fake power supply.
#include "core/base/DateUtils.h"
#include "core/capture/AlarmManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/VtsLangResource.h"
#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;

namespace {

// Drives an alarm manager with a scripted power supply and checks which log lines, power events
// and error texts come out. A test changes the fake supply's status, then delivers the change by a
// direct broadcast call, a direct poll, a posted window message or the manager's own timer. The
// callbacks bound by the fixture's SetHandlers append to shared recorders that the assertions
// read. Tests that use these recorders bind them first, because binding also takes the mains state
// that later changes are compared with.
class TFakeSupply : public TPowerSupply {
 public:
  TPowerStatus ReadStatus() override {
    std::lock_guard<std::mutex> guard(mutex);
    if (fail) throw Exception("power supply unreadable");
    return status;
  }
  void Set(bool onMains, int32_t percent) {
    std::lock_guard<std::mutex> guard(mutex);
    // The middle field stays true here; the test of a machine without a battery writes the status
    // itself to clear it.
    status = TPowerStatus{onMains, true, percent};
  }
  std::mutex mutex;
  TPowerStatus status{true, true, 100};
  bool fail = false;
};

struct Line {
  std::string text;
  int type;
  int value;
  bool operator==(const Line&) const = default;
};

// Found by argument-dependent lookup, so a failed comparison of line vectors prints readable
// fields.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << "{" << l.text << ", " << l.type << ", " << l.value << "}";
}

class AlarmManagerTest : public ::testing::Test {
 protected:
  AlarmManagerTest() : supply(std::make_shared<TFakeSupply>()), manager(supply) {}

  void SetHandlers() {
    manager.SetHandlers(
        [this](TAlarmManager& m) {
          EXPECT_EQ(&m, &manager);
          ++powerEvents;
        },
        [this](const TBaseLogInfo& entry, int32_t flag) {
          EXPECT_EQ(flag, 1);
          const auto* power = dynamic_cast<const TPowerMessageLogInfo*>(&entry);
          // A failed ASSERT leaves only this lambda: the entry is not recorded, and the test runs
          // on, already marked as failed.
          ASSERT_NE(power, nullptr);
          lines.push_back(Line{power->GetText(), power->GetPowerType(), power->GetValue()});
        },
        [this](const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time) {
          EXPECT_EQ(kind, claiWarning);
          // Times count days, and 40000 falls in 2009, so a zero or unset time fails here.
          EXPECT_GT(time, 40000.0);
          texts.push_back(text);
        });
  }

  // A power status change as Windows would broadcast it.
  void Change(bool onMains, int32_t percent) {
    // The broadcast carries only the event code, so the new status must be in place before the
    // manager reads it.
    supply->Set(onMains, percent);
    manager.HandlePowerBroadcast(PBT_APMPOWERSTATUSCHANGE);
  }

  static Line Lost() { return {"Počítač byl odpojen od napájení ze sítě", ptMainsLost, 0}; }
  static Line Restored() { return {"Počítač připojen k napájení ze sítě", ptMainsRestored, 0}; }
  static Line Low(int p) { return {"Baterie počítače je téměř vybitá (" + std::to_string(p) + " %)", ptBatteryLow, p}; }
  static Line Critical() { return {"Kritický stav baterie", ptBatteryCritical, 0}; }

  // Members are built in this order and destroyed in reverse: the supply must exist before the
  // manager receives it, and the language resource outlives the manager.
  Tdm_vts_langresource resource;
  std::shared_ptr<TFakeSupply> supply;
  TAlarmManager manager;
  std::vector<Line> lines;
  std::vector<std::string> texts;
  int powerEvents = 0;
};

}  // namespace

TEST_F(AlarmManagerTest, BatteryRunningDown) {
  SetHandlers();
  Change(false, 50);  // mains lost; 50 % is remembered but not reported
  // 21 adds no line but the following 20 does, so the low battery limit of 20 is inclusive.
  Change(false, 21);
  Change(false, 20);
  Change(false, 20);  // the same percentage is not reported again
  Change(false, 5);
  EXPECT_EQ(lines, (std::vector<Line>{Lost(), Low(20), Low(5), Critical()}));
  // Four lines but one event: the power callback does not run once per line.
  EXPECT_EQ(powerEvents, 1);
}

TEST_F(AlarmManagerTest, ACriticalBatteryIsReportedOnceUntilTheMainsReturn) {
  SetHandlers();
  Change(false, 4);
  Change(false, 4);
  EXPECT_EQ(lines, (std::vector<Line>{Lost(), Low(4), Critical()}));
  EXPECT_EQ(powerEvents, 1);
  // 3 differs from the last 4, so a new low line comes, but neither the critical line nor the
  // event repeats.
  Change(false, 3);
  EXPECT_EQ(lines.back(), Low(3));
  EXPECT_EQ(powerEvents, 1);

  lines.clear();
  Change(true, 3);
  EXPECT_EQ(lines, std::vector<Line>{Restored()});
  Change(true, 3);  // still on mains: nothing
  Change(false, 4);
  // Restored is still first because the lines were not cleared again. The return of the mains
  // re-armed the critical report, so the second discharge brings it once more.
  EXPECT_EQ(lines, (std::vector<Line>{Restored(), Lost(), Low(4), Critical()}));
  EXPECT_EQ(powerEvents, 2);
}

TEST_F(AlarmManagerTest, TheMainsStateIsReadWhenTheHandlersAreSet) {
  // Must come before the handlers are set. A manager that assumed mains at the start would report
  // a loss at the first change.
  supply->Set(false, 80);
  SetHandlers();
  Change(false, 79);  // already on battery: no mains line, 79 % above the limit
  EXPECT_TRUE(lines.empty());
  Change(true, 79);
  EXPECT_EQ(lines, std::vector<Line>{Restored()});
}

TEST_F(AlarmManagerTest, SuspendStopsTheSources) {
  SetHandlers();
  manager.HandlePowerBroadcast(PBT_APMSUSPEND);
  EXPECT_EQ(powerEvents, 1);
  EXPECT_TRUE(lines.empty());
}

TEST_F(AlarmManagerTest, NothingAfterStop) {
  SetHandlers();
  manager.Stop();
  // With the manager running, this change would give the lost, low and critical lines.
  Change(false, 3);
  manager.HandlePowerBroadcast(PBT_APMSUSPEND);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(powerEvents, 0);
}

TEST_F(AlarmManagerTest, PollingReportsChangesOnly) {
  SetHandlers();
  manager.PollPower();
  manager.PollPower();
  EXPECT_TRUE(lines.empty());
  // 100 % is far above the low limit, so only the loss of mains can be reported, and the second
  // poll finds nothing new.
  supply->Set(false, 100);
  manager.PollPower();
  manager.PollPower();
  EXPECT_EQ(lines, std::vector<Line>{Lost()});
}

TEST_F(AlarmManagerTest, AMachineWithoutABatteryReportsNothing) {
  SetHandlers();
  {
    std::lock_guard<std::mutex> guard(supply->mutex);
    // Without the battery check this status would look like lost mains, and -1 would fall below
    // the low and critical limits.
    supply->status = TPowerStatus{false, false, -1};
  }
  manager.PollPower();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(powerEvents, 0);
}

TEST_F(AlarmManagerTest, TheWindowPollsThePowerStateWithItsTimer) {
  auto fast = std::make_shared<TFakeSupply>();
  TAlarmManager polled(fast, 10);
  std::vector<Line> seen;
  polled.SetHandlers(
      nullptr,
      [&](const TBaseLogInfo& entry, int32_t) {
        // Type and value are left at 0, since this test compares only the text.
        seen.push_back(Line{entry.GetText(), 0, 0});
      },
      nullptr);
  fast->Set(false, 90);
  // Neither a broadcast nor a direct poll is made here; the change is noticed only while messages
  // are pumped.
  const int result = vistrel::testing::PumpUntil([&] { return !seen.empty(); }, 10000);
  EXPECT_EQ(result, WAIT_OBJECT_0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, Lost().text);
}

TEST_F(AlarmManagerTest, AnErrorInTheWindowGoesToTheTextCallback) {
  SetHandlers();
  supply->fail = true;
  // Posting takes the path through the window, where the supply's exception must end up in the
  // text callback instead of leaving the message loop.
  ASSERT_TRUE(PostMessage(manager.GetWindowHandle(), WM_POWERBROADCAST, PBT_APMPOWERSTATUSCHANGE));
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(texts, std::vector<std::string>{"power supply unreadable"});
}

TEST_F(AlarmManagerTest, TheFirstManagerIsTheGlobalOne) {
  // The fixture's manager is the global one: a motion entry reaches its callbacks only.
  TAlarmManager second(std::make_shared<TFakeSupply>());
  int first = 0, other = 0;
  manager.SetOnMotionInfo([&](TAlarmManager&, const TMotionLogInfo&) { ++first; });
  second.SetOnMotionInfo([&](TAlarmManager&, const TMotionLogInfo&) { ++other; });
  TMotionLogInfo entry;
  // A static call that names no manager: the entry goes to the fixture's, which was constructed
  // before the second one.
  TAlarmManager::ReportMotion(entry);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(other, 0);
}
