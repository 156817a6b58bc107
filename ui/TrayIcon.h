#pragma once
// The notification-area icon of a tray program. Where the desktop has no tray (no
// status-notifier host, no tray manager: a bare X server, some Wayland desktops) the
// program's window is shown instead, so the user is never left without a way in.
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

class QMenu;
class QWidget;

namespace vistrel {

class TTrayIcon : public QObject {
  Q_OBJECT

 public:
  // The window is shown when there is no tray; the menu is the icon's pop-up menu.
  TTrayIcon(QWidget* window, QMenu* menu, QObject* parent = nullptr);
  ~TTrayIcon() override;

  // Adds the icon (or shows the window where no tray exists); false when there is no
  // tray.
  bool Add(const QIcon& icon, const QString& tip);
  // Takes the icon away; the window is left as it is.
  void Remove();
  bool Added() const;
  bool TrayAvailable() const;

 signals:
  // Left double click on the icon.
  void doubleClicked();
  // Left single click on the icon.
  void clicked();

 private:
  QPointer<QWidget> window_;
  QPointer<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

// An icon for programs that bring none of their own: a filled circle in `color` on
// a transparent square, drawn at every size a tray asks for (no blurred scaling).
QIcon MakeRoundIcon(const QColor& color);

}  // namespace vistrel
