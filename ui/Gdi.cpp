/*
 * Turns 32-bit colour values into Qt colours and paints lines, frames and bitmaps by whole-pixel
 * rules. Colours pass through ColorToRGB, which looks system colours up in the application palette
 * at each call. Frames are built from polylines, polylines from lines, and slanted lines from
 * single pixels placed by MulDiv. The bitmap functions first clear the transparent colour and then
 * scale, so the key colour never blends into its neighbours.
 */
#include "ui/Gdi.h"

#include <QApplication>
#include <QPalette>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vistrel {

TColor ColorToRGB(TColor c) {
  // A top byte of exactly 0x80 marks a system colour. Any other top byte is cut off, so clNone
  // would come out as white; SharpIcon tests for it beforehand.
  if ((c & 0xFF000000u) != 0x80000000u) return c & 0xFFFFFF;
  const QPalette pal = QApplication::palette();
  switch (c) {
    case clBtnFace:
      return FromQColor(pal.color(QPalette::Button));
    case clBtnShadow:
      return FromQColor(pal.color(QPalette::Dark));
    case clBtnHighlight:
      return FromQColor(pal.color(QPalette::Light));
    case clWindowText:
      return FromQColor(pal.color(QPalette::WindowText));
    case clGrayText:
      return FromQColor(pal.color(QPalette::Disabled, QPalette::WindowText));
    default:
      // System colours without a case of their own take the window background.
      return FromQColor(pal.color(QPalette::Window));
  }
}

QColor ToQColor(TColor c) {
  const TColor rgb = ColorToRGB(c);
  return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

TColor FromQColor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

namespace {

double RelativeLuminance(TColor c) {
  const TColor rgb = ColorToRGB(c);
  const auto linear = [](int channel) {
    const double v = channel / 255.0;
    // The sRGB curve is a straight line near black: channel 10 (0.039) is divided, channel 11
    // (0.043) goes through the power.
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(GetRValue(rgb)) + 0.7152 * linear(GetGValue(rgb)) + 0.0722 * linear(GetBValue(rgb));
}

}  // namespace

// The order of the arguments doesn't matter. Black and white give 1.05 / 0.05 = 21, two equal
// colours 1.
double ContrastRatio(TColor a, TColor b) {
  const double la = RelativeLuminance(a), lb = RelativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Multiplies in 64 bits, so the product can't overflow; only the final quotient must fit an int.
// The sign is set aside so that halves round away from zero: 7 * 1 / 2 gives (7 + 1) / 2 = 4, and
// -7 gives -4.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const int64_t product = static_cast<int64_t>(a) * b;
  const int64_t divisor = c;
  const bool negative = (product < 0) != (divisor < 0);
  const int64_t n = std::llabs(product);
  const int64_t d = std::llabs(divisor);
  const int64_t q = (n + d / 2) / d;
  return static_cast<int>(negative ? -q : q);
}

void GdiPixel(QPainter& p, int x, int y, const QColor& c) { p.fillRect(QRect(x, y, 1, 1), c); }

void GdiLine(QPainter& p, int x0, int y0, int x1, int y1, const QColor& c) {
  if (y0 == y1) {
    if (x0 == x1) return;
    // Running backwards, the start is still drawn and the end left out: from 5 to 2 fills 3, 4 and
    // 5.
    const int from = x0 < x1 ? x0 : x1 + 1;
    p.fillRect(QRect(from, y0, std::abs(x1 - x0), 1), c);
    return;
  }
  if (x0 == x1) {
    const int from = y0 < y1 ? y0 : y1 + 1;
    p.fillRect(QRect(x0, from, 1, std::abs(y1 - y0)), c);
    return;
  }
  // Steps along the longer axis; the other coordinate is rounded from the exact line.
  const int dx = x1 - x0, dy = y1 - y0;
  // Not zero here, as equal points returned above. From (0,0) to (4,2) takes 4 steps: (0,0),
  // (1,1), (2,1), (3,2).
  const int steps = std::max(std::abs(dx), std::abs(dy));
  for (int i = 0; i < steps; ++i) {
    const int x = x0 + MulDiv(i, dx, steps);
    const int y = y0 + MulDiv(i, dy, steps);
    GdiPixel(p, x, y, c);
  }
}

void GdiPolyline(QPainter& p, const std::vector<QPoint>& points, const QColor& c) {
  for (size_t i = 1; i < points.size(); ++i)
    GdiLine(p, points[i - 1].x(), points[i - 1].y(), points[i].x(), points[i].y(), c);
}

void GdiFrameRect(QPainter& p, int left, int top, int right, int bottom, const QColor& c) {
  // An empty or inverted rectangle draws nothing; fillRect would otherwise get sizes of zero or
  // less.
  if (right <= left || bottom <= top) return;
  p.fillRect(QRect(left, top, right - left, 1), c);
  p.fillRect(QRect(left, bottom - 1, right - left, 1), c);
  p.fillRect(QRect(left, top, 1, bottom - top), c);
  p.fillRect(QRect(right - 1, top, 1, bottom - top), c);
}

QRect Frame3D(QPainter& p, QRect rect, const QColor& topColor, const QColor& bottomColor, int width) {
  int l = rect.left(), t = rect.top(), r = rect.left() + rect.width() - 1, b = rect.top() + rect.height() - 1;
  // Stops early once the edges cross, so a width too large for the rectangle is harmless. A 10 x
  // 10 rectangle at 0 with width 2 leaves 2 to 7, that is 6 x 6.
  for (int i = 0; i < width && l <= r && t <= b; ++i) {
    // Top-left first, then bottom-right over it: the bottom-left corner goes to the
    // bottom colour, the top-right one too.
    GdiPolyline(p, {QPoint(l, b), QPoint(l, t), QPoint(r, t)}, topColor);
    // Ends at l - 1 because the end point is left out; the pixel at l is thus still painted.
    GdiPolyline(p, {QPoint(r, t), QPoint(r, b), QPoint(l - 1, b)}, bottomColor);
    ++l, ++t, --r, --b;
  }
  return QRect(QPoint(l, t), QPoint(r, b));
}

namespace {

// The image with the pixels of its transparent colour made fully transparent.
QImage Masked(const QImage& image, TColor transparentColor) {
  QImage masked = image.convertToFormat(QImage::Format_ARGB32);
  // Compared without alpha, so a pixel matches by colour alone.
  const QRgb key = ToQColor(transparentColor).rgb() & 0xFFFFFF;
  for (int row = 0; row < masked.height(); ++row) {
    auto* line = reinterpret_cast<QRgb*>(masked.scanLine(row));
    for (int col = 0; col < masked.width(); ++col)
      if ((line[col] & 0xFFFFFF) == key) line[col] = 0;
  }
  return masked;
}

}  // namespace

void DrawTransparent(QPainter& p, int x, int y, const QImage& image, TColor transparentColor) {
  if (image.isNull()) return;
  QImage masked = Masked(image, transparentColor);
  // The ratio of the surface painted on decides the size: a 16-px image of ratio 1 becomes 32 px
  // at 2. An image of ratio 2 with 32 px shrinks to 24 at 1.5, and then it is smoothed.
  const qreal deviceRatio = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  if (masked.devicePixelRatio() != deviceRatio) {
    const QSize device = (QSizeF(LogicalSize(image)) * deviceRatio).toSize();
    // Enlarged by whole pixels: the key colour's holes and the icon's edges stay exact.
    masked = masked.scaled(device, Qt::IgnoreAspectRatio,
                           device.width() >= masked.width() ? Qt::FastTransformation : Qt::SmoothTransformation);
    // Without this the enlarged picture would also take more logical room.
    masked.setDevicePixelRatio(deviceRatio);
  }
  p.drawImage(QPoint(x, y), masked);
}

QIcon SharpIcon(const QImage& image, TColor transparentColor) {
  QIcon icon;
  if (image.isNull()) return icon;
  QImage masked =
      transparentColor == clNone ? image.convertToFormat(QImage::Format_ARGB32) : Masked(image, transparentColor);
  // Reset so that the sizes below count plain pixels: 16 px gives 16, 32 and 48, each tagged with
  // its scale and so 16 logical pixels wide.
  masked.setDevicePixelRatio(1);
  for (int scale : {1, 2, 3}) {
    QPixmap pixmap =
        QPixmap::fromImage(masked.scaled(masked.size() * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    pixmap.setDevicePixelRatio(scale);
    icon.addPixmap(pixmap);
  }
  return icon;
}

QSize LogicalSize(const QImage& image) { return (QSizeF(image.size()) / image.devicePixelRatio()).toSize(); }

}  // namespace vistrel
