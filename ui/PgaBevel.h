#pragma once
// The two-colour bevel: the class library's bevel shapes drawn in Color1 (left and
// top edges) and Color2 (right and bottom edges) instead of the fixed shadow and
// highlight. Style has no effect.
#include <QWidget>

#include "ui/Gdi.h"

namespace vistrel {

enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
enum TBevelStyle { bsLowered, bsRaised };

class TPgaBevel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(uint color1 READ Color1 WRITE SetColor1)
  Q_PROPERTY(uint color2 READ Color2 WRITE SetColor2)

 public:
  explicit TPgaBevel(QWidget* parent = nullptr);
  TColor Color1() const { return color1_; }
  void SetColor1(TColor c);
  TColor Color2() const { return color2_; }
  void SetColor2(TColor c);
  TBevelShape Shape() const { return shape_; }
  void SetShape(TBevelShape s);
  TBevelStyle Style() const { return style_; }
  void SetStyle(TBevelStyle s);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  TColor color1_ = clBtnShadow;
  TColor color2_ = clBtnHighlight;
  TBevelShape shape_ = bsBox;
  TBevelStyle style_ = bsLowered;
};

}  // namespace vistrel
