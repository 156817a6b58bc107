#pragma once
// The picture control with a crop frame: shows a picture scaled down to fit and
// lets the operator drag the edges of a crop rectangle over it. The logic lives in
// TCropImageModel; this is its Qt shell.
#include <QFont>
#include <QImage>
#include <QWidget>
#include <functional>
#include <string>

#include "ui/CropImageModel.h"
#include "ui/Gdi.h"

namespace vistrel {

class TPicture;

// A 24-bit picture of the core as a Qt image (a deep copy).
QImage PictureToImage(const TPicture& picture);

class TCropImage : public QWidget {
  Q_OBJECT

 public:
  explicit TCropImage(QWidget* parent = nullptr);

  const QImage& Picture() const { return picture_; }
  // Copies the picture (a null image or one without size: no picture).
  void SetPicture(const QImage& picture);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool on) { autoSize_ = on; }
  bool Border() const { return border_; }
  void SetBorder(bool on);
  int BorderWidth() const { return borderWidth_; }
  void SetBorderWidth(int width);  // 3 to 10
  TColor ToolColor() const { return toolColor_; }
  void SetToolColor(TColor c);
  int ToolWidth() const { return toolWidth_; }
  void SetToolWidth(int width);  // odd, 1 to 5
  bool ToolVisible() const { return model_.ToolVisible(); }
  void SetToolVisible(bool on);
  // The user's choice; a DrawText in force switches it off.
  bool NoFlicker() const { return noFlicker_; }
  void SetNoFlicker(bool on);
  bool EffectiveNoFlicker() const { return noFlicker_ && drawText_.empty(); }
  const std::string& DrawText() const { return drawText_; }
  void SetDrawText(const std::string& text);
  TColor DrawTextColor() const { return drawTextColor_; }
  void SetDrawTextColor(TColor c);
  TColor DrawTextBgdColor() const { return drawTextBgdColor_; }
  void SetDrawTextBgdColor(TColor c);
  bool DrawTextTransparent() const { return drawTextTransparent_; }
  void SetDrawTextTransparent(bool on);
  QFont& TextFont() { return textFont_; }
  TColor Color() const { return color_; }
  void SetColor(TColor c);
  double Scale() const { return model_.Scale(); }
  void SetOnClipChanged(std::function<void(TCropImage& sender)> handler);

  void ResetClipRect();
  void SetClipRect(const TIntRect& r);
  TIntRect ClipRect() const { return model_.ClipRect(); }
  TIntRect ClipRectInPicture() const { return model_.ClipRectInPicture(); }
  TIntRect PictureRect() const { return model_.PictureRect(); }
  const TCropImageModel& Model() const { return model_; }
  // The text bitmap (at the device pixels of the control's screen) and its transparent
  // colour. A text too large for the crop rectangle is set in a smaller size of the
  // font (not below 8 pixels) once the control is painted.
  const QImage& TextBitmap() const { return textBitmap_; }
  TColor TextTransparentColor() const { return textTransparent_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void Layout();
  void RebuildCache();

 public:
  // The shown picture's size in device pixels (the tests look at the scale).
  QSize CacheDeviceSize() const;

 private:
  void RebuildTextBitmap();
  void BuildTextBitmap();
  void ApplyCursor(TCropCursor cursor);

  TCropImageModel model_;
  QImage picture_;
  QImage cache_;
  bool autoSize_ = false;
  bool border_ = false;
  int borderWidth_ = 3;
  TColor toolColor_ = 0x0000FF;
  int toolWidth_ = 1;
  bool noFlicker_ = false;
  std::string drawText_;
  TColor drawTextColor_ = 0;
  TColor drawTextBgdColor_ = 0;
  bool drawTextTransparent_ = false;
  QFont textFont_;
  QImage textBitmap_;
  QSize textRoom_;  // logical room inside the crop rectangle the text was fitted to (empty: none yet)
  TColor textTransparent_ = clWhite;
  TColor color_ = clBtnFace;
  std::function<void(TCropImage&)> onClipChanged_;
};

}  // namespace vistrel
