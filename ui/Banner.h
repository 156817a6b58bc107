/*
 * Holds the settings of a panel that draws itself, each read through a getter and changed through
 * a setter, with the bitmap it is painted through kept beside them. The six Q_PROPERTY entries
 * open part of them to Qt's property system by name; gradient type, bevels, widths, alignment and
 * font are reached from C++ only.
 */
#pragma once
// The gradient panel: a panel with the class library's bevels and border whose
// inside is a gradient from Color to GradColor, painted through an off-screen
// bitmap.
#include <QFont>
#include <QImage>
#include <QWidget>
#include <string>

#include "ui/Gdi.h"
#include "ui/VtsControls.h"

namespace vistrel {

// gtNone is the last value, not zero: a zeroed TGradType means gtHSingle, so the member needs its
// explicit default.
enum TGradType { gtHSingle, gtVSingle, gtHDouble, gtVDouble, gtNone };
enum TScrewsType { stEdges, stUpDown, stLeftRight, stNone };
enum TPanelBevel { bvNone, bvLowered, bvRaised };

class TBannerPanel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString caption READ CaptionText WRITE SetCaptionText)
  Q_PROPERTY(uint color READ Color WRITE SetColor)
  Q_PROPERTY(uint gradColor READ GradColor WRITE SetGradColor)
  Q_PROPERTY(bool gradSoft READ GradSoft WRITE SetGradSoft)
  Q_PROPERTY(bool gradInvert READ GradInvert WRITE SetGradInvert)
  Q_PROPERTY(uint fontColor READ FontColor WRITE SetFontColor)

 public:
  explicit TBannerPanel(QWidget* parent = nullptr);

  TGradType GradType() const { return gradType_; }
  void SetGradType(TGradType v);
  TColor GradColor() const { return gradColor_; }
  void SetGradColor(TColor v);
  bool GradSoft() const { return gradSoft_; }
  void SetGradSoft(bool v);
  bool GradInvert() const { return gradInvert_; }
  void SetGradInvert(bool v);
  // Stored; draws nothing.
  TScrewsType ScrewsType() const { return screwsType_; }
  void SetScrewsType(TScrewsType v);

  // The panel's usual properties.
  TColor Color() const { return color_; }
  void SetColor(TColor v);
  TPanelBevel BevelOuter() const { return bevelOuter_; }
  void SetBevelOuter(TPanelBevel v);
  TPanelBevel BevelInner() const { return bevelInner_; }
  void SetBevelInner(TPanelBevel v);
  int BevelWidth() const { return bevelWidth_; }
  void SetBevelWidth(int v);
  int BorderWidth() const { return borderWidth_; }
  void SetBorderWidth(int v);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);
  // The caption is held as UTF-8, which is what fromStdString and toStdString convert from and to.
  QString CaptionText() const { return QString::fromStdString(caption_); }
  void SetCaptionText(const QString& v) { SetCaption(v.toStdString()); }
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment v);
  // Kept apart from QWidget's own font: a plain setFont() on the widget does not change font_, so
  // the caption font has to go through SetFont.
  const QFont& Font() const { return font_; }
  void SetFont(const QFont& v);
  TColor FontColor() const { return fontColor_; }
  void SetFontColor(TColor v);

  // The off-screen bitmap (grown to the panel's size when needed, never shrunk).
  QSize BufferSize() const { return buffer_.size(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void Paint(QPainter& p);

  // A new panel has no gradient type, a raised outer bevel one pixel wide and no border;
  // MakeBarPanel turns this into a gradient without a bevel.
  TGradType gradType_ = gtNone;
  TColor gradColor_ = clBtnShadow;
  bool gradSoft_ = false;
  bool gradInvert_ = false;
  TScrewsType screwsType_ = stNone;
  TColor color_ = clBtnFace;
  TPanelBevel bevelOuter_ = bvRaised;
  TPanelBevel bevelInner_ = bvNone;
  int bevelWidth_ = 1;
  int borderWidth_ = 0;
  std::string caption_;
  TAlignment alignment_ = taCenter;
  QFont font_;
  TColor fontColor_ = clWindowText;
  // Null at first, so BufferSize() gives 0 by 0 until a bitmap is made.
  QImage buffer_;
};

}  // namespace vistrel
