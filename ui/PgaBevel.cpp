#include "ui/PgaBevel.h"

#include <QPainter>

namespace vistrel {

namespace {

// Left and top edges in the first colour, right and bottom edges in the second.
void BevelRect(QPainter& p, int left, int top, int right, int bottom, const QColor& c1, const QColor& c2) {
  GdiPolyline(p, {QPoint(left, bottom), QPoint(left, top), QPoint(right, top)}, c1);
  GdiPolyline(p, {QPoint(right, top), QPoint(right, bottom), QPoint(left, bottom)}, c2);
}

}  // namespace

TPgaBevel::TPgaBevel(QWidget* parent) : QWidget(parent) { resize(50, 50); }

void TPgaBevel::SetColor1(TColor c) {
  if (color1_ != c) color1_ = c, update();
}
void TPgaBevel::SetColor2(TColor c) {
  if (color2_ != c) color2_ = c, update();
}
void TPgaBevel::SetShape(TBevelShape s) {
  if (shape_ != s) shape_ = s, update();
}
void TPgaBevel::SetStyle(TBevelStyle s) { style_ = s; }

void TPgaBevel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  const int W = width(), H = height();
  const QColor c1 = ToQColor(color1_), c2 = ToQColor(color2_);
  switch (shape_) {
    case bsBox:
      BevelRect(p, 0, 0, W - 1, H - 1, c1, c2);
      break;
    case bsFrame:
      // Drawn with local colours, so the properties stay as they are.
      BevelRect(p, 1, 1, W - 1, H - 1, c2, c2);
      BevelRect(p, 0, 0, W - 2, H - 2, c1, c1);
      break;
    case bsTopLine:
      GdiLine(p, 0, 0, W, 0, c1);
      GdiLine(p, 0, 1, W, 1, c2);
      break;
    case bsBottomLine:
      GdiLine(p, 0, H - 2, W, H - 2, c1);
      GdiLine(p, 0, H - 1, W, H - 1, c2);
      break;
    case bsLeftLine:
      GdiLine(p, 0, 0, 0, H, c1);
      GdiLine(p, 1, 0, 1, H, c2);
      break;
    case bsRightLine:
      GdiLine(p, W - 2, 0, W - 2, H, c1);
      GdiLine(p, W - 1, 0, W - 1, H, c2);
      break;
    case bsSpacer:
      break;  // only shown at design time, which we do not have
  }
}

}  // namespace vistrel
