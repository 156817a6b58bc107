#pragma once
// A stand-in for the relay service, on loopback at a free port: it answers logins
// (22) from its member list and account requests (30) with a set account, forwards
// transports (25) to the member of the sender's account named in the peer field,
// with the peer field stamped with the sender's user name, and records every frame
// it receives. Frames are framed and parsed here by hand; only the payloads go
// through the packet classes.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vistrel::testing {

struct TFakeRelayFrame {
  std::string FromUser;  // "" before a login
  uint32_t Command = 0;
  int32_t AnswerId = -1;
  std::string Payload;
};

struct TFakeRelayAccount {
  std::string AccountCode;
  std::string User;
  std::string Password;         // stored form (hex scrambled), as the relay hands it out
  std::string ConsolePassword;  // stored form
};

class FakeRelay {
 public:
  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  uint16_t Port() const { return port_; }
  // A member who may log in: account code, user and clear password.
  void AddMember(const std::string& accountCode, const std::string& user, const std::string& password);
  // What command 30 is answered with; answering off: no answer at all.
  void SetAccountAnswer(const TFakeRelayAccount& account);
  void SetAnswerAccounts(bool answer);
  // Held logins are answered only when released.
  void HoldLogins(bool hold);

  // Closes the listener and every connection / listens again on the same port.
  void Stop();
  void Start();

  std::vector<TFakeRelayFrame> Frames();
  int Count(uint32_t command);
  // Whether count frames of the command arrived within the time (false: they did not).
  bool WaitCount(uint32_t command, int count, int timeoutMs = 10000);
  int Connections();
  int Accepted();
  // A raw frame (header built here) to every connection logged in as user.
  void SendToUser(const std::string& user, uint32_t command, const std::string& payload, int32_t answerId = -1);

  // The frame layout of the tests: sync id of the relay, checksum, 2, command,
  // length, 1, time stamp 0, answer id, 12 zero bytes, payload.
  static std::string Frame(uint32_t command, const std::string& payload, int32_t answerId);

 private:
  struct Conn {
    int fd = -1;
    std::string user;
    std::string account;
    bool loggedIn = false;
    std::thread thread;
    bool done = false;
  };

  void Listen();
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  void HandleFrame(Conn& conn, uint32_t command, int32_t answerId, const std::string& payload);
  void SendFrame(Conn& conn, uint32_t command, const std::string& payload, int32_t answerId);

  std::mutex mutex_;
  std::condition_variable heldCond_;
  std::condition_variable framesCond_;  // a frame arrived
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<TFakeRelayFrame> frames_;
  std::map<std::pair<std::string, std::string>, std::string> members_;
  TFakeRelayAccount account_;
  bool answerAccounts_ = true;
  bool holdLogins_ = false;
  bool stopping_ = false;
  int accepted_ = 0;
  std::mutex sendMutex_;
};

}  // namespace vistrel::testing
