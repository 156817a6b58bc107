/*
 * Runs helper programs as child processes so that tests can talk to separate servers over
 * loopback. Each peer's constructor picks a free port, lays out its files in a temporary folder
 * and hands a command line to PeerProcess::Start, which spawns it and polls until the port takes a
 * connection; the destructor of PeerProcess stops it again. A failed start is kept as text for
 * Error(), so a test checks that before it uses Port(). Mail results come back through files that
 * SmtpPeer::Mails reads. TestCertificates runs openssl to its end instead, and its files can be
 * passed to the mail and FTP peers.
 */
#include "core/server/tests/Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace vistrel::testing {

namespace {

const char kPython[] = "/usr/bin/python3";  // Debian's, which has aiosmtpd

// Makes a real TCP connection and closes it at once, so the server sees a short session without
// data. No TLS handshake is tried, which lets the same probe work for an implicit TLS port.
bool PortAccepts(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Returns the child's pid, or -1 when it could not be spawned. posix_spawn does not search PATH,
// so args[0] has to be a path. The log is opened for appending, so several runs can share one
// file.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added: descriptor 1 must already be the log when it is
  // duplicated to 2, or stderr would follow the old stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // argv needs writable char pointers, which the const args cannot give. The pointers lead into
  // this copy, so it must stay unchanged until posix_spawn returns.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& s : copy) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a tool to its end; true when it exited with 0.
bool RunTool(const std::vector<std::string>& args, const std::string& logFile) {
  // A tool killed by a signal counts as failed too, since WIFEXITED is then false.
  const pid_t pid = Spawn(args, logFile);
  if (pid < 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Fixture(const std::string& name) { return std::string(VISTREL_TEST_FIXTURES) + "/" + name; }

// Splits at newlines without making an extra entry for a final one: "a\nb\n" gives "a" and "b". An
// empty line in the middle is kept, so "a\n\nb" gives three entries, and an empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// A missing file reads as an empty string, so callers cannot tell it from an empty one.
std::string ReadIfThere(const std::string& path) {
  return std::filesystem::exists(path) ? ReadFileBytes(path) : std::string();
}

}  // namespace

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Start(const std::vector<std::string>& argv, uint16_t port, const std::string& logFile) {
  // Checked before spawning so that a missing program gets its own message, which a test can show
  // as its reason to skip.
  if (access(argv[0].c_str(), X_OK) != 0) {
    error_ = argv[0] + " is not installed";
    return false;
  }
  pid_ = Spawn(argv, logFile);
  if (pid_ < 0) {
    error_ = "cannot start " + argv[0];
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looks for an early exit before each probe, so a server that dies on a bad option is reported
    // with its log at once instead of after the full 20 seconds.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so Stop must not signal it any more.
      pid_ = -1;
      error_ = argv[0] + " ended at once: " + ReadIfThere(logFile);
      return false;
    }
    if (PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = argv[0] + " did not start listening: " + ReadIfThere(logFile);
  Stop();
  return false;
}

// Asks with SIGTERM and polls for up to 500 x 10 ms, about 5 seconds, before it resorts to
// SIGKILL. The child is reaped on both paths, and pid_ returns to -1, which makes a second call,
// such as the destructor's, do nothing.
void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// The script gets its arguments by position: port, mail folder, user, password, then optionally
// certificate and key. keyFile is ignored when certFile is empty. process_ is the last member and
// so is destroyed first, which stops the server before dir_ goes away.
SmtpPeer::SmtpPeer(const std::string& user, const std::string& password, const std::string& certFile,
                   const std::string& keyFile)
    : port_(FreeTcpPort()) {
  mkdir(dir_.File("mails").c_str(), 0700);
  std::vector<std::string> args = {kPython, Fixture("smtp_server.py"), std::to_string(port_), dir_.File("mails"), user,
                                   password};
  if (!certFile.empty()) {
    args.push_back(certFile);
    args.push_back(keyFile);
  }
  process_.Start(args, port_, dir_.File("smtp.log"));
}

// Reads the folders mail-1, mail-2 and so on afresh at each call and stops at the first number
// that is missing. A file that is absent leaves its field empty.
std::vector<TReceivedMail> SmtpPeer::Mails() const {
  std::vector<TReceivedMail> mails;
  for (int n = 1;; ++n) {
    const std::string folder = dir_.File("mails/mail-" + std::to_string(n));
    if (!std::filesystem::is_directory(folder)) break;
    auto file = [&folder](const std::string& name) { return ReadIfThere(folder + "/" + name); };
    TReceivedMail m;
    m.Raw = file("raw.eml");
    m.MailFrom = file("mail_from");
    m.RcptTos = file("rcpt_tos");
    m.AuthLogin = file("auth_login");
    // The file must hold exactly "1"; even a trailing newline would make this false.
    m.Tls = file("tls") == "1";
    m.Subject = file("subject");
    m.From = file("from");
    m.To = file("to");
    m.Body = file("body");
    m.AttachmentNames = Lines(file("attachments"));
    // The position of a name in the list is the number in the file names: the first attachment is
    // att-0 with its type in att-0-type. The three vectors therefore stay the same length and
    // share their indexes.
    for (size_t i = 0; i < m.AttachmentNames.size(); ++i) {
      m.Attachments.push_back(file("att-" + std::to_string(i)));
      m.AttachmentTypes.push_back(file("att-" + std::to_string(i) + "-type"));
    }
    mails.push_back(std::move(m));
  }
  return mails;
}

// Each early return leaves port_ at 0 and the reason in error_, with no server started.
VsftpdPeer::VsftpdPeer(const std::string& certFile, const std::string& keyFile) {
  if (geteuid() != 0) {
    error_ = "the vsftpd tests run as root (vsftpd confines anonymous sessions by chroot)";
    return;
  }
  const passwd* ftpUser = getpwnam("ftp");
  if (!ftpUser) {
    error_ = "no user \"ftp\" (the Debian package vsftpd creates it)";
    return;
  }
  // vsftpd refuses a root that its anonymous user may write; "pub" is the writable part.
  chmod(dir_.Path().c_str(), 0755);
  mkdir(Root().c_str(), 0755);
  mkdir((Root() + "/pub").c_str(), 0755);
  // Only pub changes hands; the root above it keeps its owner and mode 0755, so the ftp user can
  // enter it but not write there.
  if (chown((Root() + "/pub").c_str(), ftpUser->pw_uid, ftpUser->pw_gid) != 0) {
    error_ = "cannot hand the folder pub to the ftp user";
    return;
  }
  port_ = FreeTcpPort();
  const std::string conf = dir_.File("vsftpd.conf");
  std::ofstream out(conf);
  // background=NO keeps vsftpd in the foreground, so the spawned pid is the listener itself; if it
  // forked away, Start would take the parent's exit for a failure. anon_umask=022 takes the write
  // bits of group and others from uploads.
  out << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port_ << "\n"
      << "background=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
      << "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
      << "anon_world_readable_only=NO\nanon_umask=022\nanon_root=" << Root() << "\n"
      << "pasv_enable=YES\npasv_address=127.0.0.1\nport_enable=YES\nconnect_from_port_20=NO\n"
      << "seccomp_sandbox=NO\nxferlog_enable=NO\nsyslog_enable=NO\n"
      << "vsftpd_log_file=" << dir_.File("vsftpd.log") << "\n";
  if (!certFile.empty()) {
    // vsftpd's default cipher list is one that OpenSSL 3 no longer offers.
    out << "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
        << "force_anon_data_ssl=YES\nrequire_ssl_reuse=NO\nssl_ciphers=HIGH\n"
        << "rsa_cert_file=" << certFile << "\nrsa_private_key_file=" << keyFile << "\n";
  }
  // Must come before Start: it flushes the settings to disk, where vsftpd reads them. Left to the
  // destructor, that would happen only after the server had started.
  out.close();
  chmod(conf.c_str(), 0600);
  // Error() of this class returns error_, not the text of process_, so the reason has to be copied
  // over.
  if (!process_.Start({"/usr/sbin/vsftpd", conf}, port_, dir_.File("vsftpd.out"))) error_ = process_.Error();
}

// The mode is handed to the script as it is.
FtpFaultPeer::FtpFaultPeer(const std::string& mode) : port_(FreeTcpPort()) {
  process_.Start({kPython, Fixture("ftp_fault.py"), std::to_string(port_), mode}, port_, dir_.File("ftp.log"));
}

// The steps depend on each other: the authority's key and certificate come first, then the
// server's key and request, then the signing that needs both. The && chain stops at the first
// failure, and the shared log keeps the output up to there. -nodes leaves the keys without a
// passphrase, so openssl does not prompt.
TestCertificates::TestCertificates() {
  const std::string log = dir_.File("openssl.log");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it. The address is given as a subjectAltName because TLS clients match an IP
  // address there rather than in the common name.
  std::ofstream(dir_.File("ext.cnf")) << "subjectAltName=IP:127.0.0.1\n";
  const bool ok = RunTool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           dir_.File("ca.key"), "-out", CaFile(), "-days", "2", "-subj", "/CN=Vistrel Test CA"},
                          log) &&
                  RunTool({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", KeyFile(), "-out",
                           dir_.File("server.csr"), "-subj", "/CN=127.0.0.1"},
                          log) &&
                  RunTool({"/usr/bin/openssl", "x509", "-req", "-in", dir_.File("server.csr"), "-CA", CaFile(),
                           "-CAkey", dir_.File("ca.key"), "-CAcreateserial", "-out", CertFile(), "-days", "2",
                           "-extfile", dir_.File("ext.cnf")},
                          log);
  if (!ok) error_ = "openssl could not make the test certificates: " + ReadIfThere(log);
}

}  // namespace vistrel::testing
