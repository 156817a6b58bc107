// The e-mail sender module against a real mail server (aiosmtpd), a SOCKS proxy
// (dante) and a server that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/Errors.h"
#include "core/server/VsSmtp.h"
#include "core/server/tests/Peers.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::DanteProxy;
using testing::ErrorMessageOf;
using testing::FtpFaultPeer;
using testing::SmtpPeer;

// The one account the test mail server is built with; tests that log in use this pair or spoil the
// password on purpose.
const char kUser[] = "mailer";
const char kPassword[] = "s3cret-Pass";

struct LogLine {
  TCommonCamera* camera;
  std::string text;
  TCameraLogAdvancedInfo kind;
};

// Collects what the module logs, possibly from its send thread, so each access to the lines holds
// the mutex. The callback keeps a bare pointer to the sink: declare the sink before the module, so
// that it is destroyed after it.
class LogSink {
 public:
  TCameraLogCallback Callback() {
    return [this](TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back({camera, text, kind});
      changed_.notify_all();
    };
  }
  // Returns a copy, so a test can walk the lines without the lock while the send thread still
  // appends.
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  bool WaitFor(const std::string& text, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs before the first wait and scans the whole list, so a line logged before
    // this call counts too. The text must match exactly; on timeout the result is false.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const auto& l : lines_) {
        if (l.text == text) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LogLine> lines_;
};

// The defaults describe a direct, synchronous send without login. Synchronous matters to the
// tests: SendText then throws its error to the caller, while with false a failure shows only in
// the log.
struct SetupArgs {
  std::string host = "127.0.0.1";
  int32_t port = 25;
  std::string user;
  std::string password;
  bool statusLogging = false;
  int32_t socksVersion = 0;
  TSocksSettings socks;
  bool synchronous = true;
  std::string sender = "vistrel@example.com";
  std::string recipient = "guard@example.com";
};

// May be called again on the same module to change its settings; mails already queued stay there.
void SetupModule(Tdm_vs_smtp& smtp, const SetupArgs& a, LogSink* log = nullptr, TSmtpNotifyCallback afterStop = {},
                 TSmtpNotifyCallback stopNotify = {}) {
  // The password goes before the user here. A null log becomes an empty callback.
  smtp.Setup(a.host, a.port, a.password, a.user, a.statusLogging, a.socksVersion, a.socks, std::move(afterStop),
             std::move(stopNotify), log ? log->Callback() : TCameraLogCallback(), a.synchronous, a.sender, "/tmp",
             a.recipient);
}

// Each test gets a new fixture and so its own mail server with an empty mailbox. SetUp takes over
// the port the server actually got, since the default 25 is not it.
class VsSmtpLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.Error().empty()) VISTREL_PEER_MISSING() << peer_.Error();
    args_.port = peer_.Port();
  }
  SmtpPeer peer_{kUser, kPassword};
  SetupArgs args_;
};

TEST_F(VsSmtpLive, TextMailWithLogInAndStatusLinesWithoutCredentials) {
  LogSink log;
  Tdm_vs_smtp smtp;
  args_.user = kUser;
  args_.password = kPassword;
  args_.statusLogging = true;
  SetupModule(smtp, args_, &log);
  smtp.SendText("Vistrel - Test SMTP",
                "Zkou\xC5\xA1"
                "ka.");
  EXPECT_EQ(smtp.QueuedMails(), 0u);
  const auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].AuthLogin, kUser);
  EXPECT_EQ(mails[0].MailFrom, "vistrel@example.com");
  EXPECT_EQ(mails[0].RcptTos, "guard@example.com");
  EXPECT_EQ(mails[0].Subject, "Vistrel - Test SMTP");
  EXPECT_EQ(mails[0].Body, "Zkou\xC5\xA1ka.\r\n");
  const auto lines = log.Lines();
  // Without this check an empty log would let the loop below pass with nothing examined.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.camera, nullptr);
    EXPECT_EQ(l.kind, claiDebug) << l.text;
    EXPECT_EQ(l.text.rfind("[e-mail] - ", 0), 0u) << l.text;
    EXPECT_EQ(l.text.find(kPassword), std::string::npos) << l.text;
    // AUTH LOGIN sends the user and password in base64.
    EXPECT_EQ(l.text.find("czNjcmV0LVBhc3M="), std::string::npos) << l.text;
    // The base64 form of "mailer"; the longer text above is that of "s3cret-Pass".
    EXPECT_EQ(l.text.find("bWFpbGVy"), std::string::npos) << l.text;
  }
}

TEST_F(VsSmtpLive, EmptyUserSendsWithoutAuthenticationAndWithoutStatusLines) {
  LogSink log;
  Tdm_vs_smtp smtp;
  args_.password = kPassword;  // a password alone does not log in
  SetupModule(smtp, args_, &log);
  smtp.SendText("S", "B");
  const auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].AuthLogin, "");
  EXPECT_TRUE(log.Lines().empty());
}

// One SendText appends its mail and then sends just one, the oldest. Two failed logins leave
// "first" and "second" queued; the third call makes three, delivers "first" and leaves two.
TEST_F(VsSmtpLive, FailedSendKeepsTheMailFirstInTheQueue) {
  Tdm_vs_smtp smtp;
  args_.user = kUser;
  args_.password = "wrong";
  SetupModule(smtp, args_);
  EXPECT_EQ(ErrorMessageOf([&] { smtp.SendText("first", "1"); }), "5.7.8 Authentication credentials invalid");
  EXPECT_EQ(smtp.QueuedMails(), 1u);
  EXPECT_EQ(ErrorMessageOf([&] { smtp.SendText("second", "2"); }), "5.7.8 Authentication credentials invalid");
  EXPECT_EQ(smtp.QueuedMails(), 2u);
  args_.password = kPassword;
  SetupModule(smtp, args_);
  smtp.SendText("third", "3");  // sends the oldest one
  ASSERT_EQ(peer_.Mails().size(), 1u);
  EXPECT_EQ(peer_.Mails()[0].Subject, "first");
  EXPECT_EQ(smtp.QueuedMails(), 2u);
}

// Settings are checked before the mail is queued, so neither error leaves anything behind to be
// sent later.
TEST(VsSmtp, MissingServerOrRecipientQueueNothing) {
  Tdm_vs_smtp smtp;
  SetupArgs a;
  a.host = "";
  SetupModule(smtp, a);
  EXPECT_EQ(ErrorMessageOf([&] { smtp.SendText("S", "B"); }), "Chybí nastavení SMTP serveru v konfiguraci!");
  a.host = "127.0.0.1";
  a.recipient = "";
  SetupModule(smtp, a);
  EXPECT_EQ(ErrorMessageOf([&] { smtp.SendText("S", "B"); }), "Chybí nastavení e-mailové adresy v konfiguraci!");
  EXPECT_EQ(smtp.QueuedMails(), 0u);
}

TEST(VsSmtp, SilentServerTimesOutAndTheQueueHoldsTen) {
  FtpFaultPeer silent("silent");
  if (!silent.Error().empty()) VISTREL_PEER_MISSING() << silent.Error();
  Tdm_vs_smtp smtp;
  SetupArgs a;
  a.port = silent.Port();
  SetupModule(smtp, a);
  // Shortened limits, so that eleven timeouts in a row do not hold up the run.
  smtp.SetTimeouts(200, 1000);
  for (int i = 1; i <= 11; ++i) {
    EXPECT_EQ(ErrorMessageOf([&] { smtp.SendText("mail " + std::to_string(i), "B"); }), "SMTP timeout") << i;
    // The count follows the calls up to ten and then stands still: after call 10 it is 10, after
    // call 11 still 10. The eleventh call reports the same timeout, not a full queue.
    EXPECT_EQ(smtp.QueuedMails(), std::min<size_t>(i, 10)) << i;
  }
}

TEST(VsSmtp, SilentServerWithTheRealLimit) {
  FtpFaultPeer silent("silent");
  if (!silent.Error().empty()) VISTREL_PEER_MISSING() << silent.Error();
  Tdm_vs_smtp smtp;
  SetupArgs a;
  a.port = silent.Port();
  SetupModule(smtp, a);
  // SetTimeouts is not called here, so the module's own limit is measured. The lower bound, 4900
  // ms, shows it does not give up early; the upper one is wide to allow for a slow machine.
  const int64_t start = MonotonicMs();
  EXPECT_EQ(ErrorMessageOf([&] { smtp.SendText("S", "B"); }), "SMTP timeout");
  const int64_t took = MonotonicMs() - start;
  EXPECT_GE(took, 4900);
  EXPECT_LT(took, 60000);
}

TEST(VsSmtp, RefusedConnectionIsASocketError) {
  Tdm_vs_smtp smtp;
  SetupArgs a;
  a.port = testing::FreeTcpPort();
  SetupModule(smtp, a);
  const std::string message = ErrorMessageOf([&] { smtp.SendText("S", "B"); });
  // 10061 is the Winsock number for a refused connection, expected here on a POSIX system too.
  // Only the beginning is compared, as the rest of the message may vary.
  EXPECT_EQ(message.rfind("Socket Error # 10061", 0), 0u) << message;
  EXPECT_EQ(smtp.QueuedMails(), 1u);
}

TEST_F(VsSmtpLive, ThroughSocksProxies) {
  DanteProxy dante;
  if (!dante.Installed()) VISTREL_PEER_MISSING() << dante.Error();
  ASSERT_TRUE(dante.Available()) << dante.Error();
  // SOCKS 4 and 5 (dante does not speak 4A).
  for (int version : {1, 3}) {
    Tdm_vs_smtp smtp;
    args_.socksVersion = version;
    args_.socks.Host = "127.0.0.1";
    args_.socks.Port = dante.Port();
    args_.user = kUser;
    args_.password = kPassword;
    SetupModule(smtp, args_);
    smtp.SendText("via socks " + std::to_string(version), "B");
  }
  const auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].Subject, "via socks 1");
  EXPECT_EQ(mails[1].Subject, "via socks 3");
  // The proxy carried the sessions: it logged connects to the mail server's port.
  EXPECT_NE(dante.Log().find(std::to_string(peer_.Port())), std::string::npos) << dante.Log();

  // A proxy that is not there: the mail goes nowhere else.
  Tdm_vs_smtp smtp;
  // The version is still 3 from the loop's last pass, so the module must go through the dead
  // proxy. The mail count staying at two proves it did not fall back to a direct connection.
  args_.socks.Port = testing::FreeTcpPort();
  SetupModule(smtp, args_);
  EXPECT_NE(ErrorMessageOf([&] { smtp.SendText("lost", "B"); }), "(no error)");
  EXPECT_EQ(peer_.Mails().size(), 2u);
}

TEST_F(VsSmtpLive, SendThreadSendsTheQueueAndLogs) {
  LogSink log;
  // The counters and the log live outside the inner block because the module's destructor still
  // calls back into them.
  int afterStop = 0;
  int stopNotify = 0;
  {
    Tdm_vs_smtp smtp;
    args_.synchronous = false;
    SetupModule(
        smtp, args_, &log, [&] { ++afterStop; }, [&] { ++stopNotify; });
    smtp.SendText("async 1", "B");
    smtp.SendText("async 2", "B");
    // The second may go with the first thread or start another: either way it is sent.
    ASSERT_TRUE(log.WaitFor("[e-mail] - Sent text \"async 2\" to guard@example.com"));
    // The "Sent text" line is logged after the mail has left the queue, so once it is seen the
    // queue can be checked without another wait.
    EXPECT_EQ(smtp.QueuedMails(), 0u);
    std::vector<std::string> texts;
    for (const auto& l : log.Lines()) texts.push_back(l.text);
    EXPECT_EQ(texts.front(), "[e-mail] - SmtpThread started");
    // Searched for anywhere, since other lines may stand between the thread's start and this one.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "[e-mail] - Sent text \"async 1\" to guard@example.com"),
              texts.end());
  }
  // The module's end stops the thread: the stop notice (a thread existed) and the
  // after-stop callback.
  EXPECT_EQ(stopNotify, 1);
  EXPECT_EQ(afterStop, 1);
  const auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].Subject, "async 1");
  EXPECT_EQ(mails[1].Subject, "async 2");
}

TEST(VsSmtp, SendThreadLogsItsErrorWithKind10) {
  LogSink log;
  Tdm_vs_smtp smtp;
  SetupArgs a;
  a.port = testing::FreeTcpPort();
  a.synchronous = false;
  SetupModule(smtp, a, &log);
  smtp.SendText("S", "B");  // no error here: the thread reports it
  // Waits for the thread's last word, so the error line is already in the log when the loop looks
  // for it.
  ASSERT_TRUE(log.WaitFor("[e-mail] - SmtpThread done"));
  bool found = false;
  for (const auto& l : log.Lines()) {
    if (l.text.rfind("[e-mail] - Socket Error # 10061", 0) == 0) {
      found = true;
      EXPECT_EQ(l.kind, claiStatusException);
    }
  }
  EXPECT_TRUE(found);
  // As in a synchronous send, the failed mail stays queued.
  EXPECT_EQ(smtp.QueuedMails(), 1u);
  // An asynchronous module reports missing settings through the log as well.
  a.recipient = "";
  SetupModule(smtp, a, &log);
  smtp.SendText("S", "B");
  EXPECT_TRUE(log.WaitFor("[e-mail] - Chybí nastavení e-mailové adresy v konfiguraci!", 1000));
}

}  // namespace
}  // namespace vistrel
