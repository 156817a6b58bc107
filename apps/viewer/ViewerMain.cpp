#include "apps/viewer/ViewerMain.h"

#include <QApplication>
#include <QPointer>
#include <filesystem>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/MachineInfo.h"
#include "core/base/QvLang.h"
#include "core/base/StringTools.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/AppendFile.h"
#include "core/platform/Folders.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"
#include "core/platform/PlatformLog.h"
#include "ui/ProgramMessage.h"
#include "ui/QtMessageBridge.h"
#include "ui/RecordViewer.h"
#include "ui/UiProbe.h"
#include "ui/ViewerLaunchParam.h"

namespace vistrel {

void WriteViewerLogLine(const std::string& path, const std::string& text) {
  try {
    AppendToFile(path, FormatDateTime("dd.mm.yy hh:nn:ss:zzz", Now()) + " - " + LineBreaksToSpaces(text) + "\r\n");
  } catch (...) {
    // The log never stops the viewer.
  }
}

std::unique_ptr<TNamedMutex> TakeViewerInstance() {
  bool exists = false;
  std::unique_ptr<TNamedMutex> instance = TNamedMutex::Create("VTSVIEWER", exists);
  if (exists || !instance || !instance->Owned()) return nullptr;
  return instance;
}

int ViewerLanguage(const std::vector<std::string>& arguments, const std::string& iniPath) {
  if (!arguments.empty()) {
    const int32_t given = ParseViewerLaunchParam(arguments[0]).Language;
    if (given >= 0) return given;
  }
  std::error_code ec;
  if (!std::filesystem::exists(iniPath, ec)) return qvlCzech;
  try {
    TVRavUvefig config({}, iniPath);
    return config.GetLanguage();
  } catch (const std::exception&) {
    return qvlCzech;  // a configuration that cannot be read chooses nothing
  }
}

int RunVtsViewer(const std::vector<std::string>& arguments) {
  const std::string home = HomeDir();
  ForceDirectories(home, 0700);
  const std::string logPath = JoinPath(home, "vtsviewer.log");
  const std::string iniPath = JoinPath(home, "vistrel.ini");

  TQtMessageBridge bridge;
  const std::unique_ptr<TUiProbe> probe = TUiProbe::FromEnvironment();
  int language = qvlCzech;
  try {
    language = ViewerLanguage(arguments, iniPath);
  } catch (const std::exception& e) {
    // A malformed argument is refused with its message, before any window opens.
    WriteViewerLogLine(logPath, e.what());
    ShowProgramMessage(e.what(), nullptr);
    return 1;
  }
  LangManager().SetLanguage(static_cast<TQvLangType>(language));

  QPointer<Tfm_vts_viewer> window;
  // The application's error handler: the message goes to the log and to the user.
  const auto appException = [logPath, &window](const std::string& message) {
    WriteViewerLogLine(logPath, message);
    ShowProgramMessage(message, window.data());
  };
  TViewerWindowOptions options;
  options.writeLogLine = [logPath](const std::string& line) { WriteViewerLogLine(logPath, line); };
  options.appException = appException;
  options.version = GetProgramVersion();
  // The folders come from the configuration only when there is one.
  options.folders = [iniPath]() -> std::pair<std::string, std::string> {
    std::error_code ec;
    if (!std::filesystem::exists(iniPath, ec)) return {};
    TVRavUvefig config({}, iniPath);
    return {config.GetStorageDir(), config.GetBackupDir()};
  };
  // What escapes a handler or a thread of the platform: its line in the log; shown on
  // the main thread, whichever thread it came from.
  SetPlatformLogger([logPath](const std::string& line) { WriteViewerLogLine(logPath, line); });
  SetPlatformErrorHook([logPath, &window](TErrorSender, const std::string& line) {
    WriteViewerLogLine(logPath, line);
    QMetaObject::invokeMethod(
        qApp, [line, &window] { ShowProgramMessage(line, window.data()); }, Qt::QueuedConnection);
  });
  struct Unhook {
    ~Unhook() {
      SetPlatformErrorHook({});
      SetPlatformLogger({});
    }
  } unhook;
  auto* form = new Tfm_vts_viewer(std::move(options));
  window = form;
  const auto showError = [form](const std::string& text, TCameraLogAdvancedInfo) { form->ShowErrorText(text); };
  try {
    if (arguments.empty()) {
      form->OpenRecords(0, vsmFolderA, "", showError, true);
    } else {
      form->OpenRemoteSource(0, true, arguments[0], "", showError);
    }
  } catch (const std::exception& e) {
    WriteViewerLogLine(logPath, e.what());
    ShowProgramMessage(e.what(), form);
    delete form;
    return 1;
  }
  form->show();
  form->StartListTimer();
  const int code = bridge.Exec();
  // A quit of the loop (a signal) ends the program with the window still there, modal
  // windows included: it ends as closing it would, with its end in the log.
  delete window.data();
  return code;
}

void RequestViewerEnd(MessageLoop& mainLoop) { mainLoop.PostQuit(0); }

}  // namespace vistrel
