// The FTP module: the listing parser on lines laid out by hand, the session against
// a real server (vsftpd on loopback) and the faults of a scripted one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/FileTools.h"
#include "core/platform/Errors.h"
#include "core/server/FtpMod.h"
#include "core/server/tests/Peers.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ErrorMessageOf;
using testing::FtpFaultPeer;
using testing::VsftpdPeer;

TEST(FtpListLine, DosAndUnixForms) {
  struct Case {
    std::string line;
    bool dos;
    std::string attributes;
    std::string size;
    std::string name;
  };
  // In the DOS form the folder mark, in either case, stands in the place of the size, so folders
  // have no size, and the attributes are made up from it. Names keep their inner blanks, even two
  // in a row, but lose a trailing carriage return, and a link keeps its target. "total 8" is no
  // entry: its first word lands in the attributes and the name stays empty.
  const Case cases[] = {
      {"12-17-26  10:36AM       <DIR>          pub", true, "drw-r--r--", "", "pub"},
      {"12-17-26  10:36AM       <dir>          My Pictures", true, "drw-r--r--", "", "My Pictures"},
      {"01-02-2026  09:00PM             12345 vistrel.jfs", true, "-rw-r--r--", "12345", "vistrel.jfs"},
      {"drwxr-xr-x    2 ftp      ftp          4096 Dec 17 10:36 new folder", false, "drwxr-xr-x", "4096", "new folder"},
      {"-rw-r--r--    1 103      0               6 Dec 17  2025 a  b.txt\r", false, "-rw-r--r--", "6", "a  b.txt"},
      {"lrwxrwxrwx 1 root root 7 Jan 1 2020 bin -> usr/bin", false, "lrwxrwxrwx", "7", "bin -> usr/bin"},
      {"total 8", false, "total", "", ""},
  };
  for (const auto& c : cases) {
    const TFtpListFileItem item = ParseFtpListLine(c.line);
    EXPECT_EQ(item.DosForm, c.dos) << c.line;
    EXPECT_EQ(item.Attributes, c.attributes) << c.line;
    EXPECT_EQ(item.Size, c.size) << c.line;
    EXPECT_EQ(item.Name, c.name) << c.line;
  }
  // The table above leaves out the middle columns, so they are checked here on one line. The time
  // and the year share a field, as a Unix listing shows one or the other.
  const TFtpListFileItem unix = ParseFtpListLine("drwxr-x--- 12 owner group 4096 Dec 17 10:36 x");
  EXPECT_EQ(unix.Links, "12");
  EXPECT_EQ(unix.Owner, "owner");
  EXPECT_EQ(unix.Group, "group");
  EXPECT_EQ(unix.Month, "Dec");
  EXPECT_EQ(unix.Day, "17");
  EXPECT_EQ(unix.TimeOrYear, "10:36");
  // Fewer blanks between the columns than in the table, so the fields cannot be taken from fixed
  // positions. The month stays the number it was, 12, while the Unix form gives the word.
  const TFtpListFileItem dos = ParseFtpListLine("12-17-26  10:36AM  <DIR>  pub");
  EXPECT_EQ(dos.Month, "12");
  EXPECT_EQ(dos.Day, "17");
  EXPECT_EQ(dos.TimeOrYear, "10:36AM");
}

TEST(FtpModule, OtherEnginesAreNotSupported) {
  // SetEngine takes these values without an error; it is each operation that refuses. The message
  // is about the engine and not about the missing connection, so the engine is checked first.
  for (uint8_t engine : {0, 2, 255}) {
    Tdm_ftp ftp;
    ftp.SetEngine(engine);
    TMemoryStream data;
    EXPECT_EQ(ErrorMessageOf([&] { ftp.Upload(data, "x", false, false); }), "Capability is not supported");
    EXPECT_EQ(ErrorMessageOf([&] { ftp.Delete("x"); }), "Capability is not supported");
    EXPECT_EQ(ErrorMessageOf([&] { ftp.MakeDir("x"); }), "Capability is not supported");
    EXPECT_EQ(ErrorMessageOf([&] { ftp.Connect(); }), "Capability is not supported");
    EXPECT_FALSE(ftp.IsConnected());
  }
}

// What the module tells its callbacks.
struct Seen {
  // Guards the status lines and the count while the callbacks write them.
  std::mutex mutex;
  std::vector<std::string> status;
  int lists = 0;
  // Ends each line with a line break, so that a search can be tied to line ends: "X\n" matches
  // only where a line ends in X, and "\nX\n" only a whole line that is not the first.
  std::string AllStatus() {
    std::lock_guard<std::mutex> g(mutex);
    std::string all;
    for (const auto& s : status) all += s + "\n";
    return all;
  }
  void Attach(Tdm_ftp& ftp) {
    ftp.SetStatusCallback([this](const std::string& text) {
      std::lock_guard<std::mutex> g(mutex);
      status.push_back(text);
    });
    ftp.SetListCallback([this](Tdm_ftp& module) {
      // Outside the module's lock: the module can be asked from here.
      module.GetCurrentDir();
      // Taken only after the module was asked, so this lock is not held during a call into the
      // module.
      std::lock_guard<std::mutex> g(mutex);
      ++lists;
    });
  }
};

// The name has to match exactly, case included, and so does the kind: a file with the name of the
// wanted folder does not count.
bool HasEntry(const Tdm_ftp& ftp, const std::string& name, bool folder) {
  for (const auto& e : ftp.Entries()) {
    if (e.Name == name && e.IsDirectory() == folder) return true;
  }
  return false;
}

class FtpModuleVsftpd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is a member and has been started by the time SetUp runs. A text in Error means
    // that it is not available here, and the test has nothing to talk to.
    if (!server_.Error().empty()) VISTREL_PEER_MISSING() << server_.Error();
    ftp_.SetEngine(Tdm_ftp::kEngineCurl);
    // Has to come before Connect, as the settings cannot be changed while a session is open. Tests
    // that need other settings call it again before they connect.
    ftp_.SetConnection("127.0.0.1", "anonymous", true, server_.Port(), kPassword);
    seen_.Attach(ftp_);
  }
  // An unusual text on purpose: it is searched for in the whole protocol log, where a common word
  // could turn up for other reasons.
  static constexpr const char* kPassword = "secret-ftp-pass";
  VsftpdPeer server_;
  Tdm_ftp ftp_;
  Seen seen_;
};

TEST_F(FtpModuleVsftpd, SettingsTestSequenceWithProtocolLog) {
  ftp_.Connect();
  ASSERT_TRUE(ftp_.IsConnected());
  EXPECT_EQ(ftp_.GetCurrentDir(), "/");
  EXPECT_TRUE(HasEntry(ftp_, "pub", true));
  std::vector<std::string> dirs;
  ftp_.GetDirectories(dirs);
  EXPECT_EQ(dirs, std::vector<std::string>{"pub"});
  // Connecting lists the start folder by itself, so the count is one before the test has asked for
  // any listing.
  EXPECT_EQ(seen_.lists, 1);

  ftp_.ChangeDir("/pub");
  EXPECT_EQ(ftp_.GetCurrentDir(), "/pub");
  EXPECT_EQ(seen_.lists, 2);
  const std::string content = "Test FTP spojen\xC3\xAD\r\n";
  TMemoryStream stream(std::vector<uint8_t>(content.begin(), content.end()));
  // The first flag is off for a binary transfer, so the line end and the bytes beyond ASCII have
  // to be stored unchanged. The second one has the file read back and compared.
  ftp_.Upload(stream, "ftpsetup.tmp", false, true);
  EXPECT_EQ(testing::ReadFileBytes(server_.Root() + "/pub/ftpsetup.tmp"), content);
  ftp_.ListFiles();
  ASSERT_TRUE(HasEntry(ftp_, "ftpsetup.tmp", false));
  for (const auto& e : ftp_.Entries()) {
    if (e.Name == "ftpsetup.tmp") {
      // The size comes from the server's listing: 15 plain characters, two bytes for the accented
      // letter and two for the line end make 19.
      EXPECT_EQ(e.Size, static_cast<int64_t>(content.size()));
    }
  }
  const int listsBefore = seen_.lists;
  // Only the part after the last separator counts, whether slash or backslash, so this long name
  // comes down to ftpsetup.tmp in the current folder.
  ftp_.Delete("FTPSETUP.TMP\\x/ftpsetup.tmp");
  EXPECT_FALSE(std::filesystem::exists(server_.Root() + "/pub/ftpsetup.tmp"));
  EXPECT_FALSE(HasEntry(ftp_, "ftpsetup.tmp", false));
  EXPECT_EQ(seen_.lists, listsBefore);  // the entry goes without a new listing
  ftp_.Disconnect();
  EXPECT_FALSE(ftp_.IsConnected());
  EXPECT_TRUE(ftp_.Entries().empty());
  EXPECT_TRUE(ftp_.RawListing().empty());
  EXPECT_EQ(ftp_.GetCurrentDir(), "");
  // Disconnecting empties the entries and tells the list callback once, so a display that follows
  // it is cleared too.
  EXPECT_EQ(seen_.lists, listsBefore + 1);

  const std::string status = seen_.AllStatus();
  EXPECT_NE(status.find("Connected to 127.0.0.1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Server (vsFTPd 3."), std::string::npos) << status;
  EXPECT_NE(status.find("Sent: USER anonymous\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Sent: PASS ***\n"), std::string::npos) << status;
  EXPECT_NE(status.find("Recv: 230 Login successful.\n"), std::string::npos) << status;
  // The password may not show up in any line, not only in the one where stars take its place.
  EXPECT_EQ(status.find(kPassword), std::string::npos) << status;
}

TEST_F(FtpModuleVsftpd, FoldersAndNamesWithBlanks) {
  ftp_.Connect();
  // A name without a slash is taken from the current folder: "pub" in "/" gives "/pub", and the
  // module reports the full path.
  ftp_.ChangeDir("pub");
  ASSERT_EQ(ftp_.GetCurrentDir(), "/pub");
  ftp_.MakeDir("new folder");
  EXPECT_TRUE(std::filesystem::is_directory(server_.Root() + "/pub/new folder"));
  // The new folder is among the entries without a call of ListFiles in between.
  EXPECT_TRUE(HasEntry(ftp_, "new folder", true));
  ftp_.ChangeDir("new folder");
  EXPECT_EQ(ftp_.GetCurrentDir(), "/pub/new folder");
  // A name with a folder path is stored under its file part, here.
  TMemoryStream stream(std::vector<uint8_t>{'a', '\n', 'b'});
  ftp_.Upload(stream, "C:\\data/sub/a b.txt", true, true);
  // ASCII goes with network line ends, which vsftpd stores as they come; the
  // read-back in ASCII gives the local ones again, so the comparison holds.
  EXPECT_EQ(testing::ReadFileBytes(server_.Root() + "/pub/new folder/a b.txt"), "a\r\nb");
  ftp_.ListFiles();
  EXPECT_TRUE(HasEntry(ftp_, "a b.txt", false));
  // The same folder again: nothing happens, no listing.
  const int lists = seen_.lists;
  ftp_.ChangeDir("/pub/new folder");
  EXPECT_EQ(seen_.lists, lists);
  ftp_.ChangeDir("..");
  EXPECT_EQ(ftp_.GetCurrentDir(), "/pub");
  EXPECT_EQ(seen_.lists, lists + 1);
  // A folder that is not there: the server's words, the folder stays.
  EXPECT_EQ(ErrorMessageOf([&] { ftp_.ChangeDir("missing"); }), "Failed to change directory.");
  EXPECT_EQ(ftp_.GetCurrentDir(), "/pub");
  // A line break cannot smuggle in a second command.
  EXPECT_EQ(ErrorMessageOf([&] { ftp_.MakeDir("x\r\nDELE a"); }), "Invalid file name");
  // Harmless settings, refused only because the session is still open at this point.
  EXPECT_EQ(ErrorMessageOf([&] { ftp_.SetConnection("h", "u", true, 21, "p"); }), "Cannot set ftp properties");
}

TEST(FtpModule, LineBreakInUserOrPasswordIsRefused) {
  Tdm_ftp ftp;
  // FTP ends a command at a line break, so this user name would reach the server as two commands.
  // SetConnection itself refuses it, before an engine is chosen or a connection tried, and a
  // single "\n" in the password is enough as well.
  EXPECT_EQ(ErrorMessageOf([&] { ftp.SetConnection("h", "u\r\nDELE x", true, 21, "p"); }),
            "Invalid FTP user or password");
  EXPECT_EQ(ErrorMessageOf([&] { ftp.SetConnection("h", "u", true, 21, "p\nDELE x"); }),
            "Invalid FTP user or password");
}

TEST(FtpModule, HostThatWouldChangeTheAddressIsRefused) {
  // Each text would be read differently as part of a URL: what stands before "@" is a user, "/"
  // begins a path and ":" a port. A blank and a bracketed address are refused too.
  for (const std::string host : {"evil@127.0.0.1", "127.0.0.1/x", "127.0.0.1:99", "a b", "[::1]"}) {
    Tdm_ftp ftp;
    ftp.SetEngine(Tdm_ftp::kEngineCurl);
    // Unlike the user and the password, the host is taken here and checked only by Connect.
    ftp.SetConnection(host, "u", true, 21, "p");
    EXPECT_EQ(ErrorMessageOf([&] { ftp.Connect(); }), "Invalid FTP server: " + host);
  }
}

TEST_F(FtpModuleVsftpd, ActiveModeUploadsAndReadsBack) {
  // The third argument now turns passive mode off. In active mode the server opens the data
  // connection back to the client, so both the upload and the read-back take the other way.
  ftp_.SetConnection("127.0.0.1", "anonymous", false, server_.Port(), kPassword);
  ftp_.SetInterceptMode(Tdm_ftp::kInterceptNone);
  ftp_.Connect();
  ftp_.ChangeDir("/pub");
  std::vector<uint8_t> bytes(200000);
  // The factor 7 alone would repeat every 256 bytes. The shifted part adds one more for each block
  // of 512, so byte 0 is 0 and byte 512 is 1, and a block that is lost or stored twice shows up in
  // the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  TMemoryStream stream(bytes);
  ftp_.Upload(stream, "big.bin", false, true);
  const std::string stored = testing::ReadFileBytes(server_.Root() + "/pub/big.bin");
  EXPECT_EQ(stored, std::string(bytes.begin(), bytes.end()));
  // Without the protocol log only the connection lines reach the status callback.
  EXPECT_EQ(seen_.AllStatus().find("Sent: "), std::string::npos);
  EXPECT_NE(seen_.AllStatus().find("Connected to 127.0.0.1\n"), std::string::npos);
}

TEST_F(FtpModuleVsftpd, RefusedLogInGoesToStatusAndCaller) {
  // A user with a name, where this server takes only anonymous ones.
  ftp_.SetConnection("127.0.0.1", "someone", true, server_.Port(), "pw");
  EXPECT_EQ(ErrorMessageOf([&] { ftp_.Connect(); }), "This FTP server is anonymous only.");
  EXPECT_FALSE(ftp_.IsConnected());
  const std::string status = seen_.AllStatus();
  // The same words the caller gets also form a status line of their own, without a prefix.
  EXPECT_NE(status.find("\nThis FTP server is anonymous only.\n"), std::string::npos) << status;
}

TEST(FtpModuleTls, ImplicitTlsChecksTheCertificate) {
  testing::TestCertificates certs;
  if (!certs.Error().empty()) VISTREL_PEER_MISSING() << certs.Error();
  VsftpdPeer server(certs.CertFile(), certs.KeyFile());
  if (!server.Error().empty()) VISTREL_PEER_MISSING() << server.Error();
  Tdm_ftp ftp;
  ftp.SetEngine(Tdm_ftp::kEngineCurl);
  ftp.SetInterceptMode(Tdm_ftp::kInterceptSsl);
  ftp.SetConnection("127.0.0.1", "anonymous", true, server.Port(), "pw");
  // Signed by no authority the system trusts.
  EXPECT_NE(ErrorMessageOf([&] { ftp.Connect(); }), "(no error)");
  EXPECT_FALSE(ftp.IsConnected());
  // The failed attempt leaves the module usable. Only the authority is added, and the same
  // settings now connect, so it was the missing trust that stopped the first try.
  ftp.SetCaFile(certs.CaFile());
  ftp.Connect();
  ftp.ChangeDir("pub");
  TMemoryStream stream(std::vector<uint8_t>{1, 2, 3});
  ftp.Upload(stream, "tls.bin", false, true);
  EXPECT_EQ(testing::ReadFileBytes(server.Root() + "/pub/tls.bin"), std::string("\x01\x02\x03"));
  ftp.Disconnect();
}

class FtpModuleFaults : public ::testing::Test {
 protected:
  // Sets everything up but does not connect, so that a test can still change the timeouts before
  // the session starts.
  void Open(FtpFaultPeer& server) {
    ftp_.SetEngine(Tdm_ftp::kEngineCurl);
    ftp_.SetConnection("127.0.0.1", "user", true, server.Port(), "pw");
    seen_.Attach(ftp_);
  }
  // Connecting has to succeed in these modes, as the fault belongs to the upload. The message is
  // then required twice: as the error the caller gets and as a whole line of the status.
  void UploadFails(const std::string& mode, const std::string& message) {
    FtpFaultPeer server(mode);
    if (!server.Error().empty()) VISTREL_PEER_MISSING() << server.Error();
    Open(server);
    ftp_.Connect();
    // 1500 equal bytes, so the length and a changed byte are the only things that can differ when
    // the file is read back.
    TMemoryStream stream(std::vector<uint8_t>(1500, 'v'));
    EXPECT_EQ(ErrorMessageOf([&] { ftp_.Upload(stream, "ftpsetup.tmp", false, true); }), message) << mode;
    const std::string status = seen_.AllStatus();
    EXPECT_NE(status.find("\n" + message + "\n"), std::string::npos) << status;
  }
  Tdm_ftp ftp_;
  Seen seen_;
};

TEST_F(FtpModuleFaults, ShortReadBack) { UploadFails("short", "Buffer compared length do not match"); }

// Too many bytes give the same message as too few.
TEST_F(FtpModuleFaults, EndlessReadBack) { UploadFails("long", "Buffer compared length do not match"); }

// With the length intact the bytes themselves have to be compared, which gives a message of its
// own.
TEST_F(FtpModuleFaults, AlteredReadBack) { UploadFails("alter", "Source and destination do not match"); }

// The server refuses the file before there is anything to read back, and its own words become the
// message.
TEST_F(FtpModuleFaults, RefusedStore) { UploadFails("refuse", "Could not create file."); }

TEST_F(FtpModuleFaults, ServerThatNeverAnswers) {
  FtpFaultPeer server("silent");
  if (!server.Error().empty()) VISTREL_PEER_MISSING() << server.Error();
  Open(server);
  // Set before Connect, because the wait to be cut short is the one for the server's greeting. The
  // error then starts with 10060, the Winsock code for a timeout.
  ftp_.SetTimeouts(300, 1000);
  const std::string message = ErrorMessageOf([&] { ftp_.Connect(); });
  EXPECT_EQ(message.rfind("Socket Error # 10060", 0), 0u) << message;
  EXPECT_FALSE(ftp_.IsConnected());
}

TEST_F(FtpModuleFaults, AbortFromAnotherThreadEndsAWaitingSession) {
  FtpFaultPeer server("silent");
  if (!server.Error().empty()) VISTREL_PEER_MISSING() << server.Error();
  Open(server);
  // Two minutes each, so that no timeout can end the session first and the error has to come from
  // the abort.
  ftp_.SetTimeouts(120000, 120000);
  std::atomic<bool> done{false};
  // Again and again: an abort before the session starts is forgotten when it starts.
  std::thread aborter([&] {
    while (!done) {
      ftp_.Abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const std::string message = ErrorMessageOf([&] { ftp_.Connect(); });
  // ErrorMessageOf catches the error, so this line is reached although Connect fails. The thread
  // uses locals by reference and must be joined before they go; destroying it unjoined would end
  // the program.
  done = true;
  aborter.join();
  EXPECT_EQ(message, "Transfer aborted");
  EXPECT_FALSE(ftp_.IsConnected());
}

TEST_F(FtpModuleFaults, RefusedConnection) {
  ftp_.SetEngine(Tdm_ftp::kEngineCurl);
  // Nothing listens on the port just found to be free, so the system refuses the connection at
  // once, in contrast to the silent server above.
  ftp_.SetConnection("127.0.0.1", "user", true, testing::FreeTcpPort(), "pw");
  const std::string message = ErrorMessageOf([&] { ftp_.Connect(); });
  EXPECT_EQ(message.rfind("Socket Error # 10061", 0), 0u) << message;
}

}  // namespace
}  // namespace vistrel
