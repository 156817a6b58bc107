/*
 * Checks the detached Ed25519 signature of an update package and converts its fixed-size header
 * between bytes and fields. CheckUpdatePackageFile loads the signature file and the package into
 * memory and hands both to CheckUpdateSignature, which also takes bytes that a caller already
 * holds. The key travels as hex text, usually from UpdatePublicKey, and becomes raw bytes just
 * before use. File and signature failures come back as a TSignatureProblem value instead of an
 * exception. Parsing and building a header share the same offsets, so a change to one needs the
 * same change in the other.
 */
#include "core/net/UpdatePackage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/base/FileTools.h"
#include "core/base/IniFile.h"
#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/Cp1250.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/Stream.h"

namespace vistrel {

namespace {

// Header numbers are little-endian whatever the machine: the bytes 34 12 (hex) read as 0x1234.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

constexpr int64_t kMaxSignedPackage = 512LL << 20;

// On false the output may hold the pairs converted so far, so a caller must not use it then.
bool HexToBytes(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (char c : {hex[i], hex[i + 1]}) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    bytes.push_back(char(v));
  }
  return true;
}

bool ReadWholeFile(const std::string& name, int64_t limit, std::string& content) {
  try {
    TFileStream f(name, fmOpenRead);
    int64_t size = f.GetSize();
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > limit) return false;
    content.resize(size_t(size));
    f.ReadBuffer(content.data(), size);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

}  // namespace

// The maker's release key. Its private half is kept by the maker, never in the tree.
const char* const kDefaultUpdatePublicKey = "43a0408a3c4ca954aa9f25c3448a6c426678541a88ada67dec8b8e9eb83729e4";

TUpdatePackageHeader ParseUpdatePackageHeader(const uint8_t* bytes, size_t count) {
  // The zeroed copy lets the fixed offsets below be read even when the input is shorter than a
  // header.
  uint8_t h[kUpdateHeaderSize] = {};
  std::memcpy(h, bytes, std::min<size_t>(count, kUpdateHeaderSize));
  TUpdatePackageHeader r;
  r.Magic = uint32_t(h[0]) | uint32_t(h[1]) << 8 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 24;
  r.Major = Get16(h + 4);
  r.Minor = Get16(h + 6);
  r.Release = Get16(h + 8);
  r.Build = Get16(h + 10);
  r.Format = Get16(h + 16);
  r.PackageId = Get16(h + 18);
  // The length byte is at most 255, so the caption ends by offset 21 + 255 = 276, inside the 377
  // bytes.
  r.Caption = Cp1250ToUtf8(std::string_view(reinterpret_cast<const char*>(h + 21), h[20]));
  return r;
}

std::vector<uint8_t> BuildUpdatePackageHeader(const TUpdatePackageHeader& header) {
  std::vector<uint8_t> h(kUpdateHeaderSize, 0);
  for (int i = 0; i < 4; ++i) h[size_t(i)] = uint8_t(header.Magic >> (8 * i));
  Put16(&h[4], header.Major);
  Put16(&h[6], header.Minor);
  Put16(&h[8], header.Release);
  Put16(&h[10], header.Build);
  Put16(&h[16], header.Format);
  Put16(&h[18], header.PackageId);
  std::string caption = Utf8ToCp1250(header.Caption);
  // The cut is made after the conversion, where each character is one byte; cutting the UTF-8 text
  // could split a character.
  if (caption.size() > 255) caption.resize(255);
  h[20] = uint8_t(caption.size());
  std::memcpy(&h[21], caption.data(), caption.size());
  return h;
}

std::string UpdatePublicKey(const std::string& iniFileName) {
  std::string key;
  try {
    TIniFile ini(iniFileName.empty() ? JoinPath(HomeDir(), "vistrel.ini") : iniFileName);
    key = Trim(ini.ReadString(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CMN), RK_UPDATE_PUBKEY, ""));
  } catch (const Exception&) {
    // An unreadable INI file counts as an absent setting, so the built-in key is used.
    key.clear();
  }
  return key.empty() ? kDefaultUpdatePublicKey : key;
}

TSignatureProblem CheckUpdateSignature(const std::string& data, const std::string& signature,
                                       const std::string& publicKeyHex) {
  std::string raw;
  // 64 hex digits give the 32 raw bytes of an Ed25519 key. The key is judged before the signature,
  // so a bad key gives BadKey whatever the signature is.
  if (!HexToBytes(publicKeyHex, raw) || raw.size() != 32) return TSignatureProblem::BadKey;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                  raw.size()),
      EVP_PKEY_free);
  if (!key) return TSignatureProblem::BadKey;
  if (signature.size() != 64) return TSignatureProblem::Invalid;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so the digest argument must stay null and the whole message goes
  // through one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return TSignatureProblem::Invalid;
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // OpenSSL can return a negative value on an error, so the result is compared with 1 and not
  // tested as true.
  return ok == 1 ? TSignatureProblem::None : TSignatureProblem::Invalid;
}

std::string SignatureFileName(const std::string& packageFile) { return packageFile + ".sig"; }

TSignatureProblem CheckUpdatePackageFile(const std::string& packageFile, const std::string& publicKeyHex) {
  std::string signature, data;
  // Tested first, so that an absent signature is told apart from one that cannot be read, which is
  // Invalid.
  if (!FileExists(SignatureFileName(packageFile))) return TSignatureProblem::Missing;
  if (!ReadWholeFile(SignatureFileName(packageFile), 4096, signature)) return TSignatureProblem::Invalid;
  if (!ReadWholeFile(packageFile, kMaxSignedPackage, data)) return TSignatureProblem::Invalid;
  return CheckUpdateSignature(data, signature, publicKeyHex);
}

}  // namespace vistrel
