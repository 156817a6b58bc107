#include "ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QPainter>
#include <QStyleFactory>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "core/platform/MessageLoop.h"
#include "ui/ProgramMessage.h"

namespace vistrel::testing {

namespace {

// WhenModalShown's actions still waiting for their modal; those of a test that has
// ended go with it.
std::set<QTimer*> awaiting;

class ForgetAwaitedModals : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (QTimer* timer : awaiting) delete timer;
    awaiting.clear();
  }
};

}  // namespace

QImage Render(QWidget& widget, QColor background) {
  QImage image(widget.size(), QImage::Format_RGB32);
  image.setDevicePixelRatio(1);
  image.fill(background);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

TColor PixelAt(const QImage& image, int x, int y) { return FromQColor(image.pixelColor(x, y)); }

QImage RenderAtScale(QWidget& w) {
  w.ensurePolished();
  if (w.layout()) w.layout()->activate();
  const qreal dpr = w.devicePixelRatioF();
  QImage image((QSizeF(w.size()) * dpr).toSize(), QImage::Format_RGB32);
  image.setDevicePixelRatio(dpr);
  image.fill(QApplication::palette().color(QPalette::Window));
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

int RunQtTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Scale 1 unless a run asks for another (the screenshots also run at scale 2).
  const char* scale = std::getenv("VISTREL_TEST_SCALE");
  setenv("QT_SCALE_FACTOR", scale && *scale ? scale : "1", 1);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  MessageLoop::SetMainThread();
  // Kept to the end of the process: the widgets of the tests die before it.
  static QApplication* app = new QApplication(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // A message or question that no test waits for (WhenModalShown) is a fault: it
  // fails the running test with its text and stays closed, instead of holding the
  // test in its modal loop until the time-out.
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetAwaitedModals);
  SetModalMessageHook([](const std::string& text) {
    if (!awaiting.empty()) return true;
    ADD_FAILURE() << "A modal message opened that the test did not wait for: " << text;
    return false;
  });
  const int result = RUN_ALL_TESTS();
  (void)app;
  return result;
}

void WhenModalShown(std::function<void(QWidget*)> action) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  awaiting.insert(timer);
  QObject::connect(timer, &QTimer::timeout, [timer, action = std::move(action)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || !timer->isActive()) return;
    timer->stop();
    timer->deleteLater();  // the lambda (and action) live until the loop deletes it
    awaiting.erase(timer);
    action(modal);
  });
  timer->start();
}

std::string ScreenshotDir() {
  const char* build = std::getenv("VISTREL_TEST_BINARY_DIR");
  std::string dir = std::string(build && *build ? build : ".") + "/screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

void SaveScreenshot(const QImage& image, const std::string& name) {
  const qreal dpr = image.devicePixelRatio();
  const std::string path =
      ScreenshotDir() + "/" + name + (dpr == 1 ? "" : "@" + std::to_string(qRound(dpr)) + "x") + ".png";
  ASSERT_TRUE(image.save(QString::fromStdString(path))) << path;
  EXPECT_GT(std::filesystem::file_size(path), 0u);
}

}  // namespace vistrel::testing
