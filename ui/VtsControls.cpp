/*
 * Draws a gradient button and runs its clicks, and adds a paint box and a tree view. Setters store
 * a property and ask for a repaint; painting then reads the stored fields and draws frame, face,
 * image and caption in that order. Mouse events move the button between its states, and a release
 * inside it runs the linked action or, without one, the click handler. An action link pushes each
 * change of its action into the button through the same setters. The grey image for the disabled
 * look is cached, and dropped when the image or its transparent colour is set anew.
 */
#include "ui/VtsControls.h"

#include <QAction>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "core/platform/PlatformLog.h"
#include "ui/WindowFree.h"

namespace vistrel {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Each channel times 0.6, truncated (exactly: times 6, divided by 10).
TColor Dim(TColor c) {
  const TColor rgb = ColorToRGB(c);
  return RGB(GetRValue(rgb) * 6 / 10, GetGValue(rgb) * 6 / 10, GetBValue(rgb) * 6 / 10);
}

}  // namespace

TColor DisabledCaptionColor(TColor font, const std::vector<TColor>& behind) {
  // A disabled caption is dimmed to 60 %; a font so dark that dimming leaves it
  // nearly as it was (black, dark grey) would look enabled, so it takes the palette's
  // disabled text instead.
  const TColor rgb = ColorToRGB(font);
  const TColor dim = Dim(font);
  // The largest drop in a channel decides: a font whose brightest channel is 117 or less loses at
  // most 47 and takes the palette's colour, while 118 drops to 70, loses 48 and stays dimmed.
  const int change =
      std::max({GetRValue(rgb) - GetRValue(dim), GetGValue(rgb) - GetGValue(dim), GetBValue(rgb) - GetBValue(dim)});
  const TColor base = change < 48 ? ColorToRGB(clGrayText) : dim;
  // Greyed that far, a caption on a light face could hardly be read (the palette's
  // disabled text on the bar buttons' face is about 1.2 : 1); it keeps less contrast
  // than an enabled caption but stays legible.
  const auto weakest = [&](TColor c) {
    // 21 is the highest contrast there is (black on white), so the minimum starts there and each
    // background can only lower it.
    double ratio = 21.0;
    for (TColor b : behind) ratio = std::min(ratio, ContrastRatio(c, b));
    return ratio;
  };
  if (behind.empty() || weakest(base) >= kDisabledCaptionContrast) return base;
  // The target is the one whose worst contrast over all the rows is better; a tie goes to black.
  const TColor towards = weakest(clBlack) >= weakest(clWhite) ? clBlack : clWhite;
  constexpr int kSteps = 64;
  TColor c = base;
  // Stops at the first step that is legible. Each step mixes from the base, not from the previous
  // colour, so rounding doesn't add up; step 64 is the target itself, so the loop ends in plain
  // black or white if no earlier mix suffices.
  for (int step = 1; step <= kSteps && weakest(c) < kDisabledCaptionContrast; ++step) {
    const auto mix = [&](int from, int to) { return from + MulDiv(step, to - from, kSteps); };
    c = RGB(mix(GetRValue(base), GetRValue(towards)), mix(GetGValue(base), GetGValue(towards)),
            mix(GetBValue(base), GetBValue(towards)));
  }
  return c;
}

namespace {

// Round((r + g + b) / 3 * 0.6) = Round((r + g + b) / 5); a fifth never ends in a half.
int GreyOf(int r, int g, int b) { return (r + g + b + 2) / 5; }

TColor PixelColor(const QImage& image, int x, int y) { return FromQColor(image.pixelColor(x, y)); }

// Tells whether the value changed, so that setters can skip the repaint when it didn't.
template <class T>
bool Store(T& field, const T& value) {
  if (field == value) return false;
  field = value;
  return true;
}

}  // namespace

// ---- Action link --------------------------------------------------------------------

TVTSButtonActionLink::TVTSButtonActionLink(TVTSButton* client, QAction* action) : client_(client), action_(action) {
  // The button is the connection's context, so Qt drops the connection when the button dies; the
  // handle is kept for the case where the link goes first.
  changed_ = QObject::connect(action, &QAction::changed, client, [this] { Update(); });
  Update();
}

// The connected lambda holds a bare pointer to this link, and the button lives on when SetAction
// replaces the link, so the connection must end here.
TVTSButtonActionLink::~TVTSButtonActionLink() { QObject::disconnect(changed_); }

void TVTSButtonActionLink::Update() {
  // The pointer clears itself when the action is deleted; the button then keeps the last state it
  // took.
  if (!action_) return;
  client_->SetCaption(action_->text().toStdString());
  client_->SetHint(action_->toolTip().toStdString());
  client_->SetEnabled(action_->isEnabled());
  // Showing a widget without a parent would open it as a window of its own.
  if (client_->parentWidget()) client_->setVisible(action_->isVisible());
}

void TVTSButtonActionLink::Execute() {
  if (action_) action_->trigger();
}

// ---- Button -------------------------------------------------------------------------

TVTSButton::TVTSButton(QWidget* parent) : QWidget(parent) {
  resize(80, 18);
  setFocusPolicy(Qt::NoFocus);  // a graphic control: no window, no focus
  setAttribute(Qt::WA_Hover, false);
}

TVTSButton::~TVTSButton() = default;

#define VTS_SETTER(Name, Type, field)  \
  void TVTSButton::Set##Name(Type v) { \
    if (Store(field, v)) update();     \
  }
VTS_SETTER(AlwaysShowBorder, bool, alwaysShowBorder_)
VTS_SETTER(BorderColor, TColor, borderColor_)
VTS_SETTER(FontHighColor, TColor, fontHighColor_)
VTS_SETTER(GradEndColor, TColor, gradEndColor_)
VTS_SETTER(GradStartColor, TColor, gradStartColor_)
VTS_SETTER(GradSoft, bool, gradSoft_)
VTS_SETTER(HiddenFrame, bool, hiddenFrame_)
VTS_SETTER(ImageAlign, TVtsButtonImageAlign, imageAlign_)
VTS_SETTER(FontColor, TColor, fontColor_)
VTS_SETTER(TextAlign, TAlignment, textAlign_)
VTS_SETTER(TopImageMargin, int, topImageMargin_)
VTS_SETTER(TextImageSpace, int, textImageSpace_)
VTS_SETTER(LeftMargin, int, leftMargin_)
VTS_SETTER(Transparent, bool, transparent_)
#undef VTS_SETTER

void TVTSButton::SetCaption(const std::string& v) {
  if (!Store(caption_, v)) return;
  updateGeometry();  // the size hint follows the caption
  update();
}

void TVTSButton::SetFont(const QFont& v) {
  if (!Store(font_, v)) return;
  updateGeometry();
  update();
}

void TVTSButton::SetImageTransparentColor(TColor v) {
  if (!Store(imageTransparentColor_, v)) return;
  greyImage_ = QImage();  // its transparent colour follows this one
  update();
}

void TVTSButton::SetImage(const QImage& v) {
  // Unlike the other setters this one doesn't compare, so setting an equal image still discards
  // the grey copy and repaints.
  image_ = v;
  greyImage_ = QImage();
  updateGeometry();
  update();
}

void TVTSButton::SetEnabled(bool on) {
  // Set before the widget's own call, which may send EnabledChange at once: changeEvent then finds
  // the state already matching and returns.
  state_ = on ? kNormal : kDisabled;
  QWidget::setEnabled(on);
  update();
}

void TVTSButton::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::EnabledChange) return;
  const bool on = isEnabled();
  // Also keeps a hot button hot, since any state but kDisabled counts as enabled here.
  if (on == (state_ != kDisabled)) return;
  state_ = on ? kNormal : kDisabled;
  update();
}

void TVTSButton::SetOnClick(TNotifyEvent handler) {
  onClick_ = std::move(handler);
  // Gaining or losing the handler can switch the disabled look, so the button is drawn again.
  update();
}

QAction* TVTSButton::Action() const { return link_ ? link_->Action() : nullptr; }

void TVTSButton::SetAction(QAction* action) {
  // The old link goes first, so its action can no longer write to the button while the new link
  // takes over caption, hint and state. Unlinking leaves the values last taken.
  link_.reset();
  if (action) link_ = std::make_unique<TVTSButtonActionLink>(this, action);
  update();
}

void TVTSButton::SetHint(const std::string& text) { setToolTip(Q(text)); }

void TVTSButton::Click() {
  // The handler may let messages run, and what runs there may free this window.
  TWindowHandlerGuard guard(this);
  QPointer<TVTSButton> self(this);
  // A linked action wins: while there is a link, OnClick isn't run even if one is set.
  if (link_)
    link_->Execute();
  else if (onClick_)
    onClick_();
  if (self) emit clicked();
}

// For example, a 40 pixel caption in a 15 pixel high font, with no image or margin, gives 1 + 2 +
// 40 + 1 + 2 + 1 + 8 = 55 by 15 + 2 + 6 = 23. Images count in logical pixels, so a 2x icon takes
// the room it is drawn in.
QSize TVTSButton::sizeHint() const {
  const QFontMetrics fm(font_);
  const int imageWidth = image_.isNull() ? 0 : LogicalSize(image_).width();
  const int imageHeight = image_.isNull() ? 0 : LogicalSize(image_).height() + topImageMargin_;
  const int text = caption_.empty() ? 0 : fm.horizontalAdvance(Q(caption_));
  // The painting leaves 1 + leftMargin + 2 on the left and 2 + 1 on the right; a
  // pressed button moves its contents one pixel; the rest is air around the caption.
  const int w = 1 + leftMargin_ + 2 + imageWidth + (imageWidth && text ? textImageSpace_ : 0) + text + 1 + 2 + 1 + 8;
  const int h = std::max(fm.height(), imageHeight) + 2 + 6;
  return QSize(w, h);
}

void TVTSButton::CreateDisabledImage() {
  // This format has no alpha, so pixels of the copy can be left out only by the colour key that
  // DisabledTransparentKey gives.
  greyImage_ = QImage(image_.size(), QImage::Format_RGB32);
  greyImage_.setDevicePixelRatio(image_.devicePixelRatio());  // a 2x icon greys as one
  for (int y = 0; y < image_.height(); ++y)
    for (int x = 0; x < image_.width(); ++x) {
      const QColor c = image_.pixelColor(x, y);
      const int g = GreyOf(c.red(), c.green(), c.blue());
      greyImage_.setPixelColor(x, y, QColor(g, g, g));
    }
}

const QImage& TVTSButton::DisabledImage() {
  if (greyImage_.isNull() && !image_.isNull()) CreateDisabledImage();
  return greyImage_;
}

TColor TVTSButton::ImageTransparentKey() const {
  if (imageTransparentColor_ != clNone) return imageTransparentColor_;
  if (image_.isNull()) return clNone;
  return PixelColor(image_, 0, image_.height() - 1);  // the automatic colour: bottom-left
}

TColor TVTSButton::DisabledTransparentKey() const {
  if (imageTransparentColor_ != clNone) {
    // The key goes through the same greying as the pixels, or it would no longer match them: (255,
    // 0, 255) becomes 512 / 5 = 102 in each channel.
    const TColor c = ColorToRGB(imageTransparentColor_);
    const int g = GreyOf(GetRValue(c), GetGValue(c), GetBValue(c));
    return RGB(g, g, g);
  }
  // Reads the cached copy without building it, so DisabledImage must have run before.
  if (greyImage_.isNull()) return clNone;
  return PixelColor(greyImage_, 0, greyImage_.height() - 1);
}

void TVTSButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  Paint(p);
}

void TVTSButton::Paint(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing, false);
  const int W = width(), H = height();
  const QColor border = ToQColor(borderColor_);
  const QColor corner = ToQColor(Dim(borderColor_));
  const bool enabled = state_ != kDisabled;
  const bool looksDisabled = LooksDisabled();
  // What each row shows behind the caption: a face row, or what shows through.
  const QWidget* under = parentWidget() ? parentWidget() : this;
  // Starts as the background of the parent; the face rows painted below overwrite their entries,
  // and the disabled caption is later matched against the rows it covers.
  std::vector<TColor> rowColour(static_cast<size_t>(std::max(0, H)),
                                FromQColor(under->palette().color(under->backgroundRole())));
  const auto faceRow = [&](int y, const QColor& c) {
    if (y >= 0 && y < H) rowColour[static_cast<size_t>(y)] = FromQColor(c);
  };

  // Without alwaysShowBorder_, a button at rest is flat: just its image and caption over the
  // parent.
  if ((enabled && (state_ == kHot || pressed_)) || alwaysShowBorder_) {
    if (!hiddenFrame_) {
      // The outline cuts each corner by two pixels, and the four short strokes after it fill the
      // corners in the dimmed colour, which makes them look rounded.
      GdiPolyline(p,
                  {QPoint(2, 0), QPoint(W - 3, 0), QPoint(W - 1, 2), QPoint(W - 1, H - 3), QPoint(W - 3, H - 1),
                   QPoint(2, H - 1), QPoint(0, H - 3), QPoint(0, 2), QPoint(2, 0)},
                  border);
      GdiPolyline(p, {QPoint(0, 1), QPoint(0, 0), QPoint(2, 0)}, corner);
      GdiPolyline(p, {QPoint(W - 2, 0), QPoint(W - 1, 0), QPoint(W - 1, 2)}, corner);
      GdiPolyline(p, {QPoint(1, H - 1), QPoint(0, H - 1), QPoint(0, H - 3)}, corner);
      GdiPolyline(p, {QPoint(W - 2, H - 1), QPoint(W - 1, H - 1), QPoint(W - 1, H - 3)}, corner);
    }
    if (!transparent_) {
      // Face (1, 1, W - 1, H - 1): rows from the top and their mirrors from the bottom.
      const int faceTop = 1, faceBottom = H - 1, faceLeft = 1, faceRight = W - 1;
      const int h = faceBottom - faceTop;
      const int half = h / 2;
      const TColor s = ColorToRGB(gradStartColor_), e = ColorToRGB(gradEndColor_);
      // With H = 18, h is 16 and half is 8: the plain gradient paints 8 rows from each edge at
      // steps 0 to 7 of 8, the soft one 4 rows from each edge at steps 2 to 5.
      const int count = gradSoft_ ? half / 2 : half;
      const int offset = gradSoft_ ? half / 4 : 0;
      for (int i = 0; i < count; ++i) {
        const QColor c(GetRValue(s) + MulDiv(offset + i, GetRValue(e) - GetRValue(s), half),
                       GetGValue(s) + MulDiv(offset + i, GetGValue(e) - GetGValue(s), half),
                       GetBValue(s) + MulDiv(offset + i, GetBValue(e) - GetBValue(s), half));
        // The outermost rows are a pixel shorter at both ends, to keep clear of the cut corners.
        const int l = i == 0 ? faceLeft + 1 : faceLeft;
        const int r = i == 0 ? faceRight - 1 : faceRight;
        GdiLine(p, l, faceTop + i, r, faceTop + i, c);
        GdiLine(p, l, faceBottom - i - 1, r, faceBottom - i - 1, c);
        faceRow(faceTop + i, c);
        faceRow(faceBottom - i - 1, c);
      }
      // An odd height leaves one middle row without a mirror; it takes the end colour. With H =
      // 19, h is 17 and half is 8, so this is row 9.
      if (h % 2 == 1) {
        GdiLine(p, faceLeft, half + 1, faceRight, half + 1, ToQColor(e));
        faceRow(half + 1, ToQColor(e));
      }
    }
  }

  QColor textColor = ToQColor(fontColor_);
  if (enabled && state_ == kHot) textColor = ToQColor(fontHighColor_);

  const int off = pressed_ ? 1 : 0;
  const int left = 1 + leftMargin_ + 2, right = W - 1 - 2, top = 1;
  const int imageWidth = image_.isNull() ? 0 : LogicalSize(image_).width();
  int textLeft = left, textRight = right, imageX = left;
  // With W = 80, no left margin, a 16 pixel image and a space of 4, the contents span 3 to 77: an
  // image on the left sits at 3 with text from 23, one on the right sits at 61 with text up to 57.
  if (imageAlign_ == cbiaLeft) {
    textLeft = left + textImageSpace_ + imageWidth;
  } else {
    textRight = right - textImageSpace_ - imageWidth;
    imageX = textRight + textImageSpace_;
  }
  if (!image_.isNull()) {
    if (looksDisabled) {
      const QImage& grey = DisabledImage();  // built before its transparent colour is read
      DrawTransparent(p, imageX + off, top + topImageMargin_ + off, grey, DisabledTransparentKey());
    } else {
      DrawTransparent(p, imageX + off, top + topImageMargin_ + off, image_, ImageTransparentKey());
    }
  }
  if (!caption_.empty()) {
    const QString text = Q(caption_);
    const QFontMetrics fm(font_);
    const int tw = fm.horizontalAdvance(text);
    int x = textLeft;
    if (textAlign_ == taRightJustify) x = textRight - tw;
    if (textAlign_ == taCenter) x = textLeft + (textRight - textLeft - tw) / 2;
    const int y = (H - fm.height()) / 2;
    if (looksDisabled) {
      std::vector<TColor> behind;
      // Takes just the rows the caption covers, shifted when pressed and clipped to the button, so
      // that other rows of the gradient don't sway its colour.
      for (int row = std::max(0, y + off); row < std::min(H, y + off + fm.height()); ++row)
        behind.push_back(rowColour[static_cast<size_t>(row)]);
      textColor = ToQColor(DisabledCaptionColor(fontColor_, behind));
    }
    p.setFont(font_);
    p.setPen(textColor);
    // Qt places text by its baseline, hence the ascent added to the top.
    p.drawText(QPoint(x + off, y + off + fm.ascent()), text);
  }
}

void TVTSButton::enterEvent(QEnterEvent*) {
  // A button stays cold while some widget has grabbed the mouse, and when a click would have
  // nothing to run.
  if (state_ == kHot || LooksDisabled() || QWidget::mouseGrabber()) return;
  state_ = kHot;
  repaint();
}

void TVTSButton::leaveEvent(QEvent*) {
  // Only a hot button goes back to normal, so the pointer leaving can't turn a disabled one
  // enabled.
  if (state_ != kHot || !Enabled()) return;
  state_ = kNormal;
  update();
}

void TVTSButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !Enabled() || pressed_) return;
  pressed_ = true;
  update();
}

void TVTSButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !pressed_) return;
  // Qt sends the release to the widget that was pressed, wherever the pointer is by then; letting
  // go outside cancels the click but still lifts the button.
  const bool inside = rect().contains(e->position().toPoint());
  // Copied before the click, because the button may be gone by the time the name is needed.
  const std::string name = objectName().isEmpty() ? std::string("TVTSButton") : objectName().toStdString();
  QPointer<TVTSButton> self(this);  // a click may close the window that owns the button
  if (inside) RunLoggingErrors(name + ".OnClick", [this] { Click(); });
  if (!self) return;
  // Cleared after the handler, so the button stays drawn pressed while its click runs.
  pressed_ = false;
  update();
}

// ---- Paint box ----------------------------------------------------------------------

TVTSPaintBox::TVTSPaintBox(QWidget* parent) : QWidget(parent) { resize(105, 105); }

void TVTSPaintBox::SetColor(TColor c) {
  if (Store(color_, c)) update();
}

void TVTSPaintBox::SetFont(const QFont& f) {
  if (Store(font_, f)) update();
}

void TVTSPaintBox::SetOnPaint(std::function<void(TVTSPaintBox&, QPainter&)> handler) {
  onPaint_ = std::move(handler);
  update();
}

void TVTSPaintBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font_);
  p.setBrush(ToQColor(color_));
  TWindowHandlerGuard guard(this);
  // The painter lives for this call only, so a handler must not keep it. The box fills nothing
  // itself: the brush is merely selected, and the handler does the drawing.
  if (onPaint_) RunLoggingErrors(objectName().toStdString() + ".OnPaint", [&] { onPaint_(*this, p); });
}

// ---- Tree view ----------------------------------------------------------------------

TVTSTreeView::TVTSTreeView(QWidget* parent) : QTreeWidget(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

// Leaves alwaysShowBorder_ alone, so by default these colours appear only while the button is hot
// or pressed.
void SetProgramButtonLook(TVTSButton& button) {
  button.SetGradStartColor(RGB(255, 255, 255));
  button.SetGradEndColor(RGB(150, 180, 225));
  button.SetFontHighColor(RGB(0, 0, 128));
  button.SetBorderColor(RGB(60, 90, 150));
}

}  // namespace vistrel
