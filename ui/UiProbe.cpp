#include "ui/UiProbe.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWidget>
#include <cstdlib>

#include "core/platform/PlatformLog.h"
#include "ui/VtsControls.h"

// Qt's own way of offering a key to the shortcuts first (the one its test library
// uses): true when a shortcut took it.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text, bool autorep, ushort count);

namespace vistrel {

namespace {

// "name" anywhere, or "window/name" inside the top-level window of that name (two
// windows may both have a control of one name).
QObject* FindObject(const QString& path) {
  const qsizetype slash = path.indexOf('/');
  const QString window = slash < 0 ? QString() : path.left(slash);
  const QString name = slash < 0 ? path : path.mid(slash + 1);
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!window.isEmpty()) {
      if (top->objectName() != window) continue;
    } else if (top->objectName() == name) {
      return top;
    }
    if (QObject* child = top->findChild<QObject*>(name)) return child;
  }
  return nullptr;
}

// The words from the index on, joined again by single blanks.
QString Rest(const QStringList& words, qsizetype from) { return words.mid(from).join(' '); }

// A key as the user types it into the window of the widget: the shortcuts first, then
// the widget with the focus.
std::string TypeKey(QWidget* widget, const QString& keys) {
  const QKeySequence sequence(keys);
  if (sequence.isEmpty()) return "error: bad key " + keys.toStdString();
  QWidget* window = widget->window();
  window->activateWindow();
  QApplication::setActiveWindow(window);
  QWidget* target = window->focusWidget() ? window->focusWidget() : widget;
  const QKeyCombination combination = sequence[0];
  const int key = static_cast<int>(combination.key());
  const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
  if (!qt_sendShortcutOverrideEvent(target, 0, key, modifiers, QString(), false, 1)) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(target, &release);
  }
  return "ok";
}

std::string SetValue(QObject* o, const QString& name, const QString& value) {
  if (auto* edit = qobject_cast<QLineEdit*>(o)) {
    edit->setText(value);
    emit edit->textEdited(value);
    return "ok";
  }
  if (auto* spin = qobject_cast<QSpinBox*>(o)) {
    bool number = false;
    const int v = value.toInt(&number);
    if (!number) return "error: not a number";
    spin->setValue(v);
    return "ok";
  }
  if (auto* combo = qobject_cast<QComboBox*>(o)) {
    // Blanks around an item's text do not count: a request cannot carry them.
    int index = -1;
    for (int i = 0; i < combo->count() && index < 0; ++i) {
      if (combo->itemText(i).trimmed() == value) index = i;
    }
    if (index < 0) return "error: no item " + value.toStdString();
    combo->setCurrentIndex(index);
    emit combo->activated(index);
    return "ok";
  }
  return "error: no field " + name.toStdString();
}

// Selects the row of a list or the item of a tree with that text ("#n": the row n of
// a list), as a click on it does.
std::string SelectItem(QObject* o, const QString& name, const QString& text) {
  if (auto* list = qobject_cast<QListWidget*>(o)) {
    int row = -1;
    if (text.startsWith('#')) {
      row = text.mid(1).toInt();
    } else {
      for (int i = 0; i < list->count() && row < 0; ++i) {
        if (list->item(i)->text() == text) row = i;
      }
    }
    if (row < 0 || row >= list->count()) return "error: no item " + text.toStdString();
    list->setCurrentRow(row);
    return "ok";
  }
  if (auto* tree = qobject_cast<QTreeWidget*>(o)) {
    const QList<QTreeWidgetItem*> found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    if (found.isEmpty()) return "error: no item " + text.toStdString();
    tree->setCurrentItem(found.front());
    return "ok";
  }
  return "error: no list " + name.toStdString();
}

QWidget* FindWidget(const QString& name) { return qobject_cast<QWidget*>(FindObject(name)); }

std::string Text(const QString& s) { return s.toStdString(); }

}  // namespace

std::unique_ptr<TUiProbe> TUiProbe::FromEnvironment() {
  const char* path = std::getenv("VISTREL_UI_PROBE");
  if (!path || !*path) return nullptr;
  return std::make_unique<TUiProbe>(path);
}

TUiProbe::TUiProbe(const std::string& path) : server_(std::make_unique<QLocalServer>()) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(QString::fromStdString(path));
  if (!server_->listen(QString::fromStdString(path))) {
    PlatformLog("UI probe " + path + ": " + Text(server_->errorString()));
    return;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &TUiProbe::OnConnection);
}

TUiProbe::~TUiProbe() = default;

void TUiProbe::OnConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, socket, [socket] {
      if (!socket->canReadLine()) return;
      const std::string request = socket->readLine().trimmed().toStdString();
      // The request may end the program (a menu command): the answer leaves first.
      QPointer<QLocalSocket> guard(socket);
      const std::string answer = Answer(request);
      if (!guard) return;
      socket->write(answer.data(), static_cast<qint64>(answer.size()));
      socket->flush();
      socket->waitForBytesWritten(1000);
      socket->disconnectFromServer();
    });
  }
}

std::string TUiProbe::Answer(const std::string& request) {
  const QStringList words = QString::fromStdString(request).split(' ', Qt::SkipEmptyParts);
  if (words.size() < 2) return "error: bad request";
  const QString& verb = words[0];
  if (verb == "later") {
    // A deed that may open a modal window answers before it runs.
    QTimer::singleShot(0, qApp, [deed = Rest(words, 1).toStdString()] { Answer(deed); });
    return "ok";
  }
  const QString& name = words[1];
  if (verb == "lines") {
    QObject* o = FindObject(name);
    std::string out;
    if (auto* tree = qobject_cast<QTreeWidget*>(o)) {
      // Every item, a parent before its children.
      for (QTreeWidgetItemIterator it(tree); *it; ++it) out += Text((*it)->text(0)) + "\n";
      return out;
    }
    auto* list = qobject_cast<QListWidget*>(o);
    if (!list) return "error: no list " + Text(name);
    for (int i = 0; i < list->count(); ++i) out += Text(list->item(i)->text()) + "\n";
    return out;
  }
  if (verb == "visible") {
    QWidget* w = FindWidget(name);
    if (!w) return "error: no widget " + Text(name);
    return w->isVisible() ? "1" : "0";
  }
  if (verb == "caption") {
    QObject* o = FindObject(name);
    if (auto* a = qobject_cast<QAction*>(o)) return Text(a->text());
    if (auto* b = qobject_cast<TVTSButton*>(o)) return b->Caption();
    if (auto* w = qobject_cast<QWidget*>(o))
      return Text(w->isWindow() ? w->windowTitle() : w->property("text").toString());
    return "error: no object " + Text(name);
  }
  if (verb == "click") {
    QObject* o = FindObject(name);
    if (auto* b = qobject_cast<TVTSButton*>(o)) {
      if (!b->Enabled()) return "error: disabled";
      b->Click();
      return "ok";
    }
    auto* b = qobject_cast<QAbstractButton*>(o);
    if (!b) return "error: no button " + Text(name);
    if (!b->isEnabled()) return "error: disabled";
    b->click();
    return "ok";
  }
  if (verb == "set" && words.size() >= 3) return SetValue(FindObject(name), name, Rest(words, 2));
  if (verb == "select" && words.size() >= 3) return SelectItem(FindObject(name), name, Rest(words, 2));
  if (verb == "key" && words.size() >= 3) {
    QWidget* w = FindWidget(name);
    if (!w) return "error: no widget " + Text(name);
    return TypeKey(w, words[2]);
  }
  if (verb == "trigger") {
    auto* a = qobject_cast<QAction*>(FindObject(name));
    if (!a) return "error: no action " + Text(name);
    a->trigger();
    return "ok";
  }
  if (verb == "close") {
    // As the window manager's close box does.
    QWidget* w = FindWidget(name);
    if (!w) return "error: no widget " + Text(name);
    w->window()->close();
    return "ok";
  }
  if (verb == "geometry") {
    // In the screen's logical pixels: a window by its frame, a control by its place.
    QWidget* w = FindWidget(name);
    if (!w) return "error: no widget " + Text(name);
    const QRect r = w->isWindow() ? w->frameGeometry() : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
    return std::to_string(r.x()) + " " + std::to_string(r.y()) + " " + std::to_string(r.width()) + " " +
           std::to_string(r.height());
  }
  if (verb == "screen") {
    // The available area of the widget's screen.
    QWidget* w = FindWidget(name);
    if (!w) return "error: no widget " + Text(name);
    const QRect r = w->screen()->availableGeometry();
    return std::to_string(r.x()) + " " + std::to_string(r.y()) + " " + std::to_string(r.width()) + " " +
           std::to_string(r.height());
  }
  if (verb == "grab" && words.size() >= 3) {
    QWidget* w = FindWidget(name);
    if (!w) return "error: no widget " + Text(name);
    const QPixmap pixmap = w->grab();
    if (!pixmap.save(words[2], "PNG")) return "error: cannot save " + Text(words[2]);
    return "ok " + std::to_string(pixmap.width()) + "x" + std::to_string(pixmap.height());
  }
  return "error: bad request";
}

}  // namespace vistrel
