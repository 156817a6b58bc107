/*
 * Passes Qt's size and mouse events to TCropImageModel and paints the rectangles it answers with.
 * Two bitmaps are kept between paints: cache_, the picture scaled to the model's picture
 * rectangle, and textBitmap_, the text with its transparent key colour. A setter runs Layout,
 * RebuildTextBitmap or a bare update(), depending on what its value affects. paintEvent rebuilds
 * either bitmap when the device pixel ratio has changed.
 */
#include "ui/CropImage.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstring>

#include "core/media/Picture.h"
#include "core/platform/PlatformLog.h"

namespace vistrel {

QImage PictureToImage(const TPicture& picture) {
  if (picture.Width() <= 0 || picture.Height() <= 0) return QImage();
  // BGR888 stores blue, green, red in that byte order, so rows are copied without swapping
  // channels.
  QImage image(picture.Width(), picture.Height(), QImage::Format_BGR888);
  for (int y = 0; y < picture.Height(); ++y)
    std::memcpy(image.scanLine(y), picture.ScanLine(y), static_cast<size_t>(picture.RowBytes()));
  return image;
}

TCropImage::TCropImage(QWidget* parent) : QWidget(parent), textFont_(QStringLiteral("Arial"), 48) {
  setMinimumSize(50, 50);
  resize(100, 100);
  // Without tracking, Qt sends moves only while a button is held. The model learns from moves
  // which edge is under the pointer, so no drag could start.
  setMouseTracking(true);
  textFont_.setStyleStrategy(QFont::NoAntialias);  // the text bitmap is copied with a transparent colour
  model_.OnClipChanged = [this] {
    if (onClipChanged_)
      RunLoggingErrors(objectName().toStdString() + ".OnClipChanged", [this] { onClipChanged_(*this); });
  };
  model_.SetClientSize(width(), height());
  // This first layout already counts as reported, and no handler is set yet. A handler installed
  // later hears nothing until the crop rectangle differs from this one.
  Layout();
  RebuildTextBitmap();
}

void TCropImage::Layout() {
  model_.SetClientSize(width(), height());
  // The report runs inside UpdateLayout, before the cache is rebuilt: a handler sees the new
  // rectangles while cache_ is still the old bitmap.
  if (model_.UpdateLayout(true)) RebuildCache();
}

void TCropImage::RebuildCache() {
  const TIntRect r = model_.PictureRect();
  // Without a picture the model's rectangle is the client area, so its size alone does not tell. A
  // very flat picture can also be fitted to nothing: 1000 by 1 in a client of 100 by 100 gives
  // height 0.
  if (!model_.HasPicture() || r.Width() <= 0 || r.Height() <= 0) {
    cache_ = QImage();
    return;
  }
  // At device pixels: on a screen of scale 2 a picture built at the logical size
  // would be shown at half its resolution.
  const qreal dpr = devicePixelRatioF();
  cache_ =
      picture_.convertToFormat(QImage::Format_RGB32)
          .scaled(qRound(r.Width() * dpr), qRound(r.Height() * dpr), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  cache_.setDevicePixelRatio(dpr);
}

QSize TCropImage::CacheDeviceSize() const { return cache_.size(); }

void TCropImage::SetPicture(const QImage& picture) {
  // A deep copy, so later drawing into the caller's image does not show here.
  picture_ = picture.isNull() || picture.width() <= 0 || picture.height() <= 0 ? QImage() : picture.copy();
  if (autoSize_ && !picture_.isNull()) resize(picture_.size());
  model_.SetPictureSize(picture_.width(), picture_.height());
  Layout();
  // Layout rebuilds the cache only when the fitted rectangle changes. A new picture of the same
  // size leaves it equal, and the old pixels would stay on screen.
  RebuildCache();
  update();
}

void TCropImage::SetBorder(bool on) {
  if (border_ == on) return;
  border_ = on;
  model_.SetBorder(border_, borderWidth_);
  Layout();
  update();
}

void TCropImage::SetBorderWidth(int width) {
  // Checked before anything is stored: a width out of range throws and leaves the control as it
  // was.
  TCropImageModel::CheckBorderWidth(width);
  if (borderWidth_ == width) return;
  borderWidth_ = width;
  model_.SetBorder(border_, borderWidth_);
  Layout();
  update();
}

void TCropImage::SetToolColor(TColor c) {
  if (toolColor_ != c) toolColor_ = c, update();
}

void TCropImage::SetToolWidth(int width) {
  TCropImageModel::CheckToolWidth(width);
  if (toolWidth_ != width) toolWidth_ = width, update();
}

void TCropImage::SetToolVisible(bool on) {
  if (model_.ToolVisible() == on) return;
  model_.SetToolVisible(on);
  update();
}

void TCropImage::SetNoFlicker(bool on) {
  if (noFlicker_ != on) noFlicker_ = on, update();
}

void TCropImage::SetColor(TColor c) {
  if (color_ != c) color_ = c, update();
}

void TCropImage::SetDrawText(const std::string& text) {
  if (drawText_ == text) return;
  drawText_ = text;
  RebuildTextBitmap();
}

void TCropImage::SetDrawTextColor(TColor c) {
  if (drawTextColor_ == c) return;
  drawTextColor_ = c;
  RebuildTextBitmap();
}

void TCropImage::SetDrawTextBgdColor(TColor c) {
  if (drawTextBgdColor_ == c) return;
  drawTextBgdColor_ = c;
  RebuildTextBitmap();
}

void TCropImage::SetDrawTextTransparent(bool on) {
  if (drawTextTransparent_ == on) return;
  drawTextTransparent_ = on;
  RebuildTextBitmap();
}

namespace {

constexpr int kMinTextPixels = 8;

// The extent the text covers: its advance, or its ink where a glyph reaches past it.
QSize TextExtent(const QFont& font, const QString& text) {
  const QFontMetrics fm(font);
  // At least 1 by 1, so the bitmap has a size and FittedFont can divide by both values. right() is
  // the last column covered, hence the 1 added.
  return {std::max({1, fm.horizontalAdvance(text), fm.boundingRect(text).right() + 1}), std::max(1, fm.height())};
}

// The control's font, or a smaller size of it where the text would not fit into the
// room inside the crop rectangle: the label is read whole, never cut at the edge.
QFont FittedFont(const QFont& font, const QString& text, const QSize& room) {
  QFont fitted = font;
  if (room.isEmpty() || text.isEmpty()) return fitted;
  const auto fits = [&](const QFont& f) {
    const QSize extent = TextExtent(f, text);
    return extent.width() <= room.width() && extent.height() <= room.height();
  };
  if (fits(fitted)) return fitted;
  int pixels = QFontInfo(font).pixelSize();
  const QSize extent = TextExtent(font, text);
  // A first guess by proportion: 60 pixels with an extent of 300 by 72 in a room of 150 by 60
  // gives the least of 59, 30 and 50, so 30. Glyph widths do not scale exactly, so the loop then
  // goes down pixel by pixel until the text fits or 8 is reached.
  pixels = std::min({pixels - 1, pixels * room.width() / extent.width(), pixels * room.height() / extent.height()});
  for (fitted.setPixelSize(std::max(kMinTextPixels, pixels)); pixels > kMinTextPixels && !fits(fitted);)
    fitted.setPixelSize(--pixels);
  return fitted;
}

}  // namespace

void TCropImage::RebuildTextBitmap() {
  // Building is separate from update() because paintEvent also builds the bitmap, and an update
  // from there would only ask for one more paint.
  BuildTextBitmap();
  update();
}

void TCropImage::BuildTextBitmap() {
  const TColor textColor = ColorToRGB(drawTextColor_);
  // A transparent text uses its background as key, so the fill drops out. An opaque one needs a
  // key its background does not have: white on a background of 0, else black.
  TColor key = drawTextTransparent_ ? ColorToRGB(drawTextBgdColor_) : (drawTextBgdColor_ == 0 ? clWhite : clBlack);
  // The key must not be the text's own colour or the letters would vanish: with text and
  // background both 0 and transparency on, the key becomes 0x0000FF and the bitmap is filled with
  // that.
  if (key == textColor) key = 0x0000FF;
  textTransparent_ = key;
  const QString text = QString::fromUtf8(drawText_.c_str());
  const QFont font = FittedFont(textFont_, text, textRoom_);
  const QFontMetrics fm(font);
  const QSize size = TextExtent(font, text);
  // At the screen's device pixels, as the picture: drawn at 200 % the text is set in
  // the font at twice the pixels, not blown up from a bitmap of the logical size.
  const qreal dpr = devicePixelRatioF();
  textBitmap_ = QImage((QSizeF(size) * dpr).toSize(), QImage::Format_RGB32);
  textBitmap_.setDevicePixelRatio(dpr);
  textBitmap_.fill(ToQColor(drawTextTransparent_ ? key : drawTextBgdColor_));
  if (!text.isEmpty()) {
    QPainter p(&textBitmap_);
    p.setFont(font);
    p.setPen(ToQColor(textColor));
    // drawText takes the baseline, so the ascent puts the top of the line at row 0.
    p.drawText(QPoint(0, fm.ascent()), text);
  }
}

void TCropImage::SetOnClipChanged(std::function<void(TCropImage&)> handler) { onClipChanged_ = std::move(handler); }

void TCropImage::ResetClipRect() {
  model_.ResetClipRect();
  // The model's reset does not report by itself; this layout does.
  Layout();
  update();
}

void TCropImage::SetClipRect(const TIntRect& r) {
  // The model lays out again inside SetClipRect and would otherwise fit to an outdated client
  // size.
  model_.SetClientSize(width(), height());
  model_.SetClipRect(r);
  update();
}

void TCropImage::resizeEvent(QResizeEvent*) { Layout(); }

void TCropImage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, false);
  const int W = width(), H = height();
  const bool noFlicker = EffectiveNoFlicker();
  if (noFlicker && !model_.Dragging()) p.fillRect(rect(), ToQColor(color_));
  if (border_) {
    const QColor highlight = ToQColor(clBtnHighlight), shadow = ToQColor(clBtnShadow), face = ToQColor(clBtnFace);
    Frame3D(p, rect(), highlight, shadow, 1);
    // The second line lies on the border's innermost ring. With a width of 5 the lines are rings 0
    // and 4, and the loop fills rings 1 to 3; with noFlicker those keep the background colour.
    const int inner = borderWidth_ - 1;
    Frame3D(p, rect().adjusted(inner, inner, -inner, -inner), shadow, highlight, 1);
    if (!noFlicker)
      for (int i = 1; i <= borderWidth_ - 2; ++i) GdiFrameRect(p, i, i, W - i, H - i, face);
  }
  // Painting never reports the crop rectangle: a handler that repaints would loop.
  model_.SetClientSize(W, H);
  // The queued Layout normally finds the rectangle already fitted and so only reports. Qt drops
  // the call if the control is destroyed first.
  if (model_.UpdateLayout(false)) {
    RebuildCache();
    // A size change seen first here (a hidden control gets no resize event) is
    // reported once painting is over.
    QMetaObject::invokeMethod(
        this, [this] { Layout(); }, Qt::QueuedConnection);
  }
  const TIntRect pic = model_.PictureRect();
  if (!cache_.isNull() && cache_.devicePixelRatio() != devicePixelRatioF()) RebuildCache();  // moved to another screen
  if (!cache_.isNull()) p.drawImage(QPoint(pic.left, pic.top), cache_);

  const TIntRect clip = model_.ClipRect();
  if (model_.ToolVisible()) {
    const QColor tool = ToQColor(toolColor_);
    const int b = border_ ? borderWidth_ : 0;
    // An odd width centres the line on its edge: width 3 gives half 1 and covers y - 1 to y + 1.
    const int half = toolWidth_ / 2;
    const int xEnd = std::min(W - b, pic.Width()), yEnd = std::min(H - b, pic.Height());
    for (int y : {clip.top, clip.bottom}) p.fillRect(QRect(b, y - half, std::max(0, xEnd - b), toolWidth_), tool);
    for (int x : {clip.left, clip.right}) p.fillRect(QRect(x - half, b, toolWidth_, std::max(0, yEnd - b)), tool);
  }
  if (!drawText_.empty() && clip.Width() > 0 && clip.Height() > 0) {
    // The room inside the crop lines; the text is set anew when it changes or the
    // control moved to another screen.
    const QSize room(std::max(1, clip.Width() - 2 * toolWidth_), std::max(1, clip.Height() - 2 * toolWidth_));
    // The room is kept at 1 by 1 or more because FittedFont takes an empty room as no limit.
    // Dragging an edge changes the room, so the text is fitted again as the rectangle moves.
    if (room != textRoom_ || textBitmap_.devicePixelRatio() != devicePixelRatioF()) {
      textRoom_ = room;
      BuildTextBitmap();
    }
    p.save();
    // At the smallest font size the text may still exceed the room; the clip keeps it inside the
    // crop rectangle.
    p.setClipRect(QRect(clip.left, clip.top, clip.Width(), clip.Height()));
    DrawTransparent(p, clip.left + toolWidth_, clip.top + toolWidth_, textBitmap_, textTransparent_);
    p.restore();
  }
}

void TCropImage::ApplyCursor(TCropCursor cursor) {
  switch (cursor) {
    case TCropCursor::SizeWE:
      return setCursor(Qt::SizeHorCursor);
    case TCropCursor::SizeNS:
      return setCursor(Qt::SizeVerCursor);
    case TCropCursor::SizeNWSE:
      return setCursor(Qt::SizeFDiagCursor);
    case TCropCursor::SizeNESW:
      return setCursor(Qt::SizeBDiagCursor);
    case TCropCursor::Default:
      // Unset rather than set to an arrow, so the parent's cursor applies again.
      return unsetCursor();
  }
}

void TCropImage::mouseMoveEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  const auto result = model_.MouseMove(pos.x(), pos.y());
  ApplyCursor(result.cursor);
  if (!result.repaint) return;
  // repaint() draws before it returns, so the crop lines keep up with the pointer; update() lets
  // Qt merge several moves into one paint.
  if (EffectiveNoFlicker())
    repaint();
  else
    update();
}

void TCropImage::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) model_.MouseDown();
}

void TCropImage::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  model_.MouseUp();
  update();
  Layout();
}

}  // namespace vistrel
