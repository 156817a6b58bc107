// The power state read from a power-supply folder laid out like /sys/class/power_supply.
#include "core/platform/PowerMonitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::TempDir;
using vistrel::testing::WriteFileBytes;

namespace {

// Can be called again for the same name: the mkdir result is ignored, and just the files listed
// are rewritten, so files from an earlier call keep their content.
void Supply(const TempDir& dir, const std::string& name,
            std::initializer_list<std::pair<std::string, std::string>> files) {
  const std::string folder = dir.File(name);
  ::mkdir(folder.c_str(), 0755);
  for (const auto& [file, content] : files) WriteFileBytes(folder + "/" + file, content + "\n");
}

TPowerStatus Read(const TempDir& dir) { return TSysfsPowerSupply(dir.Path()).ReadStatus(); }

}  // namespace

TEST(PowerMonitor, LaptopOnMainsAndOnBattery) {
  TempDir dir;
  Supply(dir, "AC", {{"type", "Mains"}, {"online", "1"}});
  // These are the values the first read must give: online 1 means mains, present 1 means a
  // battery, and capacity 57 passes through unchanged.
  Supply(dir, "BAT0", {{"type", "Battery"}, {"present", "1"}, {"capacity", "57"}, {"status", "Charging"}});
  EXPECT_EQ(Read(dir), (TPowerStatus{true, true, 57}));
  // Only the changing files are rewritten. The type files from the first calls remain, and without
  // them the folders would no longer say which is the mains and which the battery.
  Supply(dir, "AC", {{"online", "0"}});
  Supply(dir, "BAT0", {{"capacity", "56"}, {"status", "Discharging"}});
  EXPECT_EQ(Read(dir), (TPowerStatus{false, true, 56}));
}

// The device battery at 5 percent must not show up as the machine's charge, and present 0 rules
// out BAT1, so the result is no battery and a percentage of -1.
TEST(PowerMonitor, BatteriesOfDevicesAndAbsentBatteriesDoNotCount) {
  TempDir dir;
  Supply(dir, "AC", {{"type", "Mains"}, {"online", "1"}});
  Supply(dir, "hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}});
  Supply(dir, "BAT1", {{"type", "Battery"}, {"present", "0"}});
  EXPECT_EQ(Read(dir), (TPowerStatus{true, false, -1}));
}

// The mean of 30 and 11 is 20.5, and the expected 20 shows that the fraction is dropped.
TEST(PowerMonitor, TwoBatteriesGiveTheirMean) {
  TempDir dir;
  Supply(dir, "BAT0", {{"type", "Battery"}, {"capacity", "30"}, {"status", "Discharging"}});
  Supply(dir, "BAT1", {{"type", "Battery"}, {"capacity", "11"}, {"status", "Unknown"}});
  // No mains supply: on battery because one battery discharges.
  EXPECT_EQ(Read(dir), (TPowerStatus{false, true, 20}));
}

TEST(PowerMonitor, NoFolderMeansMainsWithoutBattery) {
  EXPECT_EQ(TSysfsPowerSupply("/nonexistent/power_supply").ReadStatus(), (TPowerStatus{true, false, -1}));
}

TEST(PowerMonitor, PollReportsChangesOfABatteryMachineOnly) {
  class TScripted : public TPowerSupply {
   public:
    TPowerStatus ReadStatus() override { return status; }
    TPowerStatus status;
  };
  // The test keeps its own reference to the supply so that it can change the status between polls.
  auto supply = std::make_shared<TScripted>();
  TPowerMonitor monitor(supply);
  supply->status = TPowerStatus{true, false, -1};
  TPowerStatus seen;
  EXPECT_FALSE(monitor.Poll(seen));
  supply->status = TPowerStatus{false, false, -1};
  EXPECT_FALSE(monitor.Poll(seen));  // no battery: no events

  supply->status = TPowerStatus{true, true, 80};
  // Once GetStatus has returned the 80 percent state, a Poll that finds the same state has nothing
  // to report.
  EXPECT_EQ(monitor.GetStatus(), supply->status);
  EXPECT_FALSE(monitor.Poll(seen));
  supply->status = TPowerStatus{true, true, 79};
  EXPECT_TRUE(monitor.Poll(seen));
  EXPECT_EQ(seen.BatteryPercent, 79);
  // The percentage stays at 79, so the switch from mains to battery is by itself a change. The
  // second Poll sees the same state and stays quiet.
  supply->status = TPowerStatus{false, true, 79};
  EXPECT_TRUE(monitor.Poll(seen));
  EXPECT_FALSE(monitor.Poll(seen));
}
