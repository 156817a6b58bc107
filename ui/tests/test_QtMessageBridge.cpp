// The Qt event loop drives the core's message loop: posted messages, timers and
// sends from workers run while Qt runs (modal dialogs included), nested core waits
// keep Qt's events going, and a core quit ends every Qt loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <thread>

#include "core/platform/MessageLoop.h"
#include "ui/QtMessageBridge.h"
#include "ui/WindowFree.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

TEST(QtMessageBridge, PostedMessagesAndTimersRunInsideTheQtLoop) {
  TQtMessageBridge bridge;
  int posted = 0, ticks = 0;
  MessageTarget target([&](TMessage& m) -> intptr_t {
    if (m.msg == WM_USER + 5) ++posted;
    if (m.msg == WM_TIMER && ++ticks == 3) {
      KillTimer(m.target, 7);
      PostMessage(m.target, WM_USER + 6);
    }
    if (m.msg == WM_USER + 6) MessageLoop::Current().PostQuit(42);
    return 0;
  });
  ASSERT_TRUE(PostMessage(target.Handle(), WM_USER + 5));
  ASSERT_TRUE(SetTimer(target.Handle(), 7, 10));
  EXPECT_EQ(bridge.Exec(), 42);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(ticks, 3);
}

TEST(QtMessageBridge, SendFromWorkerIsServedWhileAModalDialogRuns) {
  TQtMessageBridge bridge;
  MessageTarget target(
      [](TMessage& m) -> intptr_t { return m.msg == WM_USER + 1 ? static_cast<intptr_t>(m.wParam) * 2 : 0; });
  std::atomic<intptr_t> result{0};
  std::thread worker;
  QDialog dialog;
  testing::WhenModalShown([&](QWidget*) {
    worker = std::thread([&] {
      result = SendMessage(target.Handle(), WM_USER + 1, 21);
      // Back to the GUI thread to close the dialog: the modal loop serves posts too.
      QTimer::singleShot(0, &dialog, [&] { dialog.accept(); });
    });
  });
  EXPECT_EQ(dialog.exec(), QDialog::Accepted);
  worker.join();
  EXPECT_EQ(result.load(), 42);
}

TEST(QtMessageBridge, ModalDialogOpenedByACoreHandlerKeepsServingTheCore) {
  // The handler runs from the notifier; the dialog's loop must get the notifier again.
  TQtMessageBridge bridge;
  std::atomic<intptr_t> result{0};
  std::thread worker;
  MessageTarget target([&](TMessage& m) -> intptr_t {
    if (m.msg == WM_USER + 1) return 5;
    if (m.msg != WM_USER + 2) return 0;
    QDialog dialog;
    testing::WhenModalShown(
        [&](QWidget*) { worker = std::thread([&] { result = SendMessage(m.target, WM_USER + 1); }); });
    dialog.exec();
    MessageLoop::Current().PostQuit(1);
    return 0;
  });
  PostMessage(target.Handle(), WM_USER + 2);
  QTimer closer;  // closes the dialog once the send was served
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (result.load() == 5)
      if (QWidget* modal = QApplication::activeModalWidget()) static_cast<QDialog*>(modal)->accept();
  });
  closer.start(5);
  EXPECT_EQ(bridge.Exec(), 1);
  worker.join();
  EXPECT_EQ(result.load(), 5);
}

TEST(QtMessageBridge, NestedCoreWaitRunsQtEvents) {
  TQtMessageBridge bridge;
  bool qtEventRan = false;
  int waitResult = -1;
  QTimer::singleShot(0, [&] {
    QTimer::singleShot(10, [&] { qtEventRan = true; });
    waitResult = MessageLoop::Current().WaitWithMessages([&] { return qtEventRan; }, 10000);
    MessageLoop::Current().PostQuit(3);
  });
  EXPECT_EQ(bridge.Exec(), 3);
  EXPECT_EQ(waitResult, WAIT_OBJECT_0);
}

TEST(QtMessageBridge, WindowClosingWhileItsWorkerSendsToItDoesNotDeadlock) {
  // The window's close waits for its worker with messages running; the worker posts
  // and sends to the window's target first, then ends; the close then frees the
  // window, which goes once its close handler is over.
  TQtMessageBridge bridge;
  struct Results {
    std::atomic<bool> done{false};
    std::atomic<intptr_t> reply{0};
    int waitResult = -1;
    int posted = 0;
  } results;
  class Window : public QWidget {
   public:
    explicit Window(Results& r) : r_(r) {}
    MessageTarget target{[this](TMessage& m) -> intptr_t {
      if (m.msg == WM_USER + 1) ++r_.posted;
      return m.msg == WM_USER + 2 ? 7 : 0;
    }};
    std::thread worker;

   protected:
    void closeEvent(QCloseEvent* e) override {
      TWindowHandlerGuard guard(this);
      r_.waitResult = MessageLoop::Current().WaitWithMessages([this] { return r_.done.load(); }, 10000);
      worker.join();
      e->accept();
      FreeWindow(this);
      EXPECT_TRUE(objectName().isEmpty());  // still here while its handler runs
    }

   private:
    Results& r_;
  };
  auto* window = new Window(results);
  QPointer<QWidget> alive(window);
  window->show();
  QTimer::singleShot(0, [&] {
    window->worker = std::thread([&results, handle = window->target.Handle()] {
      PostMessage(handle, WM_USER + 1);
      results.reply = SendMessage(handle, WM_USER + 2);
      results.done = true;
    });
    window->close();
    MessageLoop::Current().PostQuit(0);
  });
  bridge.Exec();
  for (int i = 0; i < 100 && alive; ++i) QApplication::processEvents();
  EXPECT_TRUE(alive.isNull());
  EXPECT_EQ(results.waitResult, WAIT_OBJECT_0);
  EXPECT_EQ(results.reply.load(), 7);
}

TEST(QtMessageBridge, QuitEndsModalLoopsAndNestedWaitsAndExecReturnsItsCode) {
  TQtMessageBridge bridge;
  int dialogResult = -1, waitResult = -1;
  QTimer::singleShot(0, [&] {
    QDialog dialog;
    testing::WhenModalShown([&](QWidget*) {
      QTimer::singleShot(0, [&] {
        // Inside the modal loop: a core wait that a quit ends.
        MessageTarget t([](TMessage&) -> intptr_t { return 0; });
        PostMessage(t.Handle(), WM_USER);
        MessageLoop::Current().PostQuit(9);
        waitResult = MessageLoop::Current().WaitWithMessages([] { return false; }, 10000);
      });
    });
    dialogResult = dialog.exec();
  });
  EXPECT_EQ(bridge.Exec(), 9);
  EXPECT_EQ(waitResult, WAIT_ABANDONED);
  EXPECT_EQ(dialogResult, QDialog::Rejected);
  // The quit was taken: the loop runs on normally afterwards.
  EXPECT_TRUE(MessageLoop::Current().PumpMessages());
}

TEST(QtMessageBridge, QuitPostedBeforeExecAndSeenByANestedWaitStillEndsExec) {
  TQtMessageBridge bridge;
  MessageLoop::Current().PostQuit(4);
  // A start-up wait sees the quit first (Qt's loop is not running yet).
  EXPECT_EQ(MessageLoop::Current().WaitWithMessages([] { return false; }, 1000), WAIT_ABANDONED);
  EXPECT_EQ(bridge.Exec(), 4);
}

TEST(QtMessageBridge, QtQuitLeavesTheCoreLoopAlone) {
  TQtMessageBridge bridge;
  QTimer::singleShot(0, [] { QCoreApplication::exit(5); });
  EXPECT_EQ(bridge.Exec(), 5);
  EXPECT_TRUE(MessageLoop::Current().PumpMessages());
}

// A core wait on the main thread sleeps in Qt's dispatcher: an idle wait comes back
// from sleeping a few times at most (a wait that ran Qt's events every 5 ms came back
// about 60 times in 300 ms).
TEST(QtMessageBridge, IdleNestedWaitSleeps) {
  TQtMessageBridge bridge;
  MessageLoop& loop = MessageLoop::Current();
  QApplication::processEvents();  // what earlier tests left
  const uint64_t before = loop.WakeUps();
  EXPECT_EQ(loop.WaitWithMessages([] { return false; }, 300), WAIT_TIMEOUT);
  EXPECT_LE(loop.WakeUps() - before, 5u);
}

// ...and wakes for each thing that can end it: a core message, a Qt event, a wake-up
// of the loop from another thread, and its watched descriptor.
TEST(QtMessageBridge, NestedWaitWakesForCoreQtWakeUpAndDescriptor) {
  TQtMessageBridge bridge;
  MessageLoop& loop = MessageLoop::Current();
  constexpr int kLongMs = 10000;
  {
    bool handled = false;
    MessageTarget target([&](TMessage& m) -> intptr_t {
      if (m.msg == WM_USER + 3) handled = true;
      return 0;
    });
    std::thread poster([h = target.Handle()] { PostMessage(h, WM_USER + 3); });
    EXPECT_EQ(loop.WaitWithMessages([&] { return handled; }, kLongMs), WAIT_OBJECT_0);
    poster.join();
  }
  {
    bool fired = false;
    QTimer::singleShot(20, [&] { fired = true; });
    EXPECT_EQ(loop.WaitWithMessages([&] { return fired; }, kLongMs), WAIT_OBJECT_0);
  }
  {
    std::atomic<bool> set{false};
    std::thread setter([&] {
      set = true;
      loop.Wake();
    });
    EXPECT_EQ(loop.WaitWithMessages([&] { return set.load(); }, kLongMs), WAIT_OBJECT_0);
    setter.join();
  }
  {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    auto readable = [&] {
      pollfd p{fds[0], POLLIN, 0};
      return poll(&p, 1, 0) == 1;
    };
    std::thread writer([&] { EXPECT_EQ(write(fds[1], "x", 1), 1); });
    EXPECT_EQ(loop.WaitWithMessages(readable, kLongMs, WatchFd{fds[0], POLLIN}), WAIT_OBJECT_0);
    writer.join();
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
}  // namespace vistrel
