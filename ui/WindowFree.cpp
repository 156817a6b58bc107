#include "ui/WindowFree.h"

#include <QCoreApplication>
#include <QVariant>

namespace vistrel {

namespace {

// Per-window bookkeeping in dynamic properties: the windows live on the GUI thread only.
constexpr const char* kDepth = "vistrelHandlerDepth";
constexpr const char* kFreeing = "vistrelFreeing";
constexpr const char* kDeleting = "vistrelDeleting";

QWidget* WindowOf(const QWidget* widget) { return widget ? const_cast<QWidget*>(widget)->window() : nullptr; }

int Depth(const QWidget* window) { return window ? window->property(kDepth).toInt() : 0; }

void PostFree(QWidget* window) {
  QPointer<QWidget> target(window);
  // A queued call runs from the next pump, outside the code that asked; a handler of
  // the window running by then (a pump inside it) puts the free off until it leaves.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [target] {
        if (!target) return;
        if (Depth(target) > 0) return;  // the last guard to leave posts again
        // A destructor that lets messages run (a thread's stop) may meet the other
        // posted free of the same window before the window is gone.
        if (target->property(kDeleting).toBool()) return;
        target->setProperty(kDeleting, true);
        delete target.data();
      },
      Qt::QueuedConnection);
}

}  // namespace

TWindowHandlerGuard::TWindowHandlerGuard(QWidget* widget) : window_(WindowOf(widget)) {
  if (window_) window_->setProperty(kDepth, Depth(window_) + 1);
}

TWindowHandlerGuard::~TWindowHandlerGuard() {
  if (!window_) return;
  const int depth = Depth(window_) - 1;
  window_->setProperty(kDepth, depth);
  if (depth == 0 && window_->property(kFreeing).toBool()) PostFree(window_);
}

bool WindowHandlerRunning(const QWidget* widget) { return Depth(WindowOf(widget)) > 0; }

void FreeWindow(QWidget* window) {
  if (!window || window->property(kFreeing).toBool()) return;
  window->setProperty(kFreeing, true);
  window->hide();
  PostFree(window);
}

}  // namespace vistrel
