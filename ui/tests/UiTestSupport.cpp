#include "ui/tests/UiTestSupport.h"

#include <QApplication>
#include <QPainter>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

namespace vistrel::testing {

QImage Render(QWidget& widget, QColor background) {
  QImage image(widget.size(), QImage::Format_RGB32);
  image.setDevicePixelRatio(1);
  image.fill(background);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

TColor PixelAt(const QImage& image, int x, int y) { return FromQColor(image.pixelColor(x, y)); }

void WhenModalShown(std::function<void(QWidget*)> action) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, action = std::move(action)] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || !timer->isActive()) return;
    timer->stop();
    timer->deleteLater();  // the lambda (and action) live until the loop deletes it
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

}  // namespace vistrel::testing
