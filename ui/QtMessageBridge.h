#pragma once
// Drives the core's message loop from the Qt event loop of the same thread: the
// Qt loop is the main loop, a socket notifier on the core loop's descriptor pumps
// the core's messages and timers, and the core's nested waits run Qt's events
// through the loop's hook, so a modal Qt dialog keeps serving the core's messages
// and a core wait keeps the windows alive. A core wait sleeps in Qt's dispatcher until
// a Qt event, a core message or wake-up (the notifier) or its watched descriptor.
#include <QSocketNotifier>
#include <memory>

#include "core/platform/MessageLoop.h"

namespace vistrel {

class TQtMessageBridge {
 public:
  // Binds the calling thread's loop; a QCoreApplication must exist and the thread
  // must be the one that runs it.
  TQtMessageBridge();
  ~TQtMessageBridge();
  TQtMessageBridge(const TQtMessageBridge&) = delete;
  TQtMessageBridge& operator=(const TQtMessageBridge&) = delete;

  // Runs the Qt event loop. A quit of the core loop (PostQuit) ends every Qt loop,
  // modal ones included, as a quit message ends the modal loops of Windows; Exec then
  // takes the quit and returns its exit code. When Qt itself quits (last window
  // closed, QCoreApplication::exit) Exec returns Qt's code and the core loop is left
  // as it is.
  int Exec();

  MessageLoop& Loop() { return loop_; }

 private:
  void OnActivated();
  void WaitQt(int timeoutMs, WatchFd watch);

  MessageLoop& loop_;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool quitSeen_ = false;
};

// What the windows call where a long step lets pending window messages run: Qt's
// pending events (and with them the core messages the notifier reports), then the
// core messages of the calling thread. A quit stays pending for the outer loops.
void ProcessMessages();

}  // namespace vistrel
