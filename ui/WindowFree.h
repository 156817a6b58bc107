#pragma once
// The one way a window is freed. A handler of a window may let pending messages run
// (ProcessMessages); whatever runs there may ask to free that very window. Freed at
// once (or by Qt's deferred delete, which those pumps run too) the window would be
// gone under the handler that is still running on it. So every handler of a window
// runs under a TWindowHandlerGuard, and FreeWindow hides the window at once but frees
// it through a posted event that waits until no handler of it is running any more.
// Windows never free themselves by delete, deleteLater or Qt::WA_DeleteOnClose.
#include <QPointer>
#include <QWidget>

namespace vistrel {

// Marks a handler of the window (or of one of its controls) as running.
class TWindowHandlerGuard {
 public:
  explicit TWindowHandlerGuard(QWidget* widget);
  ~TWindowHandlerGuard();
  TWindowHandlerGuard(const TWindowHandlerGuard&) = delete;
  TWindowHandlerGuard& operator=(const TWindowHandlerGuard&) = delete;

 private:
  QPointer<QWidget> window_;
};

// Is a handler of this window (the widget's top-level window) running?
bool WindowHandlerRunning(const QWidget* widget);
// Hides the window now and frees it once no handler of it runs. Safe to call more
// than once and from inside the window's own handlers.
void FreeWindow(QWidget* window);

}  // namespace vistrel
