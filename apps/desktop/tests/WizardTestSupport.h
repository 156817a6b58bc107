#pragma once
// Helpers of the event log view's and the camera wizard's tests.
#include <QImage>
#include <functional>
#include <string>

class QWidget;

namespace vistrel::testing {

// Runs Qt's events (and through the bridge the core's messages) until `until` holds;
// false when it did not within timeoutMs.
bool WaitQt(const std::function<bool()>& until, int timeoutMs = 20000);
// A picture of the size with a few shapes, as JPEG bytes.
std::string JpegBytes(int width, int height, QColor color);
// The window's picture saved as "<name>.png" in the screenshots folder ("<name>@2x.png"
// at scale 2); false when it could not be written or came out blank.
bool SaveScreenshot(QWidget& window, const std::string& name);

}  // namespace vistrel::testing
