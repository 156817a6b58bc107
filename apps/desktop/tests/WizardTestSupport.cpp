/*
 * Lets a test without a running main loop wait for Qt and core events, and makes and saves
 * pictures. WaitQt alternates short turns of a Qt loop with ProcessMessages until its condition
 * holds. The picture helpers work in memory, and only SaveScreenshot writes a file.
 */
#include "apps/desktop/tests/WizardTestSupport.h"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QLayout>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <chrono>

#include "ui/QtMessageBridge.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel::testing {

bool WaitQt(const std::function<bool()>& until, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!until()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps in Qt's loop until an event comes or the next look is due.
    QEventLoop loop;
    // Ends each turn after 5 ms; without it exec would not return.
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
    ProcessMessages();
  }
  return true;
}

std::string JpegBytes(int width, int height, QColor color) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QPainter p(&image);
  p.setBrush(Qt::white);
  p.drawEllipse(width / 4, height / 4, width / 2, height / 2);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPG", 90);
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool SaveScreenshot(QWidget& window, const std::string& name) {
  const QImage image = RenderAtScale(window);
  bool drawn = false;
  // Compares every third pixel with the corner; a blank picture stops the save below, so no file
  // is written for it.
  for (int y = 0; y < image.height() && !drawn; y += 3)
    for (int x = 0; x < image.width() && !drawn; x += 3) drawn = image.pixel(x, y) != image.pixel(0, 0);
  const qreal dpr = image.devicePixelRatio();
  const std::string path =
      ScreenshotDir() + "/" + name + (dpr == 1 ? "" : "@" + std::to_string(qRound(dpr)) + "x") + ".png";
  return drawn && image.save(QString::fromStdString(path));
}

}  // namespace vistrel::testing
