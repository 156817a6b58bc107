/*
 * Paints a panel with bevels, a border, a plain or gradient fill and a caption. Setters store a
 * value and ask for a repaint only when it changed; Qt then calls paintEvent, which has Paint draw
 * everything into an off-screen image and copies that to the widget. Inside Paint the order
 * matters: frames first, then the fill, then the caption on top.
 */
#include "ui/Banner.h"

#include <QFontMetrics>
#include <QPainter>
#include <cmath>

namespace vistrel {

namespace {

// The length is passed along, so a zero byte inside the text does not cut it short.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Tells whether the field changed, so that setting an equal value causes no repaint.
template <class T>
bool Store(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
int RoundChannel(long double v) { return static_cast<int>(std::nearbyint(v)); }

}  // namespace

TBannerPanel::TBannerPanel(QWidget* parent) : QWidget(parent), buffer_(2, 2, QImage::Format_RGB32) {
  resize(185, 41);
  buffer_.fill(Qt::black);
}

#define BANNER_SETTER(Name, Type, field) \
  void TBannerPanel::Set##Name(Type v) { \
    if (Store(field, v)) update();       \
  }
BANNER_SETTER(GradType, TGradType, gradType_)
BANNER_SETTER(GradColor, TColor, gradColor_)
BANNER_SETTER(GradSoft, bool, gradSoft_)
BANNER_SETTER(GradInvert, bool, gradInvert_)
BANNER_SETTER(ScrewsType, TScrewsType, screwsType_)
BANNER_SETTER(Color, TColor, color_)
BANNER_SETTER(BevelOuter, TPanelBevel, bevelOuter_)
BANNER_SETTER(BevelInner, TPanelBevel, bevelInner_)
BANNER_SETTER(BevelWidth, int, bevelWidth_)
BANNER_SETTER(BorderWidth, int, borderWidth_)
BANNER_SETTER(Alignment, TAlignment, alignment_)
BANNER_SETTER(FontColor, TColor, fontColor_)
#undef BANNER_SETTER

void TBannerPanel::SetCaption(const std::string& v) {
  if (Store(caption_, v)) update();
}

void TBannerPanel::SetFont(const QFont& v) {
  if (Store(font_, v)) update();
}

void TBannerPanel::paintEvent(QPaintEvent*) {
  const QSize need = size();
  // Each dimension grows on its own and never shrinks: after 185x41, a size of 100x60 makes the
  // buffer 185x60.
  if (need.width() > buffer_.width() || need.height() > buffer_.height()) {
    buffer_ = QImage(std::max(need.width(), buffer_.width()), std::max(need.height(), buffer_.height()),
                     QImage::Format_RGB32);
  }
  {
    // The inner block ends this painter before the image is used as a source below.
    QPainter bp(&buffer_);
    Paint(bp);
  }
  QPainter p(this);
  // Only the widget's own size is copied, since a larger buffer can still hold pixels from an
  // earlier size.
  p.drawImage(QPoint(0, 0), buffer_, QRect(QPoint(0, 0), need));
}

void TBannerPanel::Paint(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing, false);
  const QColor highlight = ToQColor(clBtnHighlight), shadow = ToQColor(clBtnShadow);
  const QColor color = ToQColor(color_);
  QRect rect(0, 0, width(), height());
  // Sums the widths of the bevels actually drawn, without the border, for the gradient area below.
  // rect, by contrast, is narrowed by the border too.
  int bevels = 0;
  if (bevelOuter_ != bvNone) {
    const bool raised = bevelOuter_ == bvRaised;
    rect = Frame3D(p, rect, raised ? highlight : shadow, raised ? shadow : highlight, bevelWidth_);
    bevels += bevelWidth_;
  }
  rect = Frame3D(p, rect, color, color, borderWidth_);
  if (bevelInner_ != bvNone) {
    const bool raised = bevelInner_ == bvRaised;
    rect = Frame3D(p, rect, raised ? highlight : shadow, raised ? shadow : highlight, bevelWidth_);
    bevels += bevelWidth_;
  }

  if (gradType_ == gtNone) {
    p.fillRect(rect, color);
  } else {
    // The gradient area leaves out the two bevels but not the border.
    const int left = bevels, top = bevels;
    // With a width of 185 and two bevels of 1, bevels is 2 and w is 181. The max keeps a widget
    // smaller than its bevels from giving a negative size.
    const int w = std::max(0, width() - 2 * bevels), h = std::max(0, height() - 2 * bevels);
    // n is the number of colour steps from color_ to gradColor_. The double kinds draw two lines
    // per step, so they need half as many.
    long double n = gradType_ == gtHSingle ? w : gradType_ == gtVSingle ? h : gradType_ == gtHDouble ? w / 2 : h / 2;
    // More steps than lines make each step smaller, so the gradient stops short of the end colour:
    // for w 100, n is 160 and a channel going from 0 to 160 reaches only 99 on the last line.
    if (gradSoft_) n *= 1.6L;
    // Keeps the division below from dividing by zero when the area has no width or height.
    if (n < 1) n = 1;
    const TColor s = ColorToRGB(color_), e = ColorToRGB(gradColor_);
    long double cur[3] = {static_cast<long double>(GetRValue(s)), static_cast<long double>(GetGValue(s)),
                          static_cast<long double>(GetBValue(s))};
    const long double end[3] = {static_cast<long double>(GetRValue(e)), static_cast<long double>(GetGValue(e)),
                                static_cast<long double>(GetBValue(e))};
    long double step[3];
    for (int k = 0; k < 3; ++k) step[k] = std::fabs(end[k] - cur[k]) / n;
    auto current = [&] { return QColor(RoundChannel(cur[0]), RoundChannel(cur[1]), RoundChannel(cur[2])); };
    // Moves each channel one step towards its end value, whichever direction that is; a channel
    // that is already there stays. Fractions are kept in cur and rounded only for drawing.
    auto advance = [&] {
      for (int k = 0; k < 3; ++k) {
        if (cur[k] < end[k])
          cur[k] += step[k];
        else if (cur[k] > end[k])
          cur[k] -= step[k];
      }
    };
    auto vline = [&](int x, const QColor& c) { GdiLine(p, x, top, x, top + h, c); };
    auto hline = [&](int y, const QColor& c) { GdiLine(p, left, y, left + w, y, c); };
    switch (gradType_) {
      case gtHSingle:
        // advance runs after each line, so the first has exactly color_. Inverting mirrors the
        // positions and not the colours: color_ then starts at the right edge.
        for (int i = 0; i < w; ++i, advance()) vline(gradInvert_ ? left + w - i - 1 : left + i, current());
        break;
      case gtVSingle:
        for (int i = 0; i < h; ++i, advance()) hline(gradInvert_ ? top + h - i - 1 : top + i, current());
        break;
      case gtHDouble:
        // Lines go in pairs from both edges inwards. For w 10, i runs 0 to 5 and draws 0 and 9, 1
        // and 8, up to 4 and 5; the last pass draws 5 and 4 again in the end colour. Inverted, the
        // pairs start in the middle and move outwards.
        for (int i = 0; i <= w / 2; ++i, advance()) {
          const int d = gradInvert_ ? w / 2 - i : i;
          vline(left + d, current());
          vline(left + w - d - 1, current());
        }
        break;
      case gtVDouble:
        for (int i = 0; i <= h / 2; ++i, advance()) {
          const int d = gradInvert_ ? h / 2 - i : i;
          hline(top + d, current());
          hline(top + h - d - 1, current());
        }
        break;
      case gtNone:
        break;
    }
  }

  if (!caption_.empty()) {
    const QFontMetrics fm(font_);
    // Centres one line of text in the area inside the frames: a height of 37 and a font height of
    // 15 put it 11 below the top. AlignTop then keeps drawText from shifting it again.
    const int y = rect.top() + (rect.height() - fm.height()) / 2;
    int flags = Qt::TextSingleLine | Qt::TextExpandTabs | Qt::AlignTop;
    flags |= alignment_ == taLeftJustify    ? Qt::AlignLeft
             : alignment_ == taRightJustify ? Qt::AlignRight
                                            : Qt::AlignHCenter;
    p.setFont(font_);
    p.setPen(ToQColor(fontColor_));
    p.drawText(QRect(rect.left(), y, rect.width(), fm.height()), flags, Q(caption_));
  }
}

}  // namespace vistrel
