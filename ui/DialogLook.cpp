#include "ui/DialogLook.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>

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
  b->setFixedSize(96, height);
  return b;
}

void CenterOnScreen(QWidget& window) {
  window.adjustSize();
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
}

}  // namespace vistrel
