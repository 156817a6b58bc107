/*
 * Runs one update from the six arguments to the restarted program. Install drives it:
 * ChoosePackage picks a file while the caller may still be running, then comes the wait for the
 * caller's object to go, then InstallPackage unpacks and swaps. From there on errors are mostly
 * collected and thrown only after the program has been started again. Retry paces the file work,
 * and its pauses pump messages so that the window stays alive.
 */
#include "apps/updater/UpdInstall.h"

#include "core/base/FileTools.h"
#include "core/base/LZPacker.h"
#include "core/base/MachineInfo.h"
#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"
#include "core/platform/Process.h"
#include "core/platform/Stream.h"

namespace vistrel {

namespace {

std::string WithoutQuotes(const std::string& text) { return ReplaceAll(text, "\"", ""); }

bool FolderExists(const std::string& path) {
  std::vector<TFolderEntry> entries;
  return ReadFolder(path, entries);
}

bool RegularFileExists(const std::string& path) {
  TFileInfo info;
  return StatFile(path, info) && info.Exists && info.Regular;
}

// The two files go together, so that no signature stays behind without its package.
void DeletePackage(const std::string& package) {
  RemoveFile(package);
  RemoveFile(SignatureFileName(package));
}

// 536870912 bytes. InstallPackage compares the file's size with this before it allocates a buffer
// for the whole package; a file of exactly this size still passes.
constexpr int64_t kMaxPackageSize = 512LL << 20;

}  // namespace

// Only hooks left empty get their default, so a test can replace one and keep the others real.
Tdm_UpdVersionManager::Tdm_UpdVersionManager(TUpdOptions options) : options_(std::move(options)) {
  if (!options_.objectExists) options_.objectExists = [](const std::string& name) { return TNamedMutex::Exists(name); };
  if (!options_.startProgram) {
    options_.startProgram = [](const std::string& program) { StartProcess(program, {}); };
  }
  if (!options_.rename) {
    options_.rename = [](const std::string& from, const std::string& to) { RenameFile(from, to, to); };
  }
  PublicKey = options_.publicKey.empty() ? UpdatePublicKey() : options_.publicKey;
}

std::string Tdm_UpdVersionManager::Text(int id) const { return GetText(id); }

// With number 2 the text ends in " [2]"; -1 leaves the brackets out, while 0 is shown. The command
// line is the one Install stored, so it is empty when no Install has run before.
void Tdm_UpdVersionManager::RaiseUpdateError(const std::string& text, int number, bool withCommandLine) const {
  std::string message = text;
  if (number >= 0) message += " [" + std::to_string(number) + "]";
  if (withCommandLine) message += "\r\n>> " + commandLine_;
  throw Exception(message);
}

TUpdParams Tdm_UpdVersionManager::ReadParams(const std::vector<std::string>& args) const {
  if (args.size() != 6) RaiseUpdateError(Text(utInvalidParameter), -1, true);
  TUpdParams p;
  p.ProgramFile = WithoutQuotes(args[0]);
  p.PackageFolder = WithoutQuotes(args[1]);
  p.ObjectName = args[2];
  p.Language = uint16_t(StrToIntDef0(args[3]));
  p.Scheme = SchemeFromCode(args[4]);
  p.PackageId = StrToIntDef0(args[5]);
  return p;
}

void Tdm_UpdVersionManager::CheckPackageHeader(const TUpdatePackageHeader& header) const {
  if (header.Magic != kUpdatePackageMagic) throw Exception(Text(utUnknownFormat));
  if (header.Format != kUpdatePackageFormat) throw Exception(Text(utUnsupportedVersion));
}

// The dot counts only inside the file name and not as its first character: "/opt/vts.bin" gives
// "/opt/vts.tmp", but "/opt/a.b/prog" gives "/opt/a.b/prog.tmp" and "/opt/.prog" gives
// "/opt/.prog.tmp". The result stays in the program's folder, so the swap is a rename within one
// folder.
std::string Tdm_UpdVersionManager::TempFileName(const std::string& programFile) {
  const size_t slash = programFile.rfind('/');
  const size_t dot = programFile.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    return programFile.substr(0, dot) + ".tmp";
  }
  return programFile + ".tmp";
}

// The condition is never true, so the wait lasts the full time and serves only to keep messages
// flowing.
void Tdm_UpdVersionManager::Pause(int ms) {
  WaitPumping([] { return false; }, ms);
}

// The time is checked after a failed attempt, so there is at least one attempt even with a limit
// of 0. With limit 1000 and pollMs 100, quick attempts run at about 0, 100 and so on up to 1000,
// eleven in all. An exception from the attempt ends the loop, so attempts must turn theirs into
// false.
bool Tdm_UpdVersionManager::Retry(int limitMs, const std::function<bool()>& attempt) {
  const int64_t start = RealClock().NowMs();
  for (;;) {
    if (attempt()) return true;
    if (RealClock().NowMs() - start >= limitMs) return false;
    Pause(options_.pollMs);
  }
}

// Returns the first package in list order that passes, which need not be the newest. Files that
// cannot be read or carry another id stay in the folder. The refusal names the last refused
// package and may be set even when a later one is returned.
std::string Tdm_UpdVersionManager::ChoosePackage(const TUpdParams& params, std::string& refusal) {
  uint16_t installed[4];
  GetFileVersion(params.ProgramFile, installed[0], installed[1], installed[2], installed[3]);
  TFileList list;
  ListFiles(JoinPath(params.PackageFolder, "*.upd"), 0, list);
  for (const auto& entry : list) {
    std::string package = JoinPath(params.PackageFolder, entry.Name);
    uint8_t bytes[kUpdateHeaderSize] = {};
    int64_t got = 0;
    try {
      TFileStream f(package, fmOpenRead);
      got = f.Read(bytes, kUpdateHeaderSize);
    } catch (const Exception&) {
      continue;
    }
    // A short file hands over only the bytes really read. A negative count becomes 0, because the
    // cast to size_t would make it a huge length.
    const TUpdatePackageHeader header = ParseUpdatePackageHeader(bytes, size_t(got > 0 ? got : 0));
    if (header.PackageId != params.PackageId) continue;
    if (!IsNewerVersion(installed[0], installed[1], installed[2], installed[3], params.Scheme, header.Major,
                        header.Minor, header.Release, header.Build)) {
      DeletePackage(package);
      continue;
    }
    // Downloaded code is never run unchecked: the signature is checked here again.
    const TSignatureProblem problem = CheckUpdatePackageFile(package, PublicKey);
    if (problem != TSignatureProblem::None) {
      std::string text = Text(problem == TSignatureProblem::Missing ? utSignatureMissing : utSignatureInvalid);
      refusal = text + ": " + entry.Name;
      DeletePackage(package);
      continue;
    }
    return package;
  }
  return {};
}

void Tdm_UpdVersionManager::Install(const std::vector<std::string>& args, const TCaptionEvent& caption,
                                    const TMessageEvent&, const TProgressEvent& progress) {
  commandLine_.clear();
  for (const auto& a : args) commandLine_ += (commandLine_.empty() ? "" : " ") + a;
  if (progress) progress(Text(utPreparing), 0);

  if (args.size() != 6) RaiseUpdateError(Text(utInvalidParameter), -1, true);
  TUpdParams params = ReadParams(args);
  // The number is that of the faulty argument: 2 for the package folder, 1 for the program file
  // below. These errors leave before the wait, so the program is neither touched nor started.
  if (!FolderExists(params.PackageFolder)) RaiseUpdateError(Text(utInvalidParameter), 2, true);
  if (Texts()) Texts()->SetLanguage(params.Language);
  if (!RegularFileExists(params.ProgramFile)) RaiseUpdateError(Text(utInvalidParameter), 1, true);
  if (caption) caption(Text(utApplicationUpdate));

  std::string refusal;
  const std::string package = ChoosePackage(params, refusal);

  // The caller must be gone before its file is touched.
  const bool gone = WaitPumping([&] { return !options_.objectExists(params.ObjectName); }, options_.callerWaitMs,
                                TPumpingWait{&RealClock(), TQuitRule::Continue, {}, options_.pollMs}) == TWaitEnd::Done;
  // The caller still holds its object, so nothing is swapped and no second copy is started. The
  // run ends without an exception, even when a refusal was noted.
  if (!gone) {
    if (progress) progress("", -1);
    return;
  }

  std::string failure;
  bool swapped = false;
  if (!package.empty()) {
    try {
      InstallPackage(params, package, progress);
      // Reached only when both renames worked; the start below relies on it to know whether there
      // is a ".old" to go back to.
      swapped = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // The program was running before the update: it runs again whatever happened, the
  // old version when the new one cannot start.
  try {
    options_.startProgram(params.ProgramFile);
  } catch (const std::exception& e) {
    if (!swapped) throw;
    failure = e.what();
    DeletePackage(package);  // never tried again
    std::string error;
    if (RenameRetrying(params.ProgramFile + ".old", params.ProgramFile, error)) {
      options_.startProgram(params.ProgramFile);
    } else {
      failure += "\r\n" + error;
    }
  }
  if (progress) progress("", -1);
  // An install or start failure takes precedence over a refusal. A refusal is raised even after
  // another package was installed successfully.
  if (!failure.empty()) throw Exception(failure);
  if (!refusal.empty()) throw EUpdateSignatureError(refusal);
}

// Up to the swap only the temporary file is written, so an error there leaves the program file as
// it was and deletes the package. An error in the swap itself keeps the package, and a later run
// can choose it again.
void Tdm_UpdVersionManager::InstallPackage(const TUpdParams& params, const std::string& package,
                                           const TProgressEvent& progress) {
  const std::string temp = TempFileName(params.ProgramFile);
  try {
    // The package is read once and checked in memory: what is unpacked is exactly
    // what was verified.
    std::string data;
    {
      TFileStream f(package, fmOpenRead);
      const int64_t size = f.GetSize();
      if (size > kMaxPackageSize) throw Exception(Text(utUnknownFormat));
      data.resize(size_t(size));
      f.ReadBuffer(data.data(), size);
    }
    std::string signature;
    {
      TFileStream f(SignatureFileName(package), fmOpenRead);
      signature.resize(size_t(std::min<int64_t>(f.GetSize(), 4096)));
      f.ReadBuffer(signature.data(), int64_t(signature.size()));
    }
    // ChoosePackage checked the file before the wait for the caller, which may take 20 seconds by
    // default, so its answer does not cover the bytes read now.
    if (CheckUpdateSignature(data, signature, PublicKey) != TSignatureProblem::None) {
      throw EUpdateSignatureError(Text(utSignatureInvalid) + ": " + UrlFileName(package));
    }
    const TUpdatePackageHeader header =
        ParseUpdatePackageHeader(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    // Guards the subtractions below: fewer bytes than a header would give a negative length for
    // the gauge and the input stream.
    if (data.size() < size_t(kUpdateHeaderSize)) throw Exception(Text(utUnknownFormat));
    CheckPackageHeader(header);
    if (progress) progress(Text(utLoadingNewVersion), int64_t(data.size()) - kUpdateHeaderSize);

    std::unique_ptr<TFileStream> out;
    std::string createError;
    if (!Retry(options_.tempCreateMs, [&] {
          try {
            out = std::make_unique<TFileStream>(temp, fmCreate, 0700);
            return true;
          } catch (const std::exception& e) {
            createError = e.what();
            return false;
          }
        })) {
      throw Exception(createError);
    }
    TFileInfo old;
    // The new file takes over the old one's permissions; 0700 from its creation remains when the
    // old file cannot be examined.
    if (StatFile(params.ProgramFile, old)) out->File().SetMode(old.Mode);
    TReadOnlyMemoryStream in(data.data() + kUpdateHeaderSize, int64_t(data.size()) - kUpdateHeaderSize);
    TLZPacker packer;
    packer.OnProgress = [&](int count) {
      if (progress) progress("", count);
    };
    packer.Unpack(in, *out);
    out->FlushData();
  } catch (...) {
    // Unwinding has already destroyed the output stream here, so the temporary file is closed
    // before it is removed.
    DeletePackage(package);
    RemoveFile(temp);
    throw;
  }

  // The swap: the old file becomes ".old", the new one takes its name; when the
  // second rename fails the old file is put back, so a program file always exists.
  const std::string oldFile = params.ProgramFile + ".old";
  std::string error;
  // The result is ignored on purpose: if an earlier ".old" cannot be deleted, the next rename
  // decides whether that matters.
  Retry(options_.renameMs, [&] { return RemoveFile(oldFile) || !FileExists(oldFile); });
  if (!RenameRetrying(params.ProgramFile, oldFile, error)) {
    RemoveFile(temp);
    throw Exception(error);
  }
  if (!RenameRetrying(temp, params.ProgramFile, error)) {
    // Set aside first, because putting the old file back writes to the same error variable and the
    // first cause is the one to report.
    std::string swapError = std::move(error);
    RenameRetrying(oldFile, params.ProgramFile, error);
    RemoveFile(temp);
    throw Exception(swapError);
  }
}

// Each failed attempt overwrites the error, and a later success does not clear it, so it has a
// meaning only when the result is false.
bool Tdm_UpdVersionManager::RenameRetrying(const std::string& from, const std::string& to, std::string& error) {
  return Retry(options_.renameMs, [&] {
    try {
      options_.rename(from, to);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  });
}

}  // namespace vistrel
