/*
 * Puts a program's icon in the tray, passes its clicks on as signals and, where no tray exists,
 * brings the window forward instead. The icon object lives from the first successful Add to
 * Remove, which the destructor also calls.
 */
#include "ui/TrayIcon.h"

#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

namespace vistrel {

TTrayIcon::TTrayIcon(QWidget* window, QMenu* menu, QObject* parent) : QObject(parent), window_(window), menu_(menu) {}

TTrayIcon::~TTrayIcon() { Remove(); }

bool TTrayIcon::TrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool TTrayIcon::Added() const { return icon_ && icon_->isVisible(); }

bool TTrayIcon::Add(const QIcon& icon, const QString& tip) {
  if (!TrayAvailable()) {
    if (window_) {
      window_->show();
      window_->raise();
      window_->activateWindow();
    }
    return false;
  }
  // A repeated Add reuses the icon, so the clicks are connected once and one click emits one
  // signal.
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    if (menu_) icon_->setContextMenu(menu_);
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::DoubleClick) emit doubleClicked();
      if (reason == QSystemTrayIcon::Trigger) emit clicked();
    });
  }
  icon_->setIcon(icon);
  icon_->setToolTip(tip);
  icon_->show();
  return true;
}

void TTrayIcon::Remove() {
  if (icon_) icon_->hide();
  icon_.reset();
}

QIcon MakeRoundIcon(const QColor& color) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color.darker(160), std::max(1, size / 16)));
    p.setBrush(color);
    // The margin keeps the outline, half of which falls outside the ellipse, within the pixmap:
    // size 16 gives margin 2 and a circle 12 wide, size 64 gives 8 and 48.
    const int m = std::max(1, size / 8);
    p.drawEllipse(m, m, size - 2 * m, size - 2 * m);
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace vistrel
