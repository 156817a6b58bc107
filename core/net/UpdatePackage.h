#pragma once
// The update package (".upd"): a 377-byte header naming the program, its version and
// the window caption to bring forward, followed by the pack stream of the new program
// file. Downloaded code is never run unchecked: every package comes with a detached
// Ed25519 signature "<package>.sig" (the 64 raw signature bytes over the whole package
// file) made with the maker's key. The public key is the setting RK_UPDATE_PUBKEY (64
// hex digits of the raw key, common section of "vistrel.ini"); without it the key
// built into the program holds.
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/Errors.h"

namespace vistrel {

constexpr uint32_t kUpdatePackageMagic = 0xC361FA24;
constexpr int kUpdateHeaderSize = 377;
constexpr uint16_t kUpdatePackageFormat = 1;

struct TUpdatePackageHeader {
  uint32_t Magic = kUpdatePackageMagic;
  uint16_t Major = 0, Minor = 0, Release = 0, Build = 0;
  uint16_t Format = kUpdatePackageFormat;
  uint16_t PackageId = 0;
  std::string Caption;  // the main window's caption (UTF-8; stored as Windows-1250, at most 255 bytes)
};

// Reads the fields of the first kUpdateHeaderSize bytes (fewer read as zeros).
TUpdatePackageHeader ParseUpdatePackageHeader(const uint8_t* bytes, size_t count);
// The 377 header bytes; the unread parts are zero.
std::vector<uint8_t> BuildUpdatePackageHeader(const TUpdatePackageHeader& header);

constexpr const char* RK_UPDATE_PUBKEY = "RK_UPDATE_PUBKEY";
// The maker's update key as built into the programs (64 hex digits).
extern const char* const kDefaultUpdatePublicKey;
// The key of the setting in the INI file (default: the home's "vistrel.ini"), or the
// built-in one when the setting is absent or empty.
std::string UpdatePublicKey(const std::string& iniFileName = {});

// Why a package was refused; the message names the reason and the file.
class EUpdateSignatureError : public Exception {
 public:
  using Exception::Exception;
};

enum class TSignatureProblem { None, Missing, Invalid, BadKey };
// Checks the bytes against the signature bytes (64) and the key (64 hex digits).
TSignatureProblem CheckUpdateSignature(const std::string& data, const std::string& signature,
                                       const std::string& publicKeyHex);
// Reads "<file>" and "<file>.sig" and checks them; a package above 512 MiB counts as
// invalid. Missing: the signature file does not exist.
TSignatureProblem CheckUpdatePackageFile(const std::string& packageFile, const std::string& publicKeyHex);
// The name of a package's signature file.
std::string SignatureFileName(const std::string& packageFile);

}  // namespace vistrel
