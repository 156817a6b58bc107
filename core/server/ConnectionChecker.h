#pragma once
// The connection test of a proposed video source: before a source is created (the
// new-source wizard, a remote console's command 296) the checker opens the
// connection the way the source would, waits for the first sign of life and reports
// whether it came, with the warnings collected on the way.
//
// Kinds: 0 a local capture device (through a device manager), 1 an IP camera (the
// driver chosen by the driver code), 2 a network camera server (its packet protocol),
// 3 a remote-console server, 4 a remote-console server through the relay service.
//
// Check runs on the calling thread and waits pumping that thread's message loop, so
// the events of the sockets and clients it creates there (which arrive through their
// hidden windows on the creating thread) are served while it waits. Kind 0 belongs
// on the main thread, where the device manager's conversions run.
//
// Collecting log: every line of the camera, the socket or the client goes to the log
// callback given at creation (when one was); lines of kind 1, 2 and 3 (warning,
// connection warning, exception) are also joined with "; " into the error text.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/GlobalMemoryStream.h"
#include "core/base/LogCallback.h"
#include "core/capture/IpCamera.h"
#include "core/platform/Sync.h"
#include "core/records/VrmPacket.h"

namespace vistrel {

// How long each wait of a check lasts at most.
constexpr int kConnectionCheckWaitMs = 10000;
// The camera-server test looks at its answer this often and sends its password again
// at most once per kConnectionCheckResendMs: a server that does not answer at once is
// not flooded with requests.
constexpr int kConnectionCheckPassMs = 100;
constexpr int kConnectionCheckResendMs = 1000;

class TConnectionChecker {
 public:
  // log: (camera or none, text, kind); may be empty. data is kept for the owner.
  // waitLimitMs: the limit of every wait (tests shorten it).
  explicit TConnectionChecker(TCameraLogCallback log = {}, void* data = nullptr,
                              int waitLimitMs = kConnectionCheckWaitMs);
  virtual ~TConnectionChecker();
  TConnectionChecker(const TConnectionChecker&) = delete;
  TConnectionChecker& operator=(const TConnectionChecker&) = delete;

  // Passwords and logins are the plain ones.
  void SetLocalDevice(const std::string& deviceName);
  void SetIpCamera(uint8_t driverCode, uint8_t modelCode, int32_t port, const std::string& password,
                   const std::string& user, const std::string& host, const std::string& commandText);
  void SetCameraServer(const std::string& host, const std::string& password, int32_t port);
  // The login the test's requests carry is set apart (SetRwcLogin): a server with a
  // console login answers nobody without it.
  void SetRwcServer(const std::string& host, const std::string& password, int32_t port);
  void SetRwcLogin(const std::string& login);
  void SetRelay(const std::string& accountCode, const std::string& host, int32_t port,
                const std::string& consolePassword, const std::string& consoleLogin, const std::string& serverName,
                const std::string& password, const std::string& user);

  // Sets the checker up from a connection description (a remote console's request).
  // Its passwords and the console login are the raw scrambled bytes the peers
  // exchange; the login of a remote-console server is its user field.
  void SetDescription(const TVdsCheckConnectionPacket& description);

  // Runs the test of the kind last set. Returns success; errorText gets the collected
  // lines, errorFlag the error flag. An exception ends the test: false with its
  // message as the error text.
  bool Check(std::string& errorText, bool& errorFlag);

  int32_t Kind();
  void* Data() const { return data_; }
  int WaitLimit() const { return waitLimitMs_; }

 protected:
  // The camera driver of a driver code: 0 TEdimaxIC1000, 1 TDLinkDCS900Camera,
  // 3 TGembridCAM77Camera, 4 TEdimaxIC7000, any other TConfigHttpIpCamera with the
  // command text (mode 1 for model code 6).
  virtual std::unique_ptr<TCommonIPCamera> CreateCameraDriver(uint8_t driverCode, uint8_t modelCode,
                                                              const std::string& commandText);
  // The collecting log.
  void Collect(TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind);

 private:
  struct TSettings;
  void CheckLocalDevice(const TSettings& s);
  void CheckIpCamera(const TSettings& s);
  void CheckCameraServer(const TSettings& s);
  void CheckRwcServer(const TSettings& s);
  void CheckRelay(const TSettings& s);
  // Pumps the thread's messages until done() holds or the wait limit passes; onPass
  // runs every kConnectionCheckPassMs meanwhile. False on the time-out or a quit.
  bool Wait(const std::function<bool()>& done, const std::function<void()>& onPass = {});
  bool Finished() const { return success_.load() || errorFlag_.load(); }

  TCriticalSection lock_;
  const TCameraLogCallback log_;
  void* const data_;
  const int waitLimitMs_;

  // The description, under the lock; each test works on a copy.
  struct TSettings {
    int32_t Kind = 0;
    std::string DeviceName;
    uint8_t DriverCode = 0;
    uint8_t ModelCode = 0;
    std::string CommandText;
    std::string Host;
    std::string User;
    std::string Password;
    int32_t Port = 0;
    std::string AccountCode;
    std::string ServerName;
    std::string ConsoleLogin;
    std::string ConsolePassword;
  };
  TSettings Settings();

  TSettings settings_;
  // Under the lock.
  std::string errorText_;

  std::atomic<bool> success_{false};
  std::atomic<bool> errorFlag_{false};
  // What the camera server sent, before the protocol parses it.
  TGlobalMemoryStream receive_;
};

}  // namespace vistrel
