// The video source editor on every kind of source: what it shows, what a confirm hands
// to the source's connection setter (and the manager's save-state notification), that
// a confirm without a change writes back exactly what was there, and that a cancel
// changes nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>

#include "apps/desktop/VcamFmEditvsource.h"
#include "apps/desktop/tests/DesktopTestSupport.h"
#include "apps/desktop/tests/WizardTestSupport.h"
#include "core/base/QvLang.h"
#include "core/capture/VideoSourceKinds.h"
#include "ui/VtsControls.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::Child;

// Runs the source editor against a table of source kinds, each with a maker and a reader that
// flattens its connection into one comparable value. The modal tests register a callback first,
// then call EditVideoSource, which creates the dialog itself, so the callback finds the widgets by
// object name. The fixture's manager records each save-state notification in a list, which shows
// whether an edit was confirmed. The last two tests build the editor directly and load a source
// without a modal loop. They switch the shared language and must put Czech back, because other
// captions are compared in Czech.
struct Connection {
  std::string host;
  int32_t port = 0;
  std::string user;
  std::string password;
  bool operator==(const Connection&) const = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows both connections in
// readable form.
std::ostream& operator<<(std::ostream& os, const Connection& c) {
  return os << c.host << ":" << c.port << " " << c.user << "/" << c.password;
}

// A source of each kind with a connection set, and how to read it back.
struct Kind {
  const char* name;
  std::function<TVideoSourcePtr(TVideoSourceManager&)> make;
  std::function<Connection(TVideoSource&)> read;
  // Decides both whether the user field is enabled and whether the typed user is expected in the
  // source.
  bool hasUser;
  int page;
};

Connection ReadIp(TVideoSource& s) {
  // A reference dynamic_cast throws on a source of another kind, so a wrong reader fails the test
  // instead of using a null pointer.
  TCommonIPCamera* c = dynamic_cast<TIPCameraVideoSource&>(s).GetIpCamera();
  return {c->GetHost(), c->GetPort(), c->GetUser(), c->GetPassword()};
}
Connection ReadProtocol(TVideoSource& s) {
  // Also reads the camera server source, so that class has to remain a TProtocolVideoSource. The
  // user is given as empty, which is what the editor must show for these kinds.
  TThreadCommProtocolCamera2* c = dynamic_cast<TProtocolVideoSource&>(s).GetProtocolCamera();
  return {c->GetHost(), c->GetPort(), "", c->GetPassword()};
}
// Returns the defaults each time, so for the local device the page, caption and notification carry
// the checks.
Connection NoConnection(TVideoSource&) { return {}; }

const Kind kKinds[] = {
    {"IP camera",
     [](TVideoSourceManager& m) -> TVideoSourcePtr {
       auto s = std::make_shared<TIPCameraVideoSource>(&m, 3);
       // The argument order here is host, user, password, port, while the protocol sources below
       // take host, password, port.
       s->GetIpCamera()->SetConnection("kamera.vchod", "admin", "tajne-heslo", 8080);
       return s;
     },
     ReadIp, true, evpConnection},
    {"camera server",
     [](TVideoSourceManager& m) -> TVideoSourcePtr {
       auto s = std::make_shared<TKesmarVideoSource>(&m);
       s->SetConnection("server.sklad", "heslo-serveru", 8091);
       return s;
     },
     ReadProtocol, false, evpConnection},
    {"protocol source",
     [](TVideoSourceManager& m) -> TVideoSourcePtr {
       auto s = std::make_shared<TProtocolVideoSource>(&m);
       s->SetConnection("vzdalena.pobocka", "heslo-pobocky", 8092);
       return s;
     },
     ReadProtocol, false, evpConnection},
    {"local device", [](TVideoSourceManager& m) -> TVideoSourcePtr { return std::make_shared<TLocalVideoSource>(&m); },
     NoConnection, false, evpLocal},
};

class EditVSource : public ::testing::Test {
 protected:
  EditVSource() {
    // The raw pointers are only compared or counted, never followed.
    manager.SetOnSaveState([this](TVideoSource* source, intptr_t) { saved.push_back(source); });
  }
  void Press(QWidget* widget, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
  }

  TVideoSourceManager manager;
  std::vector<TVideoSource*> saved;
};

TEST_F(EditVSource, ShowsEachKindsConnectionAndAConfirmHandsTheFieldsToIt) {
  for (const Kind& kind : kKinds) {
    // One manager serves every kind in the loop, so notifications from the previous round have to
    // go first.
    saved.clear();
    TVideoSourcePtr source = kind.make(manager);
    // Read before the dialog opens, as a confirm changes the source in place.
    const Connection before = kind.read(*source);
    const std::string name = source->GetName();
    Connection shown;
    // No page has index -1, so the page check fails if the callback did not run.
    int page = -1;
    bool userEnabled = false;
    bool passwordMasked = false;
    std::string caption;
    testing::WhenModalShown([&](QWidget* w) {
      caption = w->windowTitle().toStdString();
      page = Child<QStackedWidget>(w, "Notebook1")->currentIndex();
      auto* host = Child<QLineEdit>(w, "Edit1");
      auto* port = Child<QSpinBox>(w, "SpinEdit1");
      auto* user = Child<QLineEdit>(w, "Edit4");
      auto* password = Child<QLineEdit>(w, "Edit5");
      // Captured before the fields are overwritten below, since this is what the editor loaded
      // from the source.
      shown = {host->text().toStdString(), port->value(), user->text().toStdString(), password->text().toStdString()};
      userEnabled = user->isEnabled();
      passwordMasked = password->echoMode() == QLineEdit::Password;
      host->setText("192.168.7.40");
      port->setValue(8554);
      // setText works on a disabled field too, so kinds without a user also get this text, and it
      // must not reach them.
      user->setText("operator");
      password->setText("nove-heslo");
      Child<TVTSButton>(w, "VTSButton1")->Click();
    });
    EXPECT_TRUE(EditVideoSource(manager, *source, nullptr)) << kind.name;
    EXPECT_EQ(caption, "Nastavení připojení " + name) << kind.name;
    EXPECT_EQ(page, kind.page) << kind.name;
    EXPECT_TRUE(passwordMasked) << kind.name;
    // Comparing with a one-element list checks the count and the source together: exactly one
    // notification, for the edited source.
    EXPECT_EQ(saved, std::vector<TVideoSource*>{source.get()}) << kind.name;
    // The local device has no connection, so the typed host, port and password are not expected
    // anywhere.
    if (kind.page == evpLocal) {
      EXPECT_EQ(kind.read(*source), before) << kind.name;
    } else {
      EXPECT_EQ(shown, before) << kind.name;
      EXPECT_EQ(userEnabled, kind.hasUser) << kind.name;
      // For the IP camera the user becomes "operator"; for the camera server it stays "" although
      // the same text was typed.
      const Connection after{"192.168.7.40", 8554, kind.hasUser ? "operator" : "", "nove-heslo"};
      EXPECT_EQ(kind.read(*source), after) << kind.name;
    }
    source->Free();
  }
}

TEST_F(EditVSource, AConfirmWithoutAChangeWritesBackWhatWasThere) {
  for (const Kind& kind : kKinds) {
    saved.clear();
    TVideoSourcePtr source = kind.make(manager);
    const Connection before = kind.read(*source);
    testing::WhenModalShown([](QWidget* w) { Child<TVTSButton>(w, "VTSButton1")->Click(); });
    EXPECT_TRUE(EditVideoSource(manager, *source, nullptr)) << kind.name;
    EXPECT_EQ(kind.read(*source), before) << kind.name;
    // A confirm notifies once even if no field was touched.
    EXPECT_EQ(saved.size(), 1u) << kind.name;
    source->Free();
  }
}

TEST_F(EditVSource, ACancelChangesNothing) {
  struct Way {
    const char* name;
    std::function<void(QWidget*)> cancel;
  } ways[] = {
      {"Zrušit", [](QWidget* w) { Child<TVTSButton>(w, "VTSButton2")->Click(); }},
      {"Esc in a field",
       [](QWidget* w) {
         QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(Child<QLineEdit>(w, "Edit5"), &esc);
       }},
      {"window closed", [](QWidget* w) { w->close(); }},
  };
  for (const Way& way : ways) {
    saved.clear();
    // Entry 0 has to stay the IP camera, because ReadIp throws on any other kind.
    TVideoSourcePtr source = kKinds[0].make(manager);
    const Connection before = ReadIp(*source);
    bool movedOn = false;
    testing::WhenModalShown([&](QWidget* w) {
      // The edit comes before the cancel, so an editor that wrote to the source while typing would
      // be caught.
      Child<QLineEdit>(w, "Edit1")->setText("jinam");
      Child<QLineEdit>(w, "Edit1")->setFocus();
      // Enter moves to the port and closes nothing.
      Press(Child<QLineEdit>(w, "Edit1"), Qt::Key_Return);
      // The null check must come before objectName, as no widget may hold the focus.
      movedOn = w->isVisible() && w->focusWidget() && w->focusWidget()->objectName() == "SpinEdit1";
      way.cancel(w);
    });
    EXPECT_FALSE(EditVideoSource(manager, *source, nullptr)) << way.name;
    EXPECT_TRUE(movedOn) << way.name;
    EXPECT_EQ(ReadIp(*source), before) << way.name;
    // A cancelled edit must not ask for a save either.
    EXPECT_TRUE(saved.empty()) << way.name;
    source->Free();
  }
}

TEST_F(EditVSource, TextsFollowTheLanguage) {
  auto source = std::make_shared<TIPCameraVideoSource>(&manager, 3);
  source->SetName("Vchod");
  struct Case {
    TQvLangType language;
    const char* caption;
    const char* hostLabel;
    const char* confirm;
  } cases[] = {
      {qvlEnglish, "Connection setup - Vchod", "Camera name or IP address:", "Confirm"},
      {qvlCzech, "Nastavení připojení Vchod", "Název nebo IP adresa kamery:", "Potvrdit"},
  };
  for (const Case& c : cases) {
    // The language is set before the editor is built, so each round checks texts created under it.
    // The English caption has a dash before the name, the Czech one only a space.
    LangManager().SetLanguage(c.language);
    Tfm_vcam_editvsource editor;
    editor.LoadSource(*source);
    EXPECT_EQ(editor.windowTitle().toStdString(), c.caption);
    EXPECT_EQ(Child<QLabel>(&editor, "Label1")->text().toStdString(), c.hostLabel);
    EXPECT_EQ(Child<TVTSButton>(&editor, "VTSButton1")->Caption(), c.confirm);
  }
  // The language is global and outlives this test, so it goes back to Czech for those that follow.
  LangManager().SetLanguage(qvlCzech);
  source->Free();
}

TEST_F(EditVSource, Screenshots) {
  auto ip = std::make_shared<TIPCameraVideoSource>(&manager, 3);
  ip->SetName("Vchod");
  ip->GetIpCamera()->SetConnection("192.168.1.20", "admin", "tajne-heslo", 8080);
  auto local = std::make_shared<TLocalVideoSource>(&manager);
  local->SetName("USB kamera");
  for (TQvLangType language : {qvlCzech, qvlEnglish}) {
    LangManager().SetLanguage(language);
    const std::string suffix = language == qvlCzech ? "cs" : "en";
    // The pair type is spelled out because the two sources have different classes and need a
    // common base pointer.
    for (auto [source, name] : {std::pair<TVideoSource*, const char*>{ip.get(), "editvsource_ip_"},
                                std::pair<TVideoSource*, const char*>{local.get(), "editvsource_local_"}}) {
      Tfm_vcam_editvsource editor;
      editor.LoadSource(*source);
      editor.show();
      // Lets the pending layout and paint events run, so that sizes are final before they are
      // measured.
      QApplication::processEvents();
      // A layout minimum larger than the window would mean cramped or cut content, and text
      // lengths differ between the languages.
      EXPECT_LE(editor.layout()->minimumSize().width(), editor.width()) << name;
      EXPECT_LE(editor.layout()->minimumSize().height(), editor.height()) << name;
      // The suffix keeps the pictures apart, for example editvsource_ip_cs and editvsource_ip_en,
      // four in all.
      EXPECT_TRUE(testing::SaveScreenshot(editor, name + suffix));
    }
  }
  LangManager().SetLanguage(qvlCzech);
  ip->Free();
  local->Free();
}

}  // namespace
}  // namespace vistrel
