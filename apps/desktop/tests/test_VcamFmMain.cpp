#include <gtest/gtest.h>

#include "DesktopRig.h"

namespace vistrel {
namespace {

using testing::DesktopRig;

TEST(VcamFmMain, ShowsTheCamerasOfAnAddedSource) {
  DesktopRig rig;
  auto source = rig.AddSource(2);
  EXPECT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles().size() == 2; }));
}

}  // namespace
}  // namespace vistrel
