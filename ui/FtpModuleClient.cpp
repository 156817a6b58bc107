/*
 * Adapts the Tdm_ftp module to the interface the folder browser works with. Calls are handed
 * straight on and exceptions pass through unchanged; only argument types and the shape of results
 * are adjusted.
 */
#include "ui/FtpModuleClient.h"

#include "core/server/FtpMod.h"

namespace vistrel {

namespace {

class TFtpModuleClient : public IFtpFolderClient {
 public:
  // The module takes a byte, so only 0 to 255 survive the cast: 257 would arrive as 1.
  void SetEngine(int engine) override { ftp_.SetEngine(static_cast<uint8_t>(engine)); }
  void SetConnection(const std::string& host, const std::string& user, bool passive, int port,
                     const std::string& password) override {
    ftp_.SetConnection(host, user, passive, port, password);
  }
  void SetProxy(const std::string& host, const std::string& user, int port, const std::string& password) override {
    ftp_.SetProxy(host, user, port, password);
  }
  void SetListCallback(TListCallback callback) override {
    // Drops the module argument the browser has no use for, and tolerates an empty callback, which
    // would throw when called.
    ftp_.SetListCallback([callback = std::move(callback)](Tdm_ftp&) {
      if (callback) callback();
    });
  }
  void SetStatusCallback(TStatusCallback callback) override { ftp_.SetStatusCallback(std::move(callback)); }
  void SetInterceptMode(int mode) override { ftp_.SetInterceptMode(static_cast<uint8_t>(mode)); }
  void Connect() override { ftp_.Connect(); }
  void ChangeDir(const std::string& folder) override { ftp_.ChangeDir(folder); }
  void MakeDir(const std::string& name) override { ftp_.MakeDir(name); }
  std::vector<std::string> GetDirectories() override {
    std::vector<std::string> names;
    ftp_.GetDirectories(names);
    return names;
  }
  std::string GetCurrentDir() override { return ftp_.GetCurrentDir(); }
  void Abort() override { ftp_.Abort(); }
  void Disconnect() override { ftp_.Disconnect(); }

 private:
  // Held by value, so the module lives exactly as long as its client, until the browser's Finish
  // resets it.
  Tdm_ftp ftp_;
};

}  // namespace

std::unique_ptr<IFtpFolderClient> MakeFtpModuleClient() { return std::make_unique<TFtpModuleClient>(); }

}  // namespace vistrel
