#include "ui/UiProbe.h"

#include <QAction>
#include <QApplication>
#include <QListWidget>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <cstdlib>

#include "core/platform/PlatformLog.h"
#include "ui/VtsControls.h"

namespace vistrel {

namespace {

QObject* FindObject(const QString& name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == name) return top;
    if (QObject* child = top->findChild<QObject*>(name)) return child;
  }
  return nullptr;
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
  const QString& name = words[1];
  if (verb == "lines") {
    auto* list = qobject_cast<QListWidget*>(FindObject(name));
    if (!list) return "error: no list " + Text(name);
    std::string out;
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
    auto* b = qobject_cast<TVTSButton*>(FindObject(name));
    if (!b) return "error: no button " + Text(name);
    if (!b->Enabled()) return "error: disabled";
    b->Click();
    return "ok";
  }
  if (verb == "trigger") {
    auto* a = qobject_cast<QAction*>(FindObject(name));
    if (!a) return "error: no action " + Text(name);
    a->trigger();
    return "ok";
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
