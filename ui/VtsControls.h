#pragma once
// The system's own controls: the gradient button with its action link, the paint
// box and the tree view. They paint with whole pixels by the rules of ui/Gdi.h.
#include <QFont>
#include <QImage>
#include <QPointer>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "ui/Gdi.h"

class QAction;

namespace vistrel {

enum TVtsButtonImageAlign { cbiaLeft, cbiaRight };
enum TAlignment { taLeftJustify, taRightJustify, taCenter };

using TNotifyEvent = std::function<void()>;

class TVTSButton;

// The caption colour of a button that looks disabled, for a font of that colour over
// the colours behind the caption (the face's rows, or what shows through): the font
// dimmed to 60 % (the palette's disabled text where dimming would leave a dark font
// as it was), then moved towards black or white, whichever stands out more, until it
// reaches kDisabledCaptionContrast against every colour behind it.
constexpr double kDisabledCaptionContrast = 3.2;
TColor DisabledCaptionColor(TColor font, const std::vector<TColor>& behind = {});

// Links a button to an action: the button takes the action's caption, hint, enabled
// and visible state, and a click runs the action.
class TVTSButtonActionLink {
 public:
  TVTSButtonActionLink(TVTSButton* client, QAction* action);
  ~TVTSButtonActionLink();
  TVTSButton* Client() const { return client_; }
  QAction* Action() const { return action_; }
  void Update();  // takes the action's state
  void Execute();

 private:
  TVTSButton* client_;
  QPointer<QAction> action_;
  QMetaObject::Connection changed_;
};

class TVTSButton : public QWidget {
  Q_OBJECT
  // What windows set on their buttons (colours are colour values, red in the low byte).
  Q_PROPERTY(QString caption READ CaptionText WRITE SetCaptionText)
  Q_PROPERTY(bool alwaysShowBorder READ AlwaysShowBorder WRITE SetAlwaysShowBorder)
  Q_PROPERTY(uint borderColor READ BorderColor WRITE SetBorderColor)
  Q_PROPERTY(uint fontColor READ FontColor WRITE SetFontColor)
  Q_PROPERTY(uint fontHighColor READ FontHighColor WRITE SetFontHighColor)
  Q_PROPERTY(uint gradStartColor READ GradStartColor WRITE SetGradStartColor)
  Q_PROPERTY(uint gradEndColor READ GradEndColor WRITE SetGradEndColor)
  Q_PROPERTY(bool gradSoft READ GradSoft WRITE SetGradSoft)
  Q_PROPERTY(bool hiddenFrame READ HiddenFrame WRITE SetHiddenFrame)
  Q_PROPERTY(bool transparent READ Transparent WRITE SetTransparent)
  Q_PROPERTY(int leftMargin READ LeftMargin WRITE SetLeftMargin)
  Q_PROPERTY(int textImageSpace READ TextImageSpace WRITE SetTextImageSpace)
  Q_PROPERTY(int topImageMargin READ TopImageMargin WRITE SetTopImageMargin)

 public:
  explicit TVTSButton(QWidget* parent = nullptr);
  ~TVTSButton() override;

  // Button states.
  static constexpr int kNormal = 0, kDisabled = 1, kHot = 2;

  bool AlwaysShowBorder() const { return alwaysShowBorder_; }
  void SetAlwaysShowBorder(bool v);
  TColor BorderColor() const { return borderColor_; }
  void SetBorderColor(TColor v);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);
  QString CaptionText() const { return QString::fromStdString(caption_); }
  void SetCaptionText(const QString& v) { SetCaption(v.toStdString()); }
  bool Enabled() const { return state_ != kDisabled; }
  void SetEnabled(bool on);
  TColor FontHighColor() const { return fontHighColor_; }
  void SetFontHighColor(TColor v);
  TColor GradEndColor() const { return gradEndColor_; }
  void SetGradEndColor(TColor v);
  TColor GradStartColor() const { return gradStartColor_; }
  void SetGradStartColor(TColor v);
  bool GradSoft() const { return gradSoft_; }
  void SetGradSoft(bool v);
  bool HiddenFrame() const { return hiddenFrame_; }
  void SetHiddenFrame(bool v);
  const QImage& Image() const { return image_; }
  void SetImage(const QImage& v);  // drops the grey copy
  TColor ImageTransparentColor() const { return imageTransparentColor_; }
  void SetImageTransparentColor(TColor v);
  TVtsButtonImageAlign ImageAlign() const { return imageAlign_; }
  void SetImageAlign(TVtsButtonImageAlign v);
  const QFont& Font() const { return font_; }
  void SetFont(const QFont& v);
  TColor FontColor() const { return fontColor_; }
  void SetFontColor(TColor v);
  TAlignment TextAlign() const { return textAlign_; }
  void SetTextAlign(TAlignment v);
  int TopImageMargin() const { return topImageMargin_; }
  void SetTopImageMargin(int v);
  int TextImageSpace() const { return textImageSpace_; }
  void SetTextImageSpace(int v);
  int LeftMargin() const { return leftMargin_; }
  void SetLeftMargin(int v);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool v);
  void SetOnClick(TNotifyEvent handler);
  bool HasOnClick() const { return static_cast<bool>(onClick_) || link_; }
  QAction* Action() const;
  void SetAction(QAction* action);  // nullptr unlinks
  void SetHint(const std::string& text);

  int State() const { return state_; }
  bool Pressed() const { return pressed_; }
  // Disabled, or nothing to run on a click: drawn grey, never hot.
  bool LooksDisabled() const { return state_ == kDisabled || !HasOnClick(); }
  // The grey copy of the image, built on first use.
  const QImage& DisabledImage();
  virtual void CreateDisabledImage();
  // The colour in which the image's pixels are left out.
  TColor ImageTransparentKey() const;
  TColor DisabledTransparentKey() const;

  // What a click does: the action (through the link) or OnClick.
  void Click();

  // Room for the caption in the current font and the image, with the margins of the
  // painting: layouts size a button to its caption in whatever language it shows.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  // A click ran (after its action or OnClick).
  void clicked();

 public:
 protected:
  void paintEvent(QPaintEvent*) override;
  // setEnabled of the widget (as a dialog or an ancestor calls it) is the button's
  // state too: a disabled button looks disabled however it was disabled.
  void changeEvent(QEvent* event) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  friend class TVTSButtonActionLink;
  void Paint(QPainter& p);

  bool alwaysShowBorder_ = false;
  TColor borderColor_ = 0x808080;
  std::string caption_;
  TColor fontHighColor_ = 0xFFFFFF;
  TColor gradEndColor_ = clBtnFace;
  TColor gradStartColor_ = clBtnFace;
  bool gradSoft_ = false;
  bool hiddenFrame_ = false;
  QImage image_;
  QImage greyImage_;
  TColor imageTransparentColor_ = clNone;
  TVtsButtonImageAlign imageAlign_ = cbiaLeft;
  QFont font_;
  TColor fontColor_ = clWindowText;
  TAlignment textAlign_ = taLeftJustify;
  int topImageMargin_ = 0;
  int textImageSpace_ = 0;
  int leftMargin_ = 0;
  bool transparent_ = false;
  TNotifyEvent onClick_;
  std::unique_ptr<TVTSButtonActionLink> link_;
  int state_ = kNormal;
  bool pressed_ = false;
};

// A paint box: OnPaint draws with the box's font and brush colour selected.
class TVTSPaintBox : public QWidget {
  Q_OBJECT
  Q_PROPERTY(uint color READ Color WRITE SetColor)

 public:
  explicit TVTSPaintBox(QWidget* parent = nullptr);
  TColor Color() const { return color_; }
  void SetColor(TColor c);
  const QFont& Font() const { return font_; }
  void SetFont(const QFont& f);
  void SetOnPaint(std::function<void(TVTSPaintBox& sender, QPainter& canvas)> handler);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  TColor color_ = clBtnFace;
  QFont font_;
  std::function<void(TVTSPaintBox&, QPainter&)> onPaint_;
};

// A tree view without the horizontal scroll bar.
class TVTSTreeView : public QTreeWidget {
  Q_OBJECT

 public:
  explicit TVTSTreeView(QWidget* parent = nullptr);
};

// The look of the programs' own command buttons: white to light blue, dark blue text
// when the pointer is over it, a blue frame.
void SetProgramButtonLook(TVTSButton& button);

}  // namespace vistrel
