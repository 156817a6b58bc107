#pragma once
// The updater's install step: the version manager of the update client with `Install`
// added. A program that wants to be updated placed signed update packages in a folder,
// started the updater with six arguments and ended; `Install` waits until it has gone,
// picks the first suitable package (checking its signature again), unpacks the new
// program file beside the old one, swaps the two (the old one kept as ".old") and
// starts the program again; a new program that cannot start is replaced by the old
// one again, which is started instead. No Qt here: the window is the shell around it.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/net/VersionManager.h"
#include "core/platform/Clock.h"

namespace vistrel {

struct TUpdParams {
  std::string ProgramFile;    // argument 1, double quotes removed
  std::string PackageFolder;  // argument 2, double quotes removed
  std::string ObjectName;     // argument 3
  uint16_t Language = 0;      // argument 4, not a number counts as 0
  int Scheme = 3;             // argument 5: "UCL1", "UCL2" (any case) or 3
  int PackageId = 0;          // argument 6, not a number counts as 0
};

// Waits and how the outside is reached; the defaults are the real ones.
struct TUpdOptions {
  int callerWaitMs = 20000;  // for the caller's object to go
  int tempCreateMs = 20000;  // retries of the temporary file
  int renameMs = 1000;       // retries of each delete and rename of the swap
  int pollMs = 100;          // pause between looks and retries (messages keep flowing)
  std::string publicKey;     // empty: UpdatePublicKey()
  // Does the caller's object still exist (default: its named mutex is held)?
  std::function<bool(const std::string&)> objectExists;
  // Starts the program without arguments (default: a new process); raises when it
  // cannot start.
  std::function<void(const std::string&)> startProgram;
  // Renames (default RenameFile); tests make a rename fail.
  std::function<void(const std::string& from, const std::string& to)> rename;
};

class Tdm_UpdVersionManager : public Tdm_VersionManager {
 public:
  using TCaptionEvent = std::function<void(const std::string& caption)>;
  using TMessageEvent = std::function<void(const std::string& text)>;
  // (text, value): a value below 0 clears; with a text a value above 0 is the gauge's
  // new maximum; without a text the gauge advances by the value.
  using TProgressEvent = std::function<void(const std::string& text, int64_t value)>;

  explicit Tdm_UpdVersionManager(TUpdOptions options = {});

  // The whole update run for the command line's arguments (without the program name).
  // Raises the error to show; the program has been started again by then wherever
  // it had been stopped for the update.
  void Install(const std::vector<std::string>& args, const TCaptionEvent& caption, const TMessageEvent& message,
               const TProgressEvent& progress);

  // The arguments as above; raises "Invalid parameter" for a count other than six.
  TUpdParams ReadParams(const std::vector<std::string>& args) const;
  // The text, " [" number "]" when number is 0 or more, and CR LF ">> " and the
  // command line when asked.
  [[noreturn]] void RaiseUpdateError(const std::string& text, int number, bool withCommandLine) const;
  // A magic other than the package's raises text 5, a format other than 1 text 6.
  void CheckPackageHeader(const TUpdatePackageHeader& header) const;
  // The program file with the extension ".tmp".
  static std::string TempFileName(const std::string& programFile);
  // The package in the folder that Install would choose ("" for none); packages with
  // the id that are not newer are deleted, refused signatures too (their reason in
  // refusal).
  std::string ChoosePackage(const TUpdParams& params, std::string& refusal);
  const std::string& CommandLine() const { return commandLine_; }

 private:
  void Pause(int ms);
  bool Retry(int limitMs, const std::function<bool()>& attempt);
  std::string Text(int id) const;
  void InstallPackage(const TUpdParams& params, const std::string& package, const TProgressEvent& progress);
  // options_.rename retried for renameMs; the last error in error when it never worked.
  bool RenameRetrying(const std::string& from, const std::string& to, std::string& error);

  TUpdOptions options_;
  std::string commandLine_;
};

}  // namespace vistrel
