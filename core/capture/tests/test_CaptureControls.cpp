// Picture controls and video inputs of capture devices: the test pattern device's own,
// the connector names, and a real device's where this machine has one.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/capture/CaptureBackend.h"
#include "core/capture/SyntheticCapture.h"
#include "core/capture/internal/V4l2Backend.h"
#include "core/platform/V4l2.h"

namespace vistrel {
namespace {

// Checks the picture controls and video inputs that capture devices report, in four tests that
// share no state. Two tables pin the naming of connectors: one from numeric codes, the other from
// a driver's input name and tuner flag, which give a code that is then named the same way. The
// test pattern device is enumerated, opened, read and changed through its backend, and the last
// test reads a real device where one is present.
TEST(CaptureControls, ConnectorNames) {
  struct Case {
    int32_t code;
    const char* name;
  };
  // An empty name and Unknown are different results: 4096, 4100 and 4105 are recognised codes
  // without a name, while 0, 16 and 4106 are not recognised.
  for (const Case& c : {Case{1, "Video_Tuner"}, Case{2, "Video_Composite"}, Case{3, "Video_SVideo"},
                        Case{11, "Video_USB"}, Case{15, "Video_Black"}, Case{4096, ""}, Case{4100, ""}, Case{4105, ""},
                        Case{16, "Unknown"}, Case{0, "Unknown"}, Case{4106, "Unknown"}}) {
    EXPECT_EQ(PhysicalConnectorName(c.code), c.name) << c.code;
  }
}

// The kernel says only whether an input is a tuner; the driver's input names say the rest.
TEST(CaptureControls, V4l2InputsGetTheirConnectorFromTheDriversName) {
  struct Case {
    const char* name;
    bool tuner;
    const char* connector;
  };
  // The rows also fix the precedence. The tuner flag decides for Television, whose name says
  // nothing; S-Video wins over Composite when both appear; and a name that matches nothing, even
  // an empty one, falls back to Composite.
  for (const Case& c :
       {Case{"Television", true, "Video_Tuner"}, Case{"Tuner 1", false, "Video_Tuner"},
        Case{"Composite1", false, "Video_Composite"}, Case{"CVBS", false, "Video_Composite"},
        Case{"S-Video", false, "Video_SVideo"}, Case{"s video", false, "Video_SVideo"},
        Case{"Composite over S-Video", false, "Video_SVideo"}, Case{"Component (YPbPr)", false, "Video_YRYBY"},
        Case{"SCART", false, "Video_SCART"}, Case{"VGA", false, "Video_RGB"}, Case{"SDI", false, "Video_SerialDigital"},
        Case{"Camera 1", false, "Video_Composite"}, Case{"", false, "Video_Composite"}}) {
    EXPECT_EQ(PhysicalConnectorName(V4l2ConnectorType(c.name, c.tuner)), c.connector) << c.name;
  }
}

TEST(CaptureControls, TestPatternDeviceOffersControlsTwoInputsAndFormats) {
  auto backend = SyntheticCaptureBackend();
  const auto entries = backend->EnumerateDevices();
  // Must be an ASSERT, since taking the front of an empty list is undefined.
  ASSERT_FALSE(entries.empty());
  auto device = backend->OpenDevice(entries.front());
  // Controls (8), several inputs (16), several formats (512).
  EXPECT_EQ(device->GetDialogSet(), 8 | 16 | 512);
  const auto controls = device->GetControls();
  ASSERT_GE(controls.size(), 2u);
  EXPECT_EQ(controls[0].Name, "Brightness");
  EXPECT_EQ(controls[0].Value, controls[0].Default);
  EXPECT_EQ(device->SetControl(controls[0].Id, 200), 0);
  // The controls are fetched again because the earlier list is a copy from before the change.
  EXPECT_EQ(device->GetControls()[0].Value, 200);
  EXPECT_EQ(device->SetControl(controls[0].Id, controls[0].Maximum + 1), ERANGE);
  EXPECT_EQ(device->SetControl(9999, 1), EINVAL);
  // Neither the value above the maximum nor the unknown id disturbed the 200 set before.
  EXPECT_EQ(device->GetControls()[0].Value, 200);

  const auto inputs = device->GetInputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(PhysicalConnectorName(inputs[0].ConnectorType), "Video_Composite");
  EXPECT_EQ(PhysicalConnectorName(inputs[1].ConnectorType), "Video_SVideo");
  EXPECT_EQ(device->GetInput(), 0);
  EXPECT_EQ(device->SetInput(1), 0);
  EXPECT_EQ(device->GetInput(), 1);
  // With two inputs the valid indexes are 0 and 1, so 2 is refused and input 1 stays selected.
  EXPECT_EQ(device->SetInput(2), EINVAL);
  EXPECT_EQ(device->GetInput(), 1);
}

// Needs a capture device: a plain skip on machines without one.
TEST(CaptureControls, ARealDevicesControlsLieInTheirRanges) {
  const auto nodes = ListV4l2CaptureNodes();
  if (nodes.empty()) GTEST_SKIP() << "no video capture device on this machine";
  TV4l2Device device;
  device.Open(nodes.front().Path);
  for (const TV4l2Control& c : device.QueryControls()) {
    SCOPED_TRACE(c.Name);
    int32_t value = 0;
    // A control that cannot be read is skipped, as the initial 0 might lie outside its range.
    if (device.GetControl(c.Id, value) != 0) continue;
    EXPECT_GE(value, c.Minimum);
    EXPECT_LE(value, c.Maximum);
  }
  EXPECT_EQ(static_cast<int>(device.EnumInputs().size()), device.InputCount());
}

}  // namespace
}  // namespace vistrel
