#pragma once
// The logic of the picture control with a crop frame, without a screen: fitting the
// picture into the control, the crop rectangle in control and picture coordinates,
// and dragging its edges with the mouse.
#include <functional>

namespace vistrel {

struct TIntRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const TIntRect&) const = default;
};

// Edge flags of the crop rectangle.
enum : int { ceLeft = 1, ceRight = 2, ceTop = 4, ceBottom = 8 };

// What the pointer shows over the control.
enum class TCropCursor { Default, SizeWE, SizeNS, SizeNWSE, SizeNESW };

class TCropImageModel {
 public:
  // Raised for a border width outside 3 to 10 and a tool width that is not odd or
  // outside 1 to 5 (the invalid-argument errors of the control).
  static void CheckBorderWidth(int width);
  static void CheckToolWidth(int width);

  // A picture without size counts as no picture (its scale would divide by zero).
  void SetPictureSize(int width, int height);
  bool HasPicture() const { return pictureWidth_ > 0 && pictureHeight_ > 0; }
  void SetClientSize(int width, int height);
  void SetBorder(bool on, int borderWidth);
  void SetToolVisible(bool on) { toolVisible_ = on; }
  bool ToolVisible() const { return toolVisible_; }

  // Fits the picture: true when the picture rectangle changed (the cached scaled
  // bitmap must be rebuilt). With report set, OnClipChanged runs when the crop
  // rectangle differs from the last one reported; painting passes false.
  bool UpdateLayout(bool report = true);
  TIntRect PictureRect() const { return pictureRect_; }
  TIntRect ClipRect() const { return clip_; }
  double Scale() const { return scale_; }

  void ResetClipRect();
  void SetClipRect(const TIntRect& r);
  // Each edge divided by the scale and rounded; empty without a picture.
  TIntRect ClipRectInPicture() const;
  // Swaps reversed edges and keeps the rectangle on the picture.
  void Normalize();

  // Mouse. The results say whether the control must repaint.
  struct TMouseResult {
    bool repaint = false;
    TCropCursor cursor = TCropCursor::Default;
  };
  TMouseResult MouseMove(int x, int y);
  // Left button: a drag of the edges under the pointer starts (only over a picture).
  void MouseDown();
  // Ends a drag, normalises and updates the layout (reporting a change).
  void MouseUp();
  bool Dragging() const { return dragging_; }
  int EdgesUnderMouse() const { return edges_; }

  std::function<void()> OnClipChanged;

 private:
  void Report();

  int pictureWidth_ = 0, pictureHeight_ = 0;
  int clientWidth_ = 100, clientHeight_ = 100;
  bool border_ = false;
  int borderWidth_ = 3;
  bool toolVisible_ = false;
  TIntRect pictureRect_;
  bool laidOut_ = false;
  TIntRect clip_;
  TIntRect reported_;
  bool reportedOnce_ = false;
  double scale_ = 0;
  int edges_ = 0;
  int dragEdges_ = 0;
  bool dragging_ = false;
};

}  // namespace vistrel
