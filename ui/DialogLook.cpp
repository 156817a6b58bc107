#include "ui/DialogLook.h"

#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "ui/Banner.h"
#include "ui/VtsControls.h"

namespace vistrel {

TVTSButton* MakeDialogButton(QWidget* parent, const char* objectName, const std::string& caption) {
  auto* b = new TVTSButton(parent);
  b->setObjectName(objectName);
  b->SetCaption(caption);
  b->SetAlwaysShowBorder(true);
  b->SetGradStartColor(0xFFFFFF);
  b->SetGradEndColor(0xE0D8D0);
  b->SetBorderColor(0x808080);
  b->SetFontColor(0x000000);
  b->SetFontHighColor(0x800000);
  b->SetTextAlign(taCenter);
  const int height = std::max(24, QFontMetrics(b->Font()).height() + 8);
  // At least the dialogs' usual width, wider where the caption needs it (a longer
  // language, a larger font): layouts take the caption's size hint.
  b->setMinimumWidth(96);
  b->setFixedHeight(height);
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

void LayOutDialog(QWidget& window, QLayout* body, std::initializer_list<QWidget*> buttons) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  for (QWidget* b : buttons) row->addWidget(b);
  auto* layout = new QVBoxLayout(&window);
  layout->addLayout(body, 1);
  layout->addLayout(row);
}

void DrawWindowBorder(QWidget& window) {
  QPainter p(&window);
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.setBrush(Qt::NoBrush);
  p.drawRect(window.rect().adjusted(0, 0, -1, -1));
}

void CenterOnScreen(QWidget& window) {
  // Fitted to what it shows; a window that chose a size of its own is only grown (texts
  // translated since), never shrunk below that size.
  if (window.testAttribute(Qt::WA_Resized)) {
    window.resize(window.size().expandedTo(window.sizeHint()));
  } else {
    window.adjustSize();
  }
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
}

QRect FitRectInto(const QRect& wanted, const QSize& minimum, const QRect& area) {
  QRect r = wanted;
  r.setSize(r.size().boundedTo(area.size()).expandedTo(minimum));
  if (r.right() > area.right()) r.moveRight(area.right());
  if (r.bottom() > area.bottom()) r.moveBottom(area.bottom());
  if (r.left() < area.left()) r.moveLeft(area.left());
  if (r.top() < area.top()) r.moveTop(area.top());
  return r;
}

void FitOnScreen(QWidget& window) {
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The frame's margins count where a window manager gave them already.
  const QSize frame = window.frameGeometry().size() - window.geometry().size();
  const QRect area = screen->availableGeometry().adjusted(0, 0, -frame.width(), -frame.height());
  const QRect fitted = FitRectInto(QRect(window.pos(), window.size()), window.minimumSize(), area);
  if (fitted.size() != window.size()) window.resize(fitted.size());
  if (fitted.topLeft() != window.pos()) window.move(fitted.topLeft());
}

QPoint PlaceAwayFrom(const QRect& window, const QRect& area, const QPoint& pointer, int gap) {
  if (!window.contains(pointer)) return window.topLeft();
  // Below the pointer where it fits, else above it; the horizontal place stays.
  QPoint topLeft(window.left(), pointer.y() + gap);
  if (topLeft.y() + window.height() > area.bottom() + 1) topLeft.setY(pointer.y() - gap - window.height());
  return topLeft;
}

void CenterAwayFromPointer(QWidget& window) {
  CenterOnScreen(window);
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The frame as well: the title bar is no place for the pointer either.
  const QRect frame(window.pos(), window.frameGeometry().size().expandedTo(window.size()));
  const QPoint place = PlaceAwayFrom(frame, screen->availableGeometry(), QCursor::pos(screen), 16);
  window.move(place);
}

TVTSButton* MakeBarButton(QWidget* parent, const char* objectName, const std::string& caption) {
  auto* b = new TVTSButton(parent);
  b->setObjectName(objectName);
  b->SetCaption(caption);
  SetProgramButtonLook(*b);
  return b;
}

TBannerPanel* MakeBarPanel(QWidget* parent, const char* objectName) {
  auto* p = new TBannerPanel(parent);
  p->setObjectName(objectName);
  p->SetGradType(gtVSingle);
  p->SetColor(RGB(225, 232, 245));
  p->SetGradColor(RGB(170, 190, 225));
  p->SetBevelOuter(bvNone);
  return p;
}

}  // namespace vistrel
