#pragma once
// A throw-away Ed25519 key pair made for one test, which signs update packages as the
// maker's release key would. No key of the tree signs anything.
#include <memory>
#include <string>

struct evp_pkey_st;

namespace vistrel::testing {

class TTestUpdateKey {
 public:
  TTestUpdateKey();
  ~TTestUpdateKey();
  TTestUpdateKey(const TTestUpdateKey&) = delete;
  TTestUpdateKey& operator=(const TTestUpdateKey&) = delete;
  // 64 hex digits of the raw public key, as the setting holds it.
  const std::string& PublicHex() const { return publicHex_; }
  // The 64 signature bytes over the data.
  std::string Sign(const std::string& data) const;
  // Writes "<file>.sig" for the file.
  void SignFile(const std::string& file) const;

 private:
  evp_pkey_st* key_;
  std::string publicHex_;
};

}  // namespace vistrel::testing
