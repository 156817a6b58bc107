/*
 * Tiles the picture along the top edge and turns a left button release inside the control into
 * OnClick. While painting_ is set, a nested paintEvent returns at once and SetBannerPicture asks
 * for no further update.
 */
#include "ui/BannerImage.h"

#include <QMouseEvent>
#include <QPainter>

namespace vistrel {

TBannerImage::TBannerImage(QWidget* parent) : QWidget(parent) {}

void TBannerImage::SetBannerPicture(const QImage& picture) {
  picture_ = picture;
  if (autoSize_ && !picture_.isNull()) setFixedSize(picture_.deviceIndependentSize().toSize());
  // A picture covers what it is drawn over; without one the parent shows through.
  setAttribute(Qt::WA_OpaquePaintEvent, !picture_.isNull() && !picture_.hasAlphaChannel());
  if (!painting_) update();
}

void TBannerImage::SetSingleImage(bool on) {
  if (singleImage_ == on) return;
  singleImage_ = on;
  update();
}

void TBannerImage::paintEvent(QPaintEvent*) {
  if (painting_) return;
  painting_ = true;
  // The step is in logical pixels: 200 device pixels at ratio 2 give 100, so a control 250 wide
  // draws at 0, 100 and 200. A step of 0 would never end the loop.
  const int step = picture_.isNull() ? 0 : picture_.deviceIndependentSize().toSize().width();
  if (step > 0) {
    QPainter p(this);
    for (int x = 0; x < width(); x += step) {
      p.drawImage(QPoint(x, 0), picture_);
      if (singleImage_) break;
    }
  }
  painting_ = false;
}

void TBannerImage::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && OnClick) OnClick();
}

}  // namespace vistrel
