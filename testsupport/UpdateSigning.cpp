/*
 * Generates an Ed25519 key through OpenSSL, keeps its public half as hex text and signs bytes or
 * whole files with it. The object owns the key from construction to destruction, so every
 * signature it makes matches the one PublicHex value.
 */
#include "testsupport/UpdateSigning.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

#include "testsupport/TestSupport.h"

namespace vistrel::testing {

TTestUpdateKey::TTestUpdateKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
  if (!key_) throw std::runtime_error("Ed25519 key generation failed");
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_, raw, &len) != 1 || len != 32) throw std::runtime_error("no raw public key");
  // Room for two digits and the terminator. %02x keeps the leading zero, so 0x0a becomes "0a" and
  // 32 bytes always give 64 digits.
  char hex[3];
  for (unsigned char b : raw) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    publicHex_ += hex;
  }
}

TTestUpdateKey::~TTestUpdateKey() { EVP_PKEY_free(key_); }

std::string TTestUpdateKey::Sign(const std::string& data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // No digest is named because Ed25519 does its own hashing; it also needs the one-shot
  // EVP_DigestSign instead of update calls.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Freed before the throw so that a failure does not leak it; a null context is accepted.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("signing failed");
  return std::string(reinterpret_cast<const char*>(sig), len);
}

void TTestUpdateKey::SignFile(const std::string& file) const {
  WriteFileBytes(file + ".sig", Sign(ReadFileBytes(file)));
}

}  // namespace vistrel::testing
