/*
 * Keeps the fitted picture's rectangle, the crop rectangle and the scale between picture and
 * control. UpdateLayout derives the fit from the sizes and border set before it and carries the
 * crop rectangle along when the scale changes. In a drag, MouseMove finds the edges, MouseDown
 * holds them, further moves shift them and MouseUp puts the rectangle in order. Report passes
 * changes on and drops repeats.
 */
#include "ui/CropImageModel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "core/platform/Errors.h"

namespace vistrel {

namespace {

// Halves go to the even neighbour in the default rounding mode: 2.5 gives 2, 3.5 gives 4.
int RoundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }

TCropCursor CursorFor(int edges) {
  switch (edges) {
    case ceLeft:
    case ceRight:
      return TCropCursor::SizeWE;
    case ceTop:
    case ceBottom:
      return TCropCursor::SizeNS;
    case ceLeft | ceTop:
    case ceRight | ceBottom:
      return TCropCursor::SizeNWSE;
    case ceRight | ceTop:
    case ceLeft | ceBottom:
      return TCropCursor::SizeNESW;
    // No edge, or opposite edges both within reach on a narrow rectangle.
    default:
      return TCropCursor::Default;
  }
}

}  // namespace

void TCropImageModel::CheckBorderWidth(int width) {
  if (width < 3 || width > 10) throw Exception("Border width should have value between three and ten.");
}

void TCropImageModel::CheckToolWidth(int width) {
  if (width < 1 || width > 5 || width % 2 == 0)
    throw Exception("Crop tool width must have odd value between one and five.");
}

void TCropImageModel::SetPictureSize(int width, int height) {
  if (width <= 0 || height <= 0) width = height = 0;
  pictureWidth_ = width;
  pictureHeight_ = height;
}

void TCropImageModel::SetClientSize(int width, int height) {
  clientWidth_ = width;
  clientHeight_ = height;
}

void TCropImageModel::SetBorder(bool on, int borderWidth) {
  CheckBorderWidth(borderWidth);
  border_ = on;
  borderWidth_ = borderWidth;
}

bool TCropImageModel::UpdateLayout(bool report) {
  int cw = clientWidth_, ch = clientHeight_;
  if (border_) {
    cw -= 2 * borderWidth_;
    ch -= 2 * borderWidth_;
  }
  int fw = cw, fh = ch;  // no picture: the client size
  if (HasPicture()) {
    // 64 bits, so the products below do not overflow int.
    const int64_t w = pictureWidth_, h = pictureHeight_;
    fw = pictureWidth_;
    fh = pictureHeight_;
    // A picture that fits keeps its size; it is never enlarged. One of 400 by 100 in 100 by 20
    // first becomes 100 by 25, which is too high, and then 80 by 20.
    if (w > cw || h > ch) {
      if (w >= h) {  // wide: to the width first, then to the height if still too high
        fw = cw;
        fh = static_cast<int>(h * cw / w);
        if (fh > ch) {
          fh = ch;
          fw = static_cast<int>(w * ch / h);
        }
      } else {
        fh = ch;
        fw = static_cast<int>(w * ch / h);
        if (fw > cw) {
          fw = cw;
          fh = static_cast<int>(h * cw / w);
        }
      }
    }
  }
  const TIntRect fitted{0, 0, fw, fh};
  bool changed = false;
  if (!laidOut_ || fitted != pictureRect_) {
    laidOut_ = true;
    changed = true;
    pictureRect_ = fitted;
    const double oldScale = scale_;
    // The mean of both ratios, as whole pixels make them differ: 300 by 200 fitted to 100 by 66
    // gives 0.3333 and 0.33.
    scale_ =
        HasPicture() ? (static_cast<double>(fw) / pictureWidth_ + static_cast<double>(fh) / pictureHeight_) / 2 : 0;
    // The crop rectangle stays on the same part of the picture: from scale 0.5 to 1 its edges
    // double. With no picture before or after there is no ratio, and it stays as it is.
    if (oldScale != 0 && scale_ != 0) {
      const double k = scale_ / oldScale;
      clip_ = {RoundHalfEven(clip_.left * k), RoundHalfEven(clip_.top * k), RoundHalfEven(clip_.right * k),
               RoundHalfEven(clip_.bottom * k)};
    }
  }
  if (report) Report();
  return changed;
}

void TCropImageModel::Report() {
  if (reportedOnce_ && clip_ == reported_) return;
  reportedOnce_ = true;
  // Stored before the call, so a handler that triggers another report with the same rectangle does
  // not recurse.
  reported_ = clip_;
  if (OnClipChanged) OnClipChanged();
}

void TCropImageModel::ResetClipRect() {
  clip_ = pictureRect_;
  // Pulls right and bottom in by one: a picture rectangle of 100 by 50 gives edges 0, 0, 99, 49.
  Normalize();
}

void TCropImageModel::SetClipRect(const TIntRect& r) {
  clip_ = r;
  UpdateLayout();
}

TIntRect TCropImageModel::ClipRectInPicture() const {
  // Zero means no picture, and the divisions below need a scale.
  if (scale_ == 0) return {};
  return {RoundHalfEven(clip_.left / scale_), RoundHalfEven(clip_.top / scale_), RoundHalfEven(clip_.right / scale_),
          RoundHalfEven(clip_.bottom / scale_)};
}

void TCropImageModel::Normalize() {
  if (clip_.top > clip_.bottom) std::swap(clip_.top, clip_.bottom);
  if (clip_.left > clip_.right) std::swap(clip_.left, clip_.right);
  if (clip_.left < pictureRect_.left) clip_.left = pictureRect_.left;
  if (clip_.right > pictureRect_.right - 1) clip_.right = pictureRect_.right - 1;
  if (clip_.top < pictureRect_.top) clip_.top = pictureRect_.top;
  if (clip_.bottom > pictureRect_.bottom - 1) clip_.bottom = pictureRect_.bottom - 1;
}

TCropImageModel::TMouseResult TCropImageModel::MouseMove(int x, int y) {
  TMouseResult result;
  if (!dragging_ && toolVisible_) {
    edges_ = 0;
    // Three pixels to either side count: an edge at 20 is caught from 17 to 23. Two adjoining
    // edges together make a corner.
    if (std::abs(x - clip_.left) < 4) edges_ |= ceLeft;
    if (std::abs(x - clip_.right) < 4) edges_ |= ceRight;
    if (std::abs(y - clip_.top) < 4) edges_ |= ceTop;
    if (std::abs(y - clip_.bottom) < 4) edges_ |= ceBottom;
    result.cursor = CursorFor(edges_);
    return result;
  }
  // A drag, or any move while the tool is hidden (a drag without edges).
  const TIntRect before = clip_;
  const int edges = dragging_ ? dragEdges_ : 0;
  // Each edge is held to the picture but not to its opposite, so edges may cross during a drag;
  // MouseUp swaps them back.
  if (edges & ceLeft) clip_.left = std::max(x, pictureRect_.left);
  if (edges & ceRight) clip_.right = std::min(x, pictureRect_.right - 1);
  if (edges & ceTop) clip_.top = std::max(y, pictureRect_.top);
  if (edges & ceBottom) clip_.bottom = std::min(y, pictureRect_.bottom - 1);
  result.repaint = true;
  result.cursor = TCropCursor::Default;
  if (dragging_) result.cursor = CursorFor(dragEdges_);
  if (clip_ != before) Report();  // live feedback while dragging, never from painting
  return result;
}

void TCropImageModel::MouseDown() {
  // edges_ comes from the last move, so a press without an edge found there starts nothing.
  if (edges_ == 0 || scale_ <= 0) return;
  dragging_ = true;
  dragEdges_ = edges_;
}

void TCropImageModel::MouseUp() {
  dragging_ = false;
  edges_ = 0;
  dragEdges_ = 0;
  // In order before the layout, so the rectangle reported at the end is no longer reversed.
  Normalize();
  UpdateLayout();
}

}  // namespace vistrel
