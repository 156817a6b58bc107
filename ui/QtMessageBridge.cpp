#include "ui/QtMessageBridge.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "core/platform/Errors.h"

namespace vistrel {

TQtMessageBridge::TQtMessageBridge() : loop_(MessageLoop::Current()) {
  if (!QCoreApplication::instance()) throw Exception("TQtMessageBridge: no QCoreApplication");
  if (QThread::currentThread() != QCoreApplication::instance()->thread())
    throw Exception("TQtMessageBridge: not the application's thread");
  notifier_ = std::make_unique<QSocketNotifier>(loop_.WakeFd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { OnActivated(); });
  loop_.SetNestedPumpHook([this](int timeoutMs, WatchFd watch) { WaitQt(timeoutMs, watch); });
}

TQtMessageBridge::~TQtMessageBridge() { loop_.SetNestedPumpHook(nullptr); }

void TQtMessageBridge::OnActivated() {
  // The descriptor is level-triggered: PumpMessages drains it and makes it readable
  // again only while work is left, so this does not spin.
  if (loop_.PumpMessages()) return;
  // A quit: the core loop keeps it (so nested core waits return WAIT_ABANDONED) and
  // every Qt loop ends; Exec takes it afterwards. The notifier rests meanwhile, as
  // the descriptor stays readable while the quit is pending.
  quitSeen_ = true;
  notifier_->setEnabled(false);
  QCoreApplication::exit(0);
}

void TQtMessageBridge::WaitQt(int timeoutMs, WatchFd watch) {
  // Inside a core wait: Qt's pending events, the notifier's included, so the core
  // messages they report run here as nested pumps do.
  if (timeoutMs == 0) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  // Else Qt's dispatcher sleeps until something happens: a Qt event, the notifier on
  // the core's descriptor (messages, timers, wake-ups), the wait's own descriptor or
  // the time-out. The wait then looks at its predicate and comes back here.
  constexpr short kPollOut = 0x004;  // POLLOUT
  std::unique_ptr<QSocketNotifier> watcher;
  if (watch.fd >= 0)
    watcher = std::make_unique<QSocketNotifier>(
        watch.fd, (watch.events & kPollOut) ? QSocketNotifier::Write : QSocketNotifier::Read);
  QTimer deadline;
  if (timeoutMs > 0) {
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    deadline.start(timeoutMs);
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

int TQtMessageBridge::Exec() {
  quitSeen_ = false;
  notifier_->setEnabled(true);
  const int qtCode = QCoreApplication::exec();
  if (!quitSeen_) {
    // Qt may also have stopped on a quit that a nested core wait saw first.
    if (loop_.PumpMessages()) return qtCode;
  }
  quitSeen_ = false;
  notifier_->setEnabled(true);
  return loop_.Run();  // the quit is pending: Run takes it at once and returns its code
}

void ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  if (MessageLoop* loop = MessageLoop::CurrentIfAny()) loop->PumpMessages();
}

}  // namespace vistrel
