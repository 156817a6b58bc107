/*
 * Tries out one proposed video source and tells whether it gives a sign of life. A setter stores
 * the description under the lock, then Check copies it, picks the test for its kind and turns the
 * outcome into a result, a joined error text and a flag. The tests wire callbacks that set
 * success_ before connecting, and Wait pumps the thread's messages until that happens or the limit
 * passes; the IP camera's test does without a wait. Helper objects on the stack close network
 * connections on the way out, even after an exception.
 */
#include "core/server/ConnectionChecker.h"

#include <algorithm>

#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/capture/IpCameraModels.h"
#include "core/capture/VideoDeviceManager.h"
#include "core/net/BaseCommunicationProtocol.h"
#include "core/net/ClientSocket.h"
#include "core/net/TcpPort.h"
#include "core/platform/Clock.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "core/server/RlyClient.h"
#include "core/server/RwcClient.h"
#include "core/server/RwcServer.h"

namespace vistrel {

namespace {

// The protocol clients take a 16-bit port: anything else is refused before it is cut.
void CheckPort(int32_t port) { CheckedTcpPort(port); }

// Disconnects a protocol client when its test ends, however it ends.
struct ProtocolClientCloser {
  // Refers to the client without owning it, so the closer has to be declared after the client:
  // locals die in reverse order, and the client must still exist when it is disconnected.
  TBaseProtocolClient& client;
  ~ProtocolClientCloser() {
    try {
      client.Disconnect();
    } catch (...) {
      // The test's own outcome is the one to report.
    }
  }
};

}  // namespace

TConnectionChecker::TConnectionChecker(TCameraLogCallback log, void* data, int waitLimitMs)
    : log_(std::move(log)), data_(data), waitLimitMs_(waitLimitMs) {}

TConnectionChecker::~TConnectionChecker() = default;

// ---- Setters ------------------------------------------------------------------------------

void TConnectionChecker::SetLocalDevice(const std::string& deviceName) {
  TLockGuard guard(lock_);
  settings_.Kind = ckLocalDevice;
  settings_.DeviceName = deviceName;
}

void TConnectionChecker::SetIpCamera(uint8_t driverCode, uint8_t modelCode, int32_t port, const std::string& password,
                                     const std::string& user, const std::string& host, const std::string& commandText) {
  TLockGuard guard(lock_);
  settings_.Kind = ckIpCamera;
  settings_.DriverCode = driverCode;
  settings_.ModelCode = modelCode;
  settings_.Port = port;
  settings_.Password = password;
  settings_.User = user;
  settings_.Host = host;
  settings_.CommandText = commandText;
}

void TConnectionChecker::SetCameraServer(const std::string& host, const std::string& password, int32_t port) {
  TLockGuard guard(lock_);
  settings_.Kind = ckCameraServer;
  settings_.Host = host;
  settings_.Password = password;
  settings_.Port = port;
}

void TConnectionChecker::SetRwcServer(const std::string& host, const std::string& password, int32_t port) {
  TLockGuard guard(lock_);
  settings_.Kind = ckRemoteConsole;
  settings_.Host = host;
  settings_.Password = password;
  settings_.Port = port;
}

// Does not choose a kind. It writes the same User field that SetIpCamera and SetRelay use, so it
// has to be called along with SetRwcServer, or a login left by an earlier description would be
// sent.
void TConnectionChecker::SetRwcLogin(const std::string& login) {
  TLockGuard guard(lock_);
  settings_.User = login;
}

void TConnectionChecker::SetRelay(const std::string& accountCode, const std::string& host, int32_t port,
                                  const std::string& consolePassword, const std::string& consoleLogin,
                                  const std::string& serverName, const std::string& password, const std::string& user) {
  TLockGuard guard(lock_);
  settings_.Kind = ckRelay;
  settings_.AccountCode = accountCode;
  settings_.Host = host;
  settings_.Port = port;
  settings_.ConsolePassword = consolePassword;
  settings_.ConsoleLogin = consoleLogin;
  settings_.ServerName = serverName;
  settings_.Password = password;
  settings_.User = user;
}

void TConnectionChecker::SetDescription(const TVdsCheckConnectionPacket& description) {
  // The setters expect plain texts while the packet carries scrambled ones, so the fields are
  // taken from an unscrambled copy.
  const std::unique_ptr<TVdsCheckConnectionPacket> plain = description.PlainCopy();
  const TVdsCheckConnectionPacket& d = *plain;
  switch (d.Kind) {
    case ckLocalDevice:
      SetLocalDevice(d.DeviceName);
      break;
    case ckIpCamera:
      SetIpCamera(d.DriverCode, d.ModelCode, d.Port, d.Password, d.User, d.Host, d.CommandText);
      break;
    case ckCameraServer:
      SetCameraServer(d.Host, d.Password, d.Port);
      break;
    case ckRemoteConsole:
      SetRwcServer(d.Host, d.Password, d.Port);
      SetRwcLogin(d.User);
      break;
    case ckRelay:
      SetRelay(d.AccountCode, d.Host, d.Port, d.ConsolePassword, d.ConsoleLogin, d.ServerName, d.Password, d.User);
      break;
    // An unknown kind is stored as it is. Check then runs no test and returns false with an empty
    // text, where keeping the old kind would test the previous source.
    default: {
      TLockGuard guard(lock_);
      settings_.Kind = d.Kind;
      break;
    }
  }
}

int32_t TConnectionChecker::Kind() {
  TLockGuard guard(lock_);
  return settings_.Kind;
}

// Hands out a copy, so a test lasting many seconds does not hold the lock, and a setter called
// meanwhile affects the next Check, not the running one.
TConnectionChecker::TSettings TConnectionChecker::Settings() {
  TLockGuard guard(lock_);
  return settings_;
}

// ---- The test -----------------------------------------------------------------------------

bool TConnectionChecker::Check(std::string& errorText, bool& errorFlag) {
  success_ = false;
  errorFlag_ = false;
  {
    TLockGuard guard(lock_);
    errorText_.clear();
  }
  try {
    MessageLoop::Current().PumpMessages();
    const TSettings settings = Settings();
    switch (settings.Kind) {
      case ckLocalDevice:
        CheckLocalDevice(settings);
        break;
      case ckIpCamera:
        CheckIpCamera(settings);
        break;
      case ckCameraServer:
        CheckCameraServer(settings);
        break;
      case ckRemoteConsole:
        CheckRwcServer(settings);
        break;
      case ckRelay:
        CheckRelay(settings);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // The exception's message takes the place of the collected lines in the answer.
    errorText = e.what();
    errorFlag = errorFlag_.load();
    return false;
  }
  {
    TLockGuard guard(lock_);
    errorText = errorText_;
  }
  errorFlag = errorFlag_.load();
  // A test that timed out or could not connect returns normally, so the result is false with
  // whatever warnings came in. Warnings can also accompany a true result.
  return success_.load();
}

void TConnectionChecker::Collect(TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind) {
  if (kind == claiWarning || kind == claiConnectionWarning || kind == claiException) {
    TLockGuard guard(lock_);
    if (!errorText_.empty()) errorText_ += "; ";
    errorText_ += text;
  }
  // Called after the lock is released, so a slow callback does not hold up a setter on another
  // thread.
  if (log_) log_(camera, text, kind);
}

// Asks done before looking at the time, so a result that arrives at the last moment still counts.
// Each call starts a fresh limit: a test that waits for the connection and then for the answer can
// spend up to twice waitLimitMs_ in its waits.
bool TConnectionChecker::Wait(const std::function<bool()>& done, const std::function<void()>& onPass) {
  MessageLoop& loop = MessageLoop::Current();
  const int64_t start = MonotonicMs();
  for (;;) {
    if (done()) return true;
    const int64_t left = waitLimitMs_ - (MonotonicMs() - start);
    if (left <= 0) return false;
    // Without onPass the whole rest is waited in one go. With it the wait is cut into passes: at
    // 9950 of 10000 ms, left is 50 and so is the pass, not 100, which keeps to the limit.
    const int pass = static_cast<int>(onPass ? std::min<int64_t>(left, kConnectionCheckPassMs) : left);
    // A quit ends the wait: the program is going and nobody waits for the answer.
    if (loop.WaitWithMessages(done, pass) == WAIT_ABANDONED) return done();
    if (onPass && !done()) onPass();
  }
}

// Kind 0: the device's first frame is the sign of life. The manager's lines go to the
// log callback as messages: they are shown, not collected.
void TConnectionChecker::CheckLocalDevice(const TSettings& s) {
  TVideoDeviceManager manager;
  manager.SetOnError([this](const std::string& text, TCameraLogAdvancedInfo) {
    if (log_) log_(nullptr, text, claiMessage);
  });
  manager.SetOnFrame([this](TVideoDeviceManager&, TVideoDevice*) {
    // Set before the wake, otherwise the waiting thread could look too early, find nothing and go
    // back to waiting.
    success_ = true;
    MessageLoop::WakeWaiters();  // the frame arrives on the capture thread
  });
  manager.ActivateDevice(s.DeviceName);
  manager.Start(0);
  Wait([this] { return Finished(); });
  // The handler goes first, so that frames still arriving while the manager stops do not call into
  // this object.
  manager.SetOnFrame(nullptr);
  manager.Stop();
}

// Virtual, so a derived class can supply another driver. Code 2 has no case and lands in the
// default branch together with 5 and above; the other branches ignore modelCode and commandText.
std::unique_ptr<TCommonIPCamera> TConnectionChecker::CreateCameraDriver(uint8_t driverCode, uint8_t modelCode,
                                                                        const std::string& commandText) {
  switch (driverCode) {
    case 0:
      return std::make_unique<TEdimaxIC1000>();
    case 1:
      return std::make_unique<TDLinkDCS900Camera>();
    case 3:
      return std::make_unique<TGembridCAM77Camera>();
    case 4:
      return std::make_unique<TEdimaxIC7000>();
    default: {
      auto camera = std::make_unique<TConfigHttpIpCamera>();
      camera->SetCommand(commandText);
      if (modelCode == 6) camera->SetMode(1);
      return camera;
    }
  }
}

// Kind 1: one picture read without error is the sign of life.
void TConnectionChecker::CheckIpCamera(const TSettings& s) {
  std::unique_ptr<TCommonIPCamera> camera = CreateCameraDriver(s.DriverCode, s.ModelCode, s.CommandText);
  camera->SetLogCallback(
      [this](TCommonCamera* c, const std::string& text, TCameraLogAdvancedInfo kind) { Collect(c, text, kind); });
  camera->SetFrameTimeCallback([this](TCommonCamera*, int32_t code, TDateTime) {
    if (code == 0) success_ = true;
  });
  camera->SetConnection(s.Host, s.User, s.Password, s.Port);
  // Declared after camera and before Connect: the camera is closed even when connecting or reading
  // throws, and while the object still exists.
  struct Closer {
    TCommonIPCamera& camera;
    ~Closer() {
      try {
        camera.Close();
      } catch (...) {
        // The test's own outcome is the one to report.
      }
    }
  } closer{*camera};
  camera->Connect();
  MessageLoop::Current().PumpMessages();
  // There is no Wait here, so waitLimitMs_ does not bound this test. Check reads success_ as soon
  // as the method returns, which means the picture has to be reported by then.
  camera->ReloadImage();
}

// Kind 2: an answer to the password (a picture, BMP or JPEG) is the sign of life;
// whether the server accepted the password does not matter here.
void TConnectionChecker::CheckCameraServer(const TSettings& s) {
  // Comes before the cast to 16 bits further down, which would silently turn 65616 into port 80
  // and test the wrong service.
  CheckPort(s.Port);
  const std::string scrambled = ScrambleString(s.Password);
  auto socket = std::make_shared<TClientSocket>();
  auto protocol = std::make_shared<TCommunicationProtocol>(kSyncIdCaptureServer, socket);
  protocol->SetOnPacket([this](TBaseCommunicationProtocol&, const TPacketHeader& header, TMemoryStream&) {
    if (header.Command == PCMD_BMP_FRAME || header.Command == PCMD_JPEG_FRAME) success_ = true;
  });
  // Captures plain references, not the shared pointers: a handler stored in the socket and owning
  // that socket would keep it alive in a circle. Closer removes the handler before either object
  // goes.
  socket->SetOnRead([this, &socket = *socket, &protocol = *protocol] {
    try {
      for (int64_t size; (size = socket.ReceiveLength()) > 0;) {
        receive_.SetSize(size);
        const int64_t got = socket.ReceiveBuf(receive_.Memory(), size);
        if (got <= 0) break;
        protocol.AddReceivedData(receive_.Memory(), got);
      }
    } catch (const std::exception& e) {
      Collect(nullptr, e.what(), claiWarning);
    }
  });
  socket->SetOnError([this](TErrorEvent event, int& code) {
    // A failed connect counts as a warning and joins the error text; other network errors are
    // shown in the log alone.
    if (event == TErrorEvent::eeConnect) {
      Collect(nullptr, "Connection failed - error: " + std::to_string(code), claiConnectionWarning);
    } else {
      Collect(nullptr, "Network error: " + std::to_string(code) + ".", claiMessage);
    }
    code = 0;
  });
  struct Closer {
    TClientSocket& socket;
    ~Closer() {
      socket.SetOnRead(nullptr);
      socket.SetOnError(nullptr);
      socket.Close();
    }
  } closer{*socket};
  socket->SetHost(s.Host);
  socket->SetPort(static_cast<uint16_t>(s.Port));
  socket->Open();
  // Over when connected or when the attempt failed (the socket is no longer active).
  if (!Wait([&] { return Finished() || socket->Connected() || !socket->Active(); })) return;
  // Wait also ends when the attempt failed; the warning collected by the error handler then
  // explains the false result.
  if (!socket->Connected()) return;

  int64_t lastSend = 0;
  auto send = [&] {
    lastSend = MonotonicMs();
    protocol->SendPacket(scrambled.data(), static_cast<int64_t>(scrambled.size()), PCMD_JPEG_FRAME_REQUEST, Now(),
                         false, -1);
  };
  send();
  // Looks about each 100 ms, but sends again no sooner than 1000 ms after lastSend: requests go
  // out at roughly 0, 1000, 2000 ms and so on while the socket stays connected.
  Wait([this] { return Finished(); },
       [&] {
         if (socket->Connected() && MonotonicMs() - lastSend >= kConnectionCheckResendMs) send();
       });
}

// Kind 3: the server's camera list (289) is the sign of life. The requests carry the
// configured login: the service drops every envelope without its console login.
void TConnectionChecker::CheckRwcServer(const TSettings& s) {
  CheckPort(s.Port);
  auto client = std::make_unique<TRwcClient>(nullptr, false, s.User, s.Password);
  client->SetOnLog(
      [this](TCommonCamera* c, const std::string& text, TCameraLogAdvancedInfo kind) { Collect(c, text, kind); });
  client->SetOnLogInfo([this](TRwcClient&, TVrmPacketLogInfo& packet) {
    // Entries of the server's log go through Collect with their own kind, so a warning among them
    // ends up in the error text even if the test succeeds.
    if (TBaseLogInfo* entry = packet.GetEntry()) Collect(nullptr, entry->GetDisplayText(), entry->GetKind());
  });
  client->SetOnVideoPacket([this](TRwcClient&, TVrmPacket*, int32_t type) {
    if (type == SCMD_VDS_CAMERALIST) success_ = true;
  });
  client->SetConnection(s.Host, s.User, s.Password, static_cast<uint16_t>(s.Port));
  ProtocolClientCloser closer{*client};
  client->Connect();
  if (!Wait([&] { return Finished() || client->IsConnected() || !client->Socket().Active(); })) return;
  if (!client->IsConnected()) return;
  client->SendVideoPacket(SCMD_VDS_GETCAMERALIST, nullptr);
  Wait([this] { return Finished(); });
}

// Kind 4: the server's camera list (289) coming back through the relay is the sign
// of life.
void TConnectionChecker::CheckRelay(const TSettings& s) {
  CheckPort(s.Port);
  auto client = std::make_unique<TRlyClient>(nullptr, false, s.ServerName, s.AccountCode);
  client->SetOnLog(
      [this](TCommonCamera* c, const std::string& text, TCameraLogAdvancedInfo kind) { Collect(c, text, kind); });
  client->SetOnTransport([this](TRlyClient&, int32_t type, const std::string&, TRwcPacket& envelope) {
    try {
      if (envelope.GetKind() == kRwcKindVideo && type == SCMD_VDS_CAMERALIST) success_ = true;
    } catch (const std::exception& e) {
      Collect(nullptr, e.what(), claiWarning);
    }
    return true;
  });
  client->SetConnection(s.Host, s.User, s.Password, static_cast<uint16_t>(s.Port));
  client->SetConsoleLogin(s.ConsoleLogin, s.ConsolePassword);
  ProtocolClientCloser closer{*client};
  client->Connect();
  if (!Wait([&] { return Finished() || client->IsConnected() || !client->Socket().Active(); })) return;
  if (!client->IsConnected()) return;
  client->EnsureLogin();
  client->SendTransport(s.ServerName, SCMD_VDS_GETCAMERALIST, nullptr, kRwcKindVideo);
  // A reachable relay is not yet a success: if the server named by ServerName does not answer,
  // this wait runs out and success_ stays false.
  Wait([this] { return Finished(); });
}

}  // namespace vistrel
