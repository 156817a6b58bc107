#include "apps/viewer/ViewerMain.h"

#include <filesystem>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/MachineInfo.h"
#include "core/base/StringTools.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/AppendFile.h"
#include "core/platform/Folders.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"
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

int RunVtsViewer(const std::vector<std::string>& arguments) {
  const std::string home = HomeDir();
  ForceDirectories(home, 0700);
  const std::string logPath = JoinPath(home, "vtsviewer.log");
  const std::string iniPath = JoinPath(home, "vistrel.ini");

  TQtMessageBridge bridge;
  const std::unique_ptr<TUiProbe> probe = TUiProbe::FromEnvironment();
  if (!arguments.empty()) {
    try {
      ParseViewerLaunchParam(arguments[0]);
    } catch (const std::exception& e) {
      // A malformed argument is refused with its message, before any window opens.
      WriteViewerLogLine(logPath, e.what());
      ShowProgramMessage(e.what(), nullptr);
      return 1;
    }
  }
  TViewerWindowOptions options;
  options.writeLogLine = [logPath](const std::string& line) { WriteViewerLogLine(logPath, line); };
  options.version = GetProgramVersion();
  // The folders come from the configuration only when there is one.
  options.folders = [iniPath]() -> std::pair<std::string, std::string> {
    std::error_code ec;
    if (!std::filesystem::exists(iniPath, ec)) return {};
    TVRavUvefig config({}, iniPath);
    return {config.GetStorageDir(), config.GetBackupDir()};
  };
  auto* form = new Tfm_vts_viewer(std::move(options));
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
  return bridge.Exec();
}

}  // namespace vistrel
