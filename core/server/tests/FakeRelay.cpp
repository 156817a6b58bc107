/*
 * Runs a small relay server for tests, with one thread accepting connections and one more for each
 * connection. Serve cuts the byte stream into frames, and HandleFrame records each one before it
 * answers or forwards it, so tests can wait on the record with WaitCount. One mutex guards
 * members, connections, frames and switches; a second keeps outgoing frames whole. Frames are sent
 * after the first mutex is released. Stop and Start can alternate, and the port, the members and
 * the record survive this.
 */
#include "FakeRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "core/base/Scrambler.h"
#include "core/net/BaseCommunicationProtocol.h"
#include "core/platform/Stream.h"
#include "core/records/VrmPacket.h"
#include "testsupport/TestSupport.h"

namespace vistrel::testing {

namespace {
// The header is 20 bytes of sync id followed by 42 bytes of fields: 2 + 4 + 4 + 4 + 4 + 8 + 4 +
// 12.
constexpr size_t kHeader = 62;

// Reads little-endian, highest byte first: 16 00 00 00 in hex gives 22. The caller must make sure
// that four bytes exist at the offset. The cast to uint8_t keeps bytes from 0x80 up from being
// sign-extended.
uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

std::string Serialise(const TVrmPacket& packet) {
  TMemoryStream s;
  packet.WriteToStream(s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

template <class T>
void Parse(T& packet, const std::string& bytes) {
  TMemoryStream s(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  packet.ReadFromStream(s);
}
}  // namespace

std::string FakeRelay::Frame(uint32_t command, const std::string& payload, int32_t answerId) {
  uint32_t sum = 0;
  // For "AB" this is 65 % 11 + 66 % 11 = 10 + 0 = 10; an empty payload gives 0. Sums above 32767
  // turn negative in the 16-bit field but keep their bits.
  for (unsigned char c : payload) sum = (sum + c % 11) % 65535;
  return Bytes()
      .raw(std::string(kSyncIdRelay.begin(), kSyncIdRelay.end()))
      .i16(static_cast<int16_t>(sum))
      .i32(2)
      .u32(command)
      .u32(static_cast<uint32_t>(payload.size()))
      .i32(1)
      .i64(0)
      .i32(answerId)
      .zeros(12)
      .raw(payload)
      .data();
}

FakeRelay::FakeRelay() { Start(); }

FakeRelay::~FakeRelay() { Stop(); }

void FakeRelay::AddMember(const std::string& accountCode, const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> g(mutex_);
  // Adding the same account and user again replaces the password.
  members_[{accountCode, user}] = password;
}

void FakeRelay::SetAccountAnswer(const TFakeRelayAccount& account) {
  std::lock_guard<std::mutex> g(mutex_);
  account_ = account;
}

void FakeRelay::SetAnswerAccounts(bool answer) {
  std::lock_guard<std::mutex> g(mutex_);
  answerAccounts_ = answer;
}

void FakeRelay::HoldLogins(bool hold) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    holdLogins_ = hold;
  }
  // Wakes the connection threads waiting in a login; until then a held connection handles no
  // further frames.
  heldCond_.notify_all();
}

void FakeRelay::Start() {
  // Listening comes before the thread, so a client may connect as soon as Start returns; the
  // kernel queues it until it is accepted.
  Listen();
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void FakeRelay::Listen() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  // Lets a restart bind the same port while connections of the previous run linger in the system.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The first time port_ is 0 and the system picks a free port; keeping the number makes a later
  // Start use it again.
  port_ = ntohs(a.sin_port);
  if (listen(listenFd_, 16) != 0) throw std::runtime_error("listen");
  std::lock_guard<std::mutex> g(mutex_);
  stopping_ = false;
}

void FakeRelay::AcceptLoop() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // the listener was shut down
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard<std::mutex> g(mutex_);
    // Stop has already taken the connection list, so a connection added now would be neither
    // joined nor closed.
    if (stopping_) {
      close(fd);
      return;
    }
    ++accepted_;
    conns_.push_back(conn);
    // Started under the lock, so Stop can't pick up the connection before its thread member is
    // set.
    conn->thread = std::thread([this, conn] { Serve(conn); });
  }
}

void FakeRelay::Stop() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Makes a second Stop harmless, such as the destructor's after a test stopped the relay
    // itself.
    if (listenFd_ < 0) return;
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    conns.swap(conns_);
    // Shutting down wakes threads blocked in recv while the descriptor numbers stay reserved until
    // the close below.
    for (auto& c : conns) shutdown(c->fd, SHUT_RDWR);
  }
  heldCond_.notify_all();
  // Joined without the mutex, which the accept and connection threads need in order to finish.
  if (acceptThread_.joinable()) acceptThread_.join();
  // Every connection's thread ends before any descriptor closes: a thread forwards
  // transports to the other connections' descriptors.
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  for (auto& c : conns) close(c->fd);
  close(listenFd_);
  listenFd_ = -1;
}

void FakeRelay::Serve(std::shared_ptr<Conn> conn) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t got = recv(conn->fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    buffer.append(chunk, static_cast<size_t>(got));
    // TCP may split or join frames, so whole ones are cut off and the rest waits. A payload of 10
    // needs 72 bytes; with 70 the loop reads on.
    while (buffer.size() >= kHeader) {
      // Offsets follow Frame: command at 26, length at 30, answer id at 46. The sync id and
      // checksum are not checked.
      const uint32_t length = U32At(buffer, 30);
      if (buffer.size() < kHeader + length) break;
      const uint32_t command = U32At(buffer, 26);
      const int32_t answerId = static_cast<int32_t>(U32At(buffer, 46));
      const std::string payload = buffer.substr(kHeader, length);
      buffer.erase(0, kHeader + length);
      HandleFrame(*conn, command, answerId, payload);
    }
  }
  std::lock_guard<std::mutex> g(mutex_);
  // Excludes the connection from forwarding and from the count; its descriptor stays open until
  // Stop.
  conn->done = true;
  conn->loggedIn = false;
}

void FakeRelay::HandleFrame(Conn& conn, uint32_t command, int32_t answerId, const std::string& payload) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Recorded with the login state before the frame is handled, so a connection's first login has
    // an empty user. A test that has seen a frame may still be ahead of its answer.
    frames_.push_back({conn.loggedIn ? conn.user : "", command, answerId, payload});
  }
  framesCond_.notify_all();
  try {
    switch (command) {
      case 22: {
        TRlyPacket login;
        Parse(login, payload);
        TRlyResult result;
        {
          std::unique_lock<std::mutex> g(mutex_);
          // The wait releases the mutex, so other connections go on meanwhile. Stopping ends it
          // too, or Stop would never get to join this thread.
          heldCond_.wait(g, [this] { return !holdLogins_ || stopping_; });
          auto it = members_.find({login.AccountCode, login.User});
          // The login carries its password scrambled in the header text, while the member list
          // holds it in clear. A refusal leaves an earlier login of the connection in force.
          result.Ok = it != members_.end() && UnscrambleString(login.GetHeaderText()) == it->second;
          if (result.Ok) {
            conn.loggedIn = true;
            conn.user = login.User;
            conn.account = login.AccountCode;
          } else {
            result.Message = "Relay login refused for " + login.User;
          }
        }
        SendFrame(conn, 22, Serialise(result), answerId);
        break;
      }
      case 30: {
        TRlyClientAccountGen answer;
        {
          std::lock_guard<std::mutex> g(mutex_);
          // Account requests are answered without a login; switched off, the request is only
          // recorded.
          if (!answerAccounts_) break;
          answer.AccountAccountCode = account_.AccountCode;
          answer.AccountUser = account_.User;
          answer.AccountPassword = account_.Password;
          answer.ConsolePassword = account_.ConsolePassword;
        }
        SendFrame(conn, 30, Serialise(answer), answerId);
        break;
      }
      case 25: {
        std::vector<std::shared_ptr<Conn>> targets;
        TRlyTransportPacket transport;
        Parse(transport, payload);
        {
          std::lock_guard<std::mutex> g(mutex_);
          if (!conn.loggedIn || transport.PeerName.empty()) break;
          // Collects every live connection of that user within the sender's account, so a user
          // logged in twice gets the transport twice.
          for (auto& c : conns_) {
            if (c->loggedIn && !c->done && c->account == conn.account && c->user == transport.PeerName)
              targets.push_back(c);
          }
          // Must follow the search, which still needs the addressed name: "B" sent by "A" arrives
          // at B carrying "A".
          transport.PeerName = conn.user;  // replies go back to the sender
        }
        const std::string stamped = Serialise(transport);
        for (auto& c : targets) SendFrame(*c, 25, stamped, -1);
        break;
      }
      default:
        break;
    }
  } catch (const std::exception&) {
    // A payload the fake cannot read stays recorded and unanswered.
  }
}

void FakeRelay::SendFrame(Conn& conn, uint32_t command, const std::string& payload, int32_t answerId) {
  const std::string frame = Frame(command, payload, answerId);
  // Several connection threads and the test itself may write to the same connection; the lock
  // stops their frames from mixing.
  std::lock_guard<std::mutex> g(sendMutex_);
  size_t sent = 0;
  while (sent < frame.size()) {
    // send may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a signal that would end the test process.
    const ssize_t n = send(conn.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void FakeRelay::SendToUser(const std::string& user, uint32_t command, const std::string& payload, int32_t answerId) {
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& c : conns_) {
      // Matches by user name alone, across accounts, unlike forwarded transports. With nobody
      // logged in under the name nothing is sent.
      if (c->loggedIn && !c->done && c->user == user) targets.push_back(c);
    }
  }
  for (auto& c : targets) SendFrame(*c, command, payload, answerId);
}

std::vector<TFakeRelayFrame> FakeRelay::Frames() {
  std::lock_guard<std::mutex> g(mutex_);
  return frames_;
}

int FakeRelay::Count(uint32_t command) {
  std::lock_guard<std::mutex> g(mutex_);
  int n = 0;
  for (auto& f : frames_) n += f.Command == command ? 1 : 0;
  return n;
}

// Counts from the relay's creation, not from the call: after two such frames, waiting for the next
// one takes a count of 3.
bool FakeRelay::WaitCount(uint32_t command, int count, int timeoutMs) {
  std::unique_lock<std::mutex> g(mutex_);
  return framesCond_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (auto& f : frames_) n += f.Command == command ? 1 : 0;
    return n >= count;
  });
}

// Counts open connections whether logged in or not; after Stop it is 0.
int FakeRelay::Connections() {
  std::lock_guard<std::mutex> g(mutex_);
  int n = 0;
  for (auto& c : conns_) n += c->done ? 0 : 1;
  return n;
}

int FakeRelay::Accepted() {
  std::lock_guard<std::mutex> g(mutex_);
  // A running total that Stop doesn't reset, so a reconnect shows as an increase.
  return accepted_;
}

}  // namespace vistrel::testing
