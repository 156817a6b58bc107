#pragma once
// The real peers of the mail and FTP tests, started on loopback at a free port and
// stopped in the destructor: aiosmtpd (mail), vsftpd (FTP) and the
// scripted FTP server of the faults. Each says why when it cannot run, so that a
// test can skip with the reason.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

namespace vistrel::testing {

// A child process serving on 127.0.0.1:port; Error() is empty once it listens.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Starts argv[0] (a full path) with output to logFile and waits until the port accepts.
  bool Start(const std::vector<std::string>& argv, uint16_t port, const std::string& logFile);
  void Stop();
  const std::string& Error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string error_;
};

// One message as the mail server kept it.
struct TReceivedMail {
  std::string Raw;
  std::string MailFrom;
  std::string RcptTos;
  std::string AuthLogin;  // "" when the client did not log in
  bool Tls = false;
  std::string Subject;
  std::string From;
  std::string To;
  std::string Body;
  std::vector<std::string> AttachmentNames;
  std::vector<std::string> Attachments;
  std::vector<std::string> AttachmentTypes;
};

class SmtpPeer {
 public:
  // With certFile and keyFile it offers STARTTLS.
  SmtpPeer(const std::string& user, const std::string& password, const std::string& certFile = {},
           const std::string& keyFile = {});
  uint16_t Port() const { return port_; }
  const std::string& Error() const { return process_.Error(); }
  std::vector<TReceivedMail> Mails() const;

 private:
  TempDir dir_;
  uint16_t port_;
  PeerProcess process_;
};

// vsftpd with anonymous log-in (any password) into a temporary root that holds a
// folder "pub" where the anonymous user may write. Needs root (vsftpd confines the
// anonymous user by chroot and runs its sessions as "ftp"). With a certificate it
// speaks implicit TLS only.
class VsftpdPeer {
 public:
  explicit VsftpdPeer(const std::string& certFile = {}, const std::string& keyFile = {});
  uint16_t Port() const { return port_; }
  const std::string& Error() const { return error_; }
  // The server's root folder on this machine.
  std::string Root() const { return dir_.File("root"); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::string error_;
  PeerProcess process_;
};

class FtpFaultPeer {
 public:
  explicit FtpFaultPeer(const std::string& mode);
  uint16_t Port() const { return port_; }
  const std::string& Error() const { return process_.Error(); }

 private:
  TempDir dir_;
  uint16_t port_;
  PeerProcess process_;
};

// dante on loopback without authentication; SOCKS 4 and 5.
// A test certificate authority and a server certificate for 127.0.0.1 made with the
// openssl tool; Error() says why when it could not be made.
class TestCertificates {
 public:
  TestCertificates();
  std::string CaFile() const { return dir_.File("ca.pem"); }
  std::string CertFile() const { return dir_.File("server.pem"); }
  std::string KeyFile() const { return dir_.File("server.key"); }
  const std::string& Error() const { return error_; }

 private:
  TempDir dir_;
  std::string error_;
};

}  // namespace vistrel::testing
