#pragma once
// A local socket through which an end-to-end test looks into a running windowed
// program and works its controls as a user would: read a list, press a button, pick a
// menu command, take a picture of a window. It exists only when the environment
// variable VISTREL_UI_PROBE names the socket's path (the tests set it); the socket is
// open to its owner only.
//
// One request per connection, a line: "lines <list or tree>", "visible <widget>",
// "caption <widget>", "click <button>", "trigger <action>", "grab <widget> <png path>",
// "close <window>" (as its close box), "geometry <widget>" and "screen <widget>" (the
// place and size, and the screen's available area, as "x y width height"),
// "set <edit, spin box or combo box> <text>", "select <list or tree> <item text or
// #row>", "key <widget> <key sequence>" (typed into the widget's window: its shortcuts
// first), and "later <request>", which answers "ok" at once and runs the request
// afterwards (a deed that opens a modal window would otherwise keep the answer until
// that window closes). Objects go by object name, or as "<window>/<name>" inside
// one top-level window. The answer is the text of the result ("ok" for a deed), or
// "error: <why>"; the program then closes the connection.
#include <QObject>
#include <memory>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace vistrel {

class TUiProbe : public QObject {
  Q_OBJECT

 public:
  // Null when VISTREL_UI_PROBE is not set.
  static std::unique_ptr<TUiProbe> FromEnvironment();
  explicit TUiProbe(const std::string& path);
  ~TUiProbe() override;

  // The answer to one request (exposed for the unit tests).
  static std::string Answer(const std::string& request);

 private:
  void OnConnection();

  std::unique_ptr<QLocalServer> server_;
};

}  // namespace vistrel
