#include "ui/tests/UiTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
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

QImage RenderAtScale(QWidget& widget) {
  widget.ensurePolished();
  if (widget.layout()) widget.layout()->activate();
  const qreal dpr = widget.devicePixelRatioF();
  QImage image((QSizeF(widget.size()) * dpr).toSize(), QImage::Format_RGB32);
  image.setDevicePixelRatio(dpr);
  image.fill(QApplication::palette().color(QPalette::Window));
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

void SaveScreenshot(const QImage& image, const std::string& name) {
  const qreal dpr = image.devicePixelRatio();
  const std::string path =
      ScreenshotDir() + "/" + name + (dpr == 1 ? "" : "@" + std::to_string(qRound(dpr)) + "x") + ".png";
  ASSERT_TRUE(image.save(QString::fromStdString(path))) << path;
  EXPECT_GT(std::filesystem::file_size(path), 0u);
}

}  // namespace vistrel::testing
