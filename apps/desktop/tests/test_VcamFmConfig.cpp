// The configuration dialog against a configuration file laid out by hand: every
// page's controls load their keys and save them back, the dialog's defaults, the
// edge cases of folders and credentials, the refusals that save nothing, the
// question on cancel, and the settings tests against aiosmtpd and vsftpd.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QStackedWidget>
#include <filesystem>
#include <map>

#include "apps/desktop/VcamFmConfig.h"
#include "apps/desktop/VcamFmRly.h"
#include "apps/desktop/tests/DesktopTestSupport.h"
#include "core/base/FileTools.h"
#include "core/server/tests/Peers.h"
#include "ui/ProgramMessage.h"
#include "ui/ProgressDialog.h"
#include "ui/VtsControls.h"
#include "ui/YesNoDialog.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::Child;
using testing::DesktopHome;
using testing::HandScrambledHex;
using testing::HandUnscrambleHex;
using testing::ReadFileBytes;

// Serves twice: Env hands it to the dialog as the relay host, and the tests expect it back in
// edRlyHost when the file names no host.
constexpr const char* kRelayHost = "relay.vistrel.test";

// One control: its key, the value the file holds and what the control shows.
struct Case {
  // stored and shown differ only for credentials, which the file holds scrambled and the control
  // shows in clear.
  const char* control;
  const char* key;
  std::string stored;
  std::string shown;
};

// Needs the home folder because a save creates the folders it stores, so they must lie inside the
// test's own directory. Values such as 12 for seMinFreeSpace, where an empty file gives 5, make a
// control that was never loaded stand out.
std::vector<Case> HandLaidCases(const std::string& home) {
  auto h = [](const char* text) { return HandScrambledHex(text); };
  return {
      {"edRecordDirA", "RK_VISTREL_STD", home + "/recA", home + "/recA"},
      {"edRecordDirB", "RK_VISTREL_STDB", home + "/recB", home + "/recB"},
      {"seMinFreeSpace", "RK_VTS_MHS", "12", "12"},
      {"edRecordPassword", "RK_VTS_FSPS", h("rec-pass"), "rec-pass"},
      {"cbForceRecording", "RK_VTS_FRE", "0", "0"},
      {"cbMotionMail", "RK_VTS_EMO", "1", "1"},
      {"edMotionMailTo", "RK_VTS_EMA", "guard@example.com", "guard@example.com"},
      {"edMotionMailFrom", "RK_VTS_EMAS", "cam@example.com", "cam@example.com"},
      {"edMotionSmtpHost", "RK_VTS_SMHN", "smtp.example.com", "smtp.example.com"},
      {"edMotionSmtpPort", "RK_VTS_SMP", "2525", "2525"},
      {"edMotionSmtpUser", "RK_VTS_SMPU", h("mailer"), "mailer"},
      {"edMotionSmtpPassword", "RK_VTS_SMPP", h("mail-pass"), "mail-pass"},
      {"edStatusTo", "RK_VTS_SEA", "status@example.com", "status@example.com"},
      {"edStatusHost", "RK_VTS_SEH", "status.example.com", "status.example.com"},
      {"edStatusPort", "RK_VTS_SEP", "587", "587"},
      {"edStatusFrom", "RK_VTS_SES", "from-status@example.com", "from-status@example.com"},
      {"edStatusUser", "RK_VTS_EMU", h("status-user"), "status-user"},
      {"edStatusPassword", "RK_VTS_EMPP", h("status-pass"), "status-pass"},
      {"cbAlarmSound", "RK_VTS_ASEN", "1", "1"},
      {"edAlarmSoundFile", "RK_VTS_ALS", "/sounds/alarm.wav", "/sounds/alarm.wav"},
      {"seAlarmEvents", "RK_VTS_ALI", "3", "3"},
      {"seAlarmMailCount", "RK_VTS_AMC", "40", "40"},
      {"seAlarmMailMinutes", "RK_VTS_AMTM", "15", "15"},
      {"cbStartInTray", "RK_VTS_RMM", "1", "1"},
      {"cbNoScreenSaver", "RK_VTS_DYRE", "1", "1"},
      {"cbNoStandby", "RK_VTS_SYRE", "0", "0"},
      {"cbErrorReports", "RK_VTS_IM", "0", "0"},
      {"sePreviewColumns", "RK_VTS_THC", "3", "3"},
      {"cbDeleteRecords", "RK_VTS_DOR", "0", "0"},
      {"cbDeleteEvents", "RK_VTS_DOE", "1", "1"},
      {"cbDeleteLogs", "RK_VTS_DOL", "0", "0"},
      {"seDeleteAge", "RK_VTS_DORD", "30", "30"},
      {"cbFtpSend", "RK_VTS_SFF", "1", "1"},
      {"cbFtpPassive", "RK_VTS_FPPPA", "1", "1"},
      {"seFtpInterval", "RK_VTS_FPI", "90", "90"},
      {"edFtpHost", "RK_VTS_FPHN", "ftp.example.com", "ftp.example.com"},
      {"seFtpPort", "RK_VTS_FPP", "2121", "2121"},
      {"edFtpUser", "RK_VTS_FPU", "uploader", "uploader"},
      {"edFtpPassword", "RK_VTS_FPPS", h("ftp-pass"), "ftp-pass"},
      {"edFtpDir", "RK_VTS_FPPD", "/cams", "/cams"},
      {"cbAlarmMail", "RK_VTS_AMSE", "1", "1"},
      {"edAlarmTo", "RK_VTS_AEA", "alarm@example.com", "alarm@example.com"},
      {"edAlarmHost", "RK_VTS_AEH", "alarm.example.com", "alarm.example.com"},
      {"edAlarmPort", "RK_VTS_AEP", "465", "465"},
      {"edAlarmFrom", "RK_VTS_AES", "alarm-from@example.com", "alarm-from@example.com"},
      {"edAlarmUser", "RK_VTS_AEU", h("alarm-user"), "alarm-user"},
      {"edAlarmPassword", "RK_VTS_AEMP", h("alarm-pass"), "alarm-pass"},
      {"edLoginUser", "RK_VTS_URA", h("operator"), "operator"},
      {"edLoginPassword", "RK_VTS_URP", h("op-pass"), "op-pass"},
      {"cbRwcEnabled", "RK_VTS_CEB", "1", "1"},
      {"edRwcLogin", "RK_VTS_CLO", h("rwc-login"), "rwc-login"},
      {"edRwcPassword", "RK_VTS_CPD", h("rwc-pass"), "rwc-pass"},
      {"seRwcPort", "RK_VTS_RWCPORT", "6000", "6000"},
      {"edProxyHost", "RK_VTS_XH", "proxy.example.com", "proxy.example.com"},
      {"seProxyPort", "RK_VTS_XP", "1081", "1081"},
      {"edProxyUser", "RK_VTS_XU", h("proxy-user"), "proxy-user"},
      {"edProxyPassword", "RK_VTS_XW", h("proxy-pass"), "proxy-pass"},
      {"cmbProxyVersion", "RK_VTS_XV", "1", "1"},
      {"cbProxySmtp", "RK_VTS_XSMTP", "1", "1"},
      {"cbProxyFtp", "RK_VTS_XFTP", "0", "0"},
      {"cbProxyRly", "RK_VTS_XRLY", "1", "1"},
      {"cbProxyHttp", "RK_VTS_XHTTP", "1", "1"},
      {"edLogDir", "RK_VTS_LDR", home + "/logs", home + "/logs"},
      {"cbRlyEnabled", "RK_VTS_RLYE", "1", "1"},
      {"edRlyHost", "RK_VTS_RLYH", "relay.example.com", "relay.example.com"},
      {"seRlyPort", "RK_VTS_RLYPO", "5431", "5431"},
      {"edRlyLogin", "RK_VTS_RLYAC", "acc-7", "acc-7"},
      {"edRlyAccount", "RK_VTS_RLYU", "user-7", "user-7"},
      {"edRlyPassword", "RK_VTS_RLYP", h("rly-pass"), "rly-pass"},
      {kCfgStatusOptions, "RK_VTS_STATUSMAILOPTS", "1010", "1010"},
  };
}

// Writes one key=value line for each row. Values go in as they are, so none may contain a line
// break.
std::string IniLines(const std::vector<Case>& cases) {
  std::string lines;
  for (const Case& c : cases) lines += std::string(c.key) + "=" + c.stored + "\n";
  return lines;
}

// Searching backwards from position 0 can match only at the very start, so this is a plain prefix
// test. The tests use it on the table's own values to pick out the credential rows.
bool IsScrambled(const std::string& stored) { return stored.rfind("03AD54", 0) == 0; }

class ConfigDialog : public ::testing::Test {
 protected:
  // bgd is null in the plain ConfigDialog tests and set by the derived fixture's SetUp. config
  // points into home, so the dialog has to be gone before the fixture.
  TConfigDialogEnv Env() {
    TConfigDialogEnv env;
    env.config = &home.Config();
    env.bgd = bgd;
    env.relayHost = kRelayHost;
    return env;
  }
  // The program's message box shown by the next step, answered; its text.
  void CaptureMessage(std::string* text) {
    // Only registers the answer, so it has to be called before the step that opens the box, and
    // text has to live until then. accept() closes the box, which lets the waiting call return.
    testing::WhenModalShown([text](QWidget* w) {
      auto* box = dynamic_cast<Tfm_cam_info*>(w);
      ASSERT_NE(box, nullptr);
      *text = box->Text().toStdString();
      box->accept();
    });
  }

  DesktopHome home;
  std::shared_ptr<TMainBgdDispatcher> bgd;
};

TEST_F(ConfigDialog, TheHandLaidTableCoversEveryControl) {
  const auto cases = HandLaidCases(home.dir.Path());
  // Checks one direction: each field of the dialog needs a row with the same control and key, so a
  // new field without a row fails here. Rows without a field are allowed, as for the status
  // options.
  for (const TConfigField& f : ConfigFields()) {
    const bool covered = std::any_of(cases.begin(), cases.end(), [&](const Case& c) {
      return std::string(c.control) == f.Control && std::string(c.key) == f.Key;
    });
    EXPECT_TRUE(covered) << f.Control << " " << f.Key;
  }
}

TEST_F(ConfigDialog, EveryPageLoadsItsKeysAndSavesThemBack) {
  const auto cases = HandLaidCases(home.dir.Path());
  home.WriteCommon(IniLines(cases));
  // Autostart is no key in the INI file but a file of its own, so it is switched on separately
  // from the table.
  home.Config().AddAutostart();
  Tfm_vcam_config dialog(Env());
  dialog.Load();
  // Filling the controls by Load must not count as an edit, or Cancel would ask its question on an
  // untouched dialog.
  EXPECT_FALSE(dialog.IsModified());
  const TConfigValues shown = dialog.Values();
  for (const Case& c : cases) EXPECT_EQ(shown.at(c.control), c.shown) << c.control;
  EXPECT_EQ(shown.at(kCfgAutostart), "1");
  // Every control sits on its own page of the notebook, shown unless it is hidden.
  auto* pages = Child<QStackedWidget>(&dialog, "PageControl1");
  // ASSERT, because the pages are fetched by number below and a missing one would be null.
  ASSERT_EQ(pages->count(), kConfigPageCount);
  for (const TConfigField& f : ConfigFields()) {
    QWidget* control = Child<QWidget>(&dialog, f.Control);
    EXPECT_TRUE(pages->widget(f.Page)->isAncestorOf(control)) << f.Control;
    // Asks whether the control would be seen if its page were shown. The dialog is not open here,
    // so isVisible would be false for each control.
    EXPECT_EQ(control->isVisibleTo(pages->widget(f.Page)), !f.Hidden) << f.Control;
    if (f.Kind == TConfigFieldKind::Password) {
      EXPECT_EQ(qobject_cast<QLineEdit*>(control)->echoMode(), QLineEdit::Password) << f.Control;
    }
  }

  // Every value changed in its control is saved to its key.
  TConfigValues edited;
  std::map<std::string, std::string> expected;  // key -> stored text (clear text for credentials)
  for (const Case& c : cases) {
    std::string value;
    const TConfigField* f = FindConfigField(c.control);
    if (!f) {
      // A row that is not in the field table gets this text, the status options' "1010" with each
      // digit turned round.
      value = "0101";
    } else if (f->Kind == TConfigFieldKind::Check) {
      value = c.shown == "1" ? "0" : "1";
    } else if (f->Kind == TConfigFieldKind::Spin || f->Kind == TConfigFieldKind::Combo) {
      // One above the minimum is accepted by any control whose range holds at least two values, so
      // the test need not know the single limits.
      value = std::to_string(f->Min + 1);
    } else if (f->Kind == TConfigFieldKind::Port) {
      value = "99";
    } else {
      // For the folders this names a new one beside the old, such as recB-x for recB, which does
      // not exist yet and has to be created by the save.
      value = c.shown + "-x";
    }
    edited[c.control] = value;
    expected[c.key] = value;
  }
  edited[kCfgAutostart] = "0";
  dialog.SetValues(edited);
  // Unlike Load, SetValues counts as an edit.
  EXPECT_TRUE(dialog.IsModified());
  ASSERT_TRUE(dialog.Save());
  for (const Case& c : cases) {
    // Credentials are unscrambled first and compared in clear text; the other values must stand in
    // the file exactly as entered.
    const std::string stored = home.Stored(c.key);
    if (IsScrambled(c.stored))
      EXPECT_EQ(HandUnscrambleHex(stored), expected[c.key]) << c.key;
    else
      EXPECT_EQ(stored, expected[c.key]) << c.key;
  }
  // Autostart was edited to "0", so saving has to remove its file.
  EXPECT_FALSE(std::filesystem::exists(TVRavUvefig::GetAutostartFileName()));
  const std::string file = ReadFileBytes(home.IniPath());
  for (const Case& c : cases)
    if (IsScrambled(c.stored)) {
      // No credential may stand in the file in clear. The new value is the old one plus "-x", so a
      // search for the old text finds either of them.
      EXPECT_EQ(file.find(c.shown), std::string::npos) << c.key;
    }
  // The folders were made before they were stored.
  EXPECT_TRUE(std::filesystem::is_directory(expected["RK_VISTREL_STDB"]));
  EXPECT_TRUE(std::filesystem::is_directory(expected["RK_VTS_LDR"]));
  // The store reloaded its cache: the alarm e-mail is off now.
  EXPECT_FALSE(home.Config().IsAlarmMailReady());
}

TEST_F(ConfigDialog, AnEmptyFileShowsTheDialogsDefaults) {
  Tfm_vcam_config dialog(Env());
  dialog.Load();
  const TConfigValues v = dialog.Values();
  // The log is written to the home folder while no folder is set: the page shows it.
  const std::string logDir = home.dir.Path();
  // No file is written before this dialog loads, so these values come from the dialog and the
  // store alone. Below, at() throws on a name the dialog does not know, so a misspelt control
  // fails the test instead of passing as an empty value.
  const std::map<std::string, std::string> defaults = {
      {"edRecordDirA", home.dir.File("data/frms")},
      {"edRecordDirB", ""},
      {"seMinFreeSpace", "5"},
      {"cbForceRecording", "1"},
      {"edMotionSmtpPort", "25"},
      {"edStatusPort", "25"},
      {"edAlarmPort", "25"},
      {"seAlarmEvents", "1"},
      {"seAlarmMailCount", "1"},
      {"seAlarmMailMinutes", "1"},
      {"cbErrorReports", "1"},
      {"sePreviewColumns", "2"},
      {"cbDeleteRecords", "1"},
      {"cbDeleteEvents", "1"},
      {"cbDeleteLogs", "1"},
      {"seDeleteAge", "5"},
      {"seFtpInterval", "1"},
      {"seFtpPort", "21"},
      {"edFtpDir", "/"},
      {"seRwcPort", "5435"},
      {"seProxyPort", "1080"},
      {"cmbProxyVersion", "2"},
      {"edLogDir", logDir},
      {"seRlyPort", "5430"},
      {"edRlyHost", kRelayHost},
      {"cbAlarmMail", "0"},
      {kCfgAutostart, "0"},
      {kCfgStatusOptions, "0000"},
  };
  for (const auto& [control, value] : defaults) EXPECT_EQ(v.at(control), value) << control;
}

TEST_F(ConfigDialog, EdgeCasesOfFoldersAndTheProxyLogin) {
  const std::string folderB = home.dir.File("onlyB");
  // Folder B is only named, not created; the save has to make it.
  home.WriteCommon("RK_VISTREL_STDB=" + folderB + "\nRK_VTS_XU=" + HandScrambledHex("proxy-user") + "\n");
  {
    // The block ends the first dialog before the second one is made.
    Tfm_vcam_config dialog(Env());
    dialog.Load();
    // Takes over everything the dialog shows and empties two fields. The proxy user is not
    // touched, so finding it again in the file shows that a credential survives a load and a save.
    TConfigValues v = dialog.Values();
    // Folder A empty with folder B set: both keys hold folder B.
    v["edRecordDirA"] = "";
    v["edLogDir"] = "";
    dialog.SetValues(v);
    ASSERT_TRUE(dialog.Save());
  }
  EXPECT_EQ(home.Stored("RK_VISTREL_STD"), folderB);
  EXPECT_EQ(home.Stored("RK_VISTREL_STDB"), folderB);
  EXPECT_EQ(HandUnscrambleHex(home.Stored("RK_VTS_XU")), "proxy-user");
  {
    // An empty log folder is shown as the folder the log is written to, and a save
    // that leaves it as shown keeps the setting empty: the log stays where it is.
    home.WriteCommon("");
    Tfm_vcam_config dialog(Env());
    dialog.Load();
    // Read before the save, to compare with the folder in use afterwards.
    const std::string inUse = home.Config().GetLogDir();
    EXPECT_EQ(dialog.Values().at("edLogDir"), inUse);
    ASSERT_TRUE(dialog.Save());
    EXPECT_EQ(home.Stored("RK_VTS_LDR"), "");
    EXPECT_EQ(home.Config().GetLogDir(), inUse);
  }
}

TEST_F(ConfigDialog, AValueTheStoreCannotTakeIsRefusedOnItsPageAndNothingIsSaved) {
  const std::string blocker = home.dir.File("a-file");
  // A plain file where a folder is needed: no directory can be created below it, whatever rights
  // the test runs with, so both folder rows fail reliably.
  testing::WriteFileBytes(blocker, "x");
  // reason is a piece of the message that must appear. The bytes in the first row are one Chinese
  // character in UTF-8, which has no place in Windows-1250. The last two rows expect the path that
  // got in the way.
  struct Refusal {
    const char* control;
    std::string value;
    int page;
    std::string reason;
  } refusals[] = {
      {"edRwcPassword", "heslo-\xE5\xAF\x86", cpgRwc, "Windows-1250"},
      {"edProxyUser", std::string(300, 'u'), cpgProxy, "too long"},
      {"edRecordDirB", blocker + "/sub", cpgRecording, blocker},
      {"edLogDir", blocker + "/logs", cpgLog, blocker},
  };
  home.WriteCommon("RK_VTS_MHS=9\n");
  for (const Refusal& r : refusals) {
    const std::string before = ReadFileBytes(home.IniPath());
    Tfm_vcam_config dialog(Env());
    dialog.Load();
    TConfigValues v = dialog.Values();
    // A valid change goes along with the bad one. The file must stay the same byte for byte, so
    // the good value may not be saved on its own.
    v["seMinFreeSpace"] = "20";
    v[r.control] = r.value;
    if (std::string(r.control) == "edProxyUser") {
      // The edit takes at most 255 characters; the store's check stands behind it.
      EXPECT_FALSE(SaveConfigValues(home.Config(), v) == std::nullopt);
      continue;
    }
    dialog.SetValues(v);
    // Starts from a page that none of the refusals belongs to, so the right page at the end was
    // turned to by Save.
    dialog.ShowPage(cpgOther);
    std::string message;
    // Registered before Save, which shows the refusal in a message box and returns only when that
    // is closed.
    CaptureMessage(&message);
    EXPECT_FALSE(dialog.Save()) << r.control;
    EXPECT_EQ(dialog.CurrentPage(), r.page) << r.control;
    EXPECT_NE(message.find(r.reason), std::string::npos) << message;
    EXPECT_EQ(message.rfind("Nastavení nebylo uloženo: ", 0), 0u) << message;
    EXPECT_EQ(ReadFileBytes(home.IniPath()), before) << r.control;
    EXPECT_FALSE(dialog.IsConfirmed());
  }
}

TEST_F(ConfigDialog, CancelAfterAnEditAsksAndNoKeepsTheDialogOpen) {
  home.WriteCommon("RK_VTS_THC=1\n");
  // Row 1 closes without a question because nothing was edited. In row 2 the answer is no and the
  // dialog stays open; in row 3 it is yes and the dialog closes.
  struct Step {
    bool edit;
    bool answer;
    bool asked;
    bool closed;
  } steps[] = {{false, false, false, true}, {true, false, true, false}, {true, true, true, true}};
  for (const Step& s : steps) {
    const std::string before = ReadFileBytes(home.IniPath());
    Tfm_vcam_config dialog(Env());
    dialog.Load();
    dialog.show();
    // The file holds 1, so 3 is a real change and marks the dialog as modified.
    if (s.edit) Child<QSpinBox>(&dialog, "sePreviewColumns")->setValue(3);
    std::string question;
    if (s.edit)
      testing::WhenModalShown([&](QWidget* w) {
        auto* yesno = dynamic_cast<Tfm_vts_yesno*>(w);
        ASSERT_NE(yesno, nullptr);
        question = yesno->Text().toStdString();
        // In the question window VTSButton2 is yes and VTSButton1 is no. The VTSButton2 clicked
        // below belongs to the configuration dialog and is its Cancel.
        yesno->findChild<TVTSButton*>(s.answer ? "VTSButton2" : "VTSButton1")->Click();
      });
    Child<TVTSButton>(&dialog, "VTSButton2")->Click();
    EXPECT_EQ(question, s.asked ? "Ukončit bez uložení?" : "");
    EXPECT_EQ(!dialog.isVisible(), s.closed);
    EXPECT_FALSE(dialog.IsConfirmed());
    // Holds for all three rows: leaving by Cancel never writes, whatever the answer was.
    EXPECT_EQ(ReadFileBytes(home.IniPath()), before);
  }
}

TEST_F(ConfigDialog, ConfirmSavesOnceAndClosesAndOnlyOneDialogOpens) {
  home.WriteCommon("RK_VTS_THC=1\n");
  int reloads = 0;
  // A store of the test's own on the same file, whose callback counts the reloads. A save writes
  // many keys and still must reload once, not once for each key.
  TVRavUvefig config([&](TVRavUvefig&) { ++reloads; });
  TConfigDialogEnv env = Env();
  env.config = &config;
  Tfm_vcam_config dialog(env);
  EXPECT_EQ(Tfm_vcam_config::Current(), &dialog);
  // The dialog counts as the current one from its construction on, before it is shown, so the
  // second call returns at once and opens no window.
  EXPECT_FALSE(ExecuteConfigDialog(env));  // a second one is refused
  dialog.Load();
  dialog.show();
  Child<QSpinBox>(&dialog, "sePreviewColumns")->setValue(3);
  Child<TVTSButton>(&dialog, "VTSButton1")->Click();
  EXPECT_TRUE(dialog.IsConfirmed());
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(home.Stored("RK_VTS_THC"), "3");
  EXPECT_EQ(reloads, 1);
}

TEST_F(ConfigDialog, DefaultButtonsFillTheEmptyFieldsFromTheMotionEmail) {
  // The status page starts with a host of its own and port 0. The host is kept because it is not
  // empty, while 0 counts as not set and is replaced by the motion e-mail's 2525.
  home.WriteCommon(
      "RK_VTS_SMHN=smtp.example.com\nRK_VTS_SMP=2525\nRK_VTS_EMA=to@example.com\n"
      "RK_VTS_EMAS=from@example.com\nRK_VTS_SMPU=" +
      HandScrambledHex("u1") + "\nRK_VTS_SMPP=" + HandScrambledHex("p1") +
      "\nRK_VTS_SEH=own.example.com\nRK_VTS_SEP=0\n" +
      "RK_VTS_RLYFAC=free-acc\nRK_VTS_RLYFU=free-user\nRK_VTS_RLYFP=" + HandScrambledHex("free-pass") + "\n");
  Tfm_vcam_config dialog(Env());
  dialog.Load();
  Child<TVTSButton>(&dialog, "btStatusDefaults")->Click();
  Child<TVTSButton>(&dialog, "btRlyDefaults")->Click();
  const TConfigValues v = dialog.Values();
  // edAlarmHost stays empty: the button of the status page fills that page only. The relay fields
  // come from the free account's keys, the password in clear.
  const std::map<std::string, std::string> expected = {
      {"edStatusHost", "own.example.com"},
      {"edStatusPort", "2525"},
      {"edStatusTo", "to@example.com"},
      {"edStatusFrom", "from@example.com"},
      {"edStatusUser", "u1"},
      {"edStatusPassword", "p1"},
      {"edAlarmHost", ""},
      {"edRlyLogin", "free-acc"},
      {"edRlyAccount", "free-user"},
      {"edRlyPassword", "free-pass"},
      {"seRlyPort", "5430"},
      {"edRlyHost", kRelayHost},
  };
  for (const auto& [control, value] : expected) EXPECT_EQ(v.at(control), value) << control;
  // The buttons only fill controls. The values are unsaved edits until the dialog is confirmed.
  EXPECT_TRUE(dialog.IsModified());
}

// ---- Settings tests through the core's dispatcher --------------------------------

class ConfigDialogTests : public ConfigDialog {
 protected:
  // The dispatcher gets a plain pointer to the core, so the core is made first and must outlive
  // it. Setting bgd here is what lets the base class's Env pass it on.
  void SetUp() override {
    core = std::make_unique<testing::FakeBgdCore>(home.Config());
    bgd = std::make_shared<TMainBgdDispatcher>(kCoreBgdName, core.get(), TCameraLogCallback{}, nullptr);
  }
  void TearDown() override {
    // The order matters. A test may have left the worker held, and Shutdown would wait for it, so
    // it is released first. bgd belongs to the base class and would otherwise be destroyed after
    // core, which it points to, so it is dropped here by hand. The progress window is shared by
    // the process and is freed last.
    core->Release();
    bgd->Shutdown();
    bgd.reset();
    FreeProgressDialog();
  }
  // Hides the base class's Env rather than overriding it; tests of this fixture get this one. The
  // added function lets the dialog take back its own requests from the queue.
  TConfigDialogEnv Env() {
    TConfigDialogEnv env = ConfigDialog::Env();
    env.cancelRequests = [this](const TBgdRequestCallback& c) { bgd->CancelByCallback(c); };
    return env;
  }
  // Runs the page's test and returns the message it ends with.
  std::string RunTest(Tfm_vcam_config& dialog, int page) {
    // StartTest returns while the request still runs on the worker, so the progress window can be
    // checked in between. The result comes back through the message loop, which is why the wait
    // pumps. After 60 seconds without a result the text stays empty, and the caller's comparison
    // fails.
    std::string message;
    CaptureMessage(&message);
    dialog.StartTest(page);
    EXPECT_TRUE(dialog.TestRunning());
    EXPECT_TRUE(ProgressDialog() && ProgressDialog()->isVisible());
    testing::PumpUntil([&] { return !message.empty(); }, 60000);
    EXPECT_FALSE(dialog.TestRunning());
    EXPECT_FALSE(ProgressDialog() && ProgressDialog()->isVisible());
    return message;
  }

  std::unique_ptr<testing::FakeBgdCore> core;
};

TEST_F(ConfigDialogTests, SmtpTestOfEachPageAgainstARealServer) {
  testing::SmtpPeer peer("mailer", "mail-pass");
  if (!peer.Error().empty()) VISTREL_PEER_MISSING() << peer.Error();
  // The order of the names is fixed: host, port, user, password, recipient, sender. The steps
  // below fill them by position.
  struct Page {
    int page;
    const char* fields[6];
  } pages[] = {
      {cpgMotionSmtp,
       {"edMotionSmtpHost", "edMotionSmtpPort", "edMotionSmtpUser", "edMotionSmtpPassword", "edMotionMailTo",
        "edMotionMailFrom"}},
      {cpgStatusSmtp,
       {"edStatusHost", "edStatusPort", "edStatusUser", "edStatusPassword", "edStatusTo", "edStatusFrom"}},
      {cpgAlarmMail, {"edAlarmHost", "edAlarmPort", "edAlarmUser", "edAlarmPassword", "edAlarmTo", "edAlarmFrom"}},
  };
  Tfm_vcam_config dialog(Env());
  dialog.Load();
  size_t mails = 0;
  for (const Page& p : pages) {
    // A recipient of its own for each page shows in the received mail that the test read that
    // page's fields and not another's.
    const std::string to = "page" + std::to_string(p.page) + "@example.com";
    TConfigValues v = dialog.Values();
    v[p.fields[0]] = "127.0.0.1";
    v[p.fields[1]] = std::to_string(peer.Port());
    v[p.fields[2]] = "mailer";
    v[p.fields[3]] = "mail-pass";
    v[p.fields[4]] = to;
    v[p.fields[5]] = "vistrel@example.com";
    dialog.SetValues(v);
    EXPECT_EQ(RunTest(dialog, p.page), "Nastavení SMTP je v pořádku") << p.page;
    const auto received = peer.Mails();
    // Counts over all pages. A mail sent by the wrong-password run of one page would make the
    // count too high on the next.
    ASSERT_EQ(received.size(), ++mails);
    EXPECT_EQ(received.back().RcptTos, to);
    EXPECT_EQ(received.back().AuthLogin, "mailer");
    EXPECT_EQ(received.back().Subject, "Vistrel - Test of SMTP Setup");

    // The wrong password doubles as the word to look for: the error text must not repeat it.
    v[p.fields[3]] = "wrong";
    dialog.SetValues(v);
    const std::string failed = RunTest(dialog, p.page);
    EXPECT_EQ(failed.rfind("Error in SMTP Setup: ", 0), 0u) << failed;
    EXPECT_EQ(failed.find("wrong"), std::string::npos) << failed;
  }
  // The tests save nothing.
  EXPECT_FALSE(std::filesystem::exists(home.IniPath()) &&
               ReadFileBytes(home.IniPath()).find("127.0.0.1") != std::string::npos);
}

TEST_F(ConfigDialogTests, FtpTestAgainstARealServer) {
  testing::VsftpdPeer peer;
  if (!peer.Error().empty()) VISTREL_PEER_MISSING() << peer.Error();
  Tfm_vcam_config dialog(Env());
  dialog.Load();
  TConfigValues v = dialog.Values();
  v["edFtpHost"] = "127.0.0.1";
  v["seFtpPort"] = std::to_string(peer.Port());
  v["edFtpUser"] = "anonymous";
  v["edFtpPassword"] = "secret-ftp-pass";
  v["cbFtpPassive"] = "1";
  v["edFtpDir"] = "/pub";
  dialog.SetValues(v);
  EXPECT_EQ(RunTest(dialog, cpgFtp), "Nastavení FTP je v pořádku");
  // The check leaves nothing behind: its temporary file must be gone from the server's folder,
  // looked up on the disk and not through FTP.
  EXPECT_FALSE(std::filesystem::exists(peer.Root() + "/pub/ftpsetup.tmp"));
  // The login still works and only the folder is wrong, so this reaches the error after the login.
  // The message must not contain the password here either.
  v["edFtpDir"] = "/missing";
  dialog.SetValues(v);
  const std::string failed = RunTest(dialog, cpgFtp);
  EXPECT_EQ(failed.rfind("Error in FTP Setup: ", 0), 0u) << failed;
  EXPECT_EQ(failed.find("secret-ftp-pass"), std::string::npos) << failed;

  // The folder button browses the server with the page's settings.
  v["edFtpDir"] = "/";
  dialog.SetValues(v);
  // Opens pub with a double click and confirms, so the chosen path is the start "/" plus "pub".
  // Registered before the button is clicked, because Click returns only after the window has
  // closed; the field can therefore be checked at once.
  testing::WhenModalShown([](QWidget* w) {
    auto* list = Child<QListWidget>(w, "ListBox2");
    const auto pub = list->findItems("pub", Qt::MatchExactly);
    // Exactly one match is needed before the first element is used.
    ASSERT_EQ(pub.size(), 1);
    emit list->itemDoubleClicked(pub[0]);
    Child<TVTSButton>(w, "VTSButton3")->Click();
  });
  Child<TVTSButton>(&dialog, "btFtpDir")->Click();
  EXPECT_EQ(Child<QLineEdit>(&dialog, "edFtpDir")->text().toStdString(), "/pub");
}

TEST_F(ConfigDialog, FolderButtonsPutTheChosenFolderIntoTheirField) {
  Tfm_vcam_config dialog(Env());
  dialog.Load();
  const std::string chosen = home.dir.File("logs-here");
  // The folder has to exist for the folder window to start in it.
  std::filesystem::create_directory(chosen);
  Child<QLineEdit>(&dialog, "edLogDir")->setText(QString::fromStdString(chosen));
  std::string title;
  testing::WhenModalShown([&](QWidget* w) {
    title = w->windowTitle().toStdString();
    // Accepted without choosing anything, so the window gives back the folder it was opened with.
    // The field keeps its text only if that text was handed over as the start.
    dynamic_cast<QDialog*>(w)->accept();
  });
  Child<TVTSButton>(&dialog, "btLogDir")->Click();
  EXPECT_EQ(title, "Adresář log souboru");
  EXPECT_EQ(Child<QLineEdit>(&dialog, "edLogDir")->text().toStdString(), chosen);
}

TEST_F(ConfigDialogTests, ATestWhoseAddressSitsOnAnotherPageAsksForItThere) {
  // The motion server's test mails to the motion mail page's addresses.
  Tfm_vcam_config dialog(Env());
  dialog.Load();
  TConfigValues v = dialog.Values();
  v["edMotionSmtpHost"] = "127.0.0.1";
  v["edMotionMailTo"] = "";
  v["edMotionMailFrom"] = "camera@example.com";
  dialog.SetValues(v);
  // Starts on the server's page, so that the turn to the recipient's page, checked below, can only
  // come from StartTest.
  dialog.ShowPage(cpgMotionSmtp);
  std::string message;
  CaptureMessage(&message);
  dialog.StartTest(cpgMotionSmtp);
  EXPECT_FALSE(dialog.TestRunning());
  // The missing address is noticed before a request is made: nothing is queued and no test runs.
  EXPECT_EQ(bgd->GetQueueCount(), 0);
  EXPECT_EQ(dialog.CurrentPage(), FindConfigField("edMotionMailTo")->Page);
  EXPECT_EQ(message, "Test odešle zkušební e-mail: vyplňte na této stránce adresu příjemce a odesílatele.");
}

TEST_F(ConfigDialogTests, TheRelayPageOffersTheRelayServiceWhenTheProgramGaveNoHost) {
  DesktopHome other;
  TVRavUvefig& config = other.Config();
  // Three steps, traced by the calls: the host given by the program comes first, then the setting,
  // then the built-in default. The setting is written only after the first two checks, so the last
  // one must find it.
  EXPECT_EQ(RelayServiceHost(&config, ""), kDefaultRlyServiceHost);
  EXPECT_EQ(RelayServiceHost(&config, "given.example"), "given.example");
  config.WriteString(RK_VTS_RLYSERVICE, "relay.example");
  EXPECT_EQ(RelayServiceHost(&config, ""), "relay.example");
}

TEST_F(ConfigDialogTests, AResultThatArrivesAfterTheDialogClosedGoesNowhere) {
  bool shown = false;
  // No message is expected. Should one appear all the same, it is noted and closed, so the test
  // fails instead of hanging in a modal window.
  testing::WhenModalShown([&](QWidget* w) {
    shown = true;
    dynamic_cast<QDialog*>(w)->accept();
  });
  // Set before the test starts, so the worker stops inside the request and the dialog can be
  // destroyed at exactly that point.
  core->Hold();
  {
    Tfm_vcam_config dialog(Env());
    dialog.Load();
    dialog.StartTest(cpgFtp);  // runs and is held on the worker
    ASSERT_TRUE(core->WaitHeld(30000));
    // Queued behind it: detached when the dialog goes.
    dialog.StartTest(cpgMotionSmtp);  // refused while a test runs
    // The held request still counts as one, and the second StartTest has added none.
    EXPECT_EQ(bgd->GetQueueCount(), 1);
  }
  // Destroying the dialog must also put away the progress window, though the request is still
  // running.
  EXPECT_FALSE(ProgressDialog() && ProgressDialog()->isVisible());
  // The worker now finishes for a dialog that is gone, and its result must be dropped without
  // touching it.
  core->Release();
  testing::PumpUntil([&] { return bgd->GetQueueCount() == 0; }, 30000);
  testing::PumpUntil([] { return false; }, 200);  // whatever was posted has arrived
  EXPECT_FALSE(shown);
}

TEST_F(ConfigDialogTests, BreakDetachesTheQueuedTest) {
  core->Hold();
  // Another owner's request keeps the worker busy, so the dialog's test waits in the queue.
  auto other = std::make_unique<TMbtReqDataCheckFtp>();
  int otherDone = 0;
  // This callback is made with the fixture and the counter, not with the dialog, so cancelling by
  // the dialog's callback must not match it.
  QueueFtpCheck(*bgd, std::move(other),
                TBgdRequestCallback(this, &otherDone, [&otherDone](TBgdRequestData*, TBgdRequest*) { ++otherDone; }));
  ASSERT_TRUE(core->WaitHeld(30000));
  bool shown = false;
  testing::WhenModalShown([&](QWidget* w) {
    shown = true;
    dynamic_cast<QDialog*>(w)->accept();
  });
  Tfm_vcam_config dialog(Env());
  dialog.Load();
  dialog.StartTest(cpgFtp);
  // One request held on the worker and the dialog's own waiting behind it.
  EXPECT_EQ(bgd->GetQueueCount(), 2);
  Child<TVTSButton>(ProgressDialog(), "VTSButton2")->Click();  // "Přerušit"
  // The dialog is free again right after the click, while the worker is still held by the other
  // request.
  EXPECT_FALSE(dialog.TestRunning());
  core->Release();
  testing::PumpUntil([&] { return bgd->GetQueueCount() == 0; }, 30000);
  testing::PumpUntil([] { return false; }, 200);
  // The other owner's request ran to its end and reported once; only the dialog's was taken out of
  // the queue.
  EXPECT_EQ(otherDone, 1);
  EXPECT_FALSE(shown);
}

}  // namespace
}  // namespace vistrel
