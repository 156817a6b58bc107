#pragma once
// An e-mail message and its sending through an SMTP server on libcurl: the text in
// UTF-8 (quoted-printable), files attached in base64, headers encoded by RFC 2047,
// STARTTLS whenever the server offers it, AUTH LOGIN only when a user is set, and
// optionally a SOCKS proxy on the way. The alarm e-mails build one of these
// directly; the settings test goes through Tdm_vs_smtp.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/VRavUvefig.h"

namespace vistrel {

struct TMailMessage {
  std::string Sender;                   // address, also shown as the sender's name
  std::vector<std::string> Recipients;  // addresses
  std::string Subject;
  std::string Body;                      // UTF-8; lines end in CR LF or LF
  std::vector<std::string> Attachments;  // paths of files, attached under their file part
};

struct TSmtpSettings {
  std::string Host;
  int32_t Port = 25;
  std::string User;  // empty: no authentication
  std::string Password;
  int32_t SocksVersion = 0;  // 0 none, 1 SOCKS 4, 2 SOCKS 4A, 3 SOCKS 5
  TSocksSettings Socks;
  // Until the server has greeted and accepted the session; past it "SMTP timeout".
  int64_t ConnectTimeoutMs = 5000;
  // How long the server may take over any later reply (whole seconds on the wire).
  int64_t ResponseTimeoutMs = 60000;
  // Where a certificate authority file for STARTTLS lies, besides the system's
  // trust store ("" = the trust store only).
  std::string CaFile;
};

// The lines of the session that may be shown (libcurl's own status text; never
// commands, replies or the message, which carry credentials and content).
using TSmtpStatusCallback = std::function<void(const std::string& text)>;

class TSmtpClient {
 public:
  explicit TSmtpClient(TSmtpSettings settings) : settings_(std::move(settings)) {}
  void SetStatusCallback(TSmtpStatusCallback callback) { status_ = std::move(callback); }
  // Connects, sends the message and disconnects. Raises "SMTP timeout" when the
  // session is not up within the connect limit, socket errors for refused or lost
  // connections, the server's reply text when it refuses, "Invalid e-mail address"
  // for an address holding control characters or angle brackets.
  void Send(const TMailMessage& message);

 private:
  TSmtpSettings settings_;
  TSmtpStatusCallback status_;
};

// The recipients as the log lines show them: the addresses joined by ", ".
std::string RecipientListText(const TMailMessage& message);

// The message as it goes over the wire (CR LF line ends, before the SMTP layer
// doubles leading dots): headers, then a plain text or a multipart/mixed body.
// `date` is the RFC 5322 date, `boundary` the multipart boundary (must not occur in
// base64 or quoted-printable text: use a "=_" inside it).
std::string BuildMailText(const TMailMessage& message, const std::string& date, const std::string& boundary);

// A header value: printable ASCII up to 900 characters as it is, anything else as
// RFC 2047 encoded words (UTF-8, base64) of at most 75 characters, folded onto
// continuation lines.
std::string EncodeHeaderText(const std::string& text);
// Quoted-printable (RFC 2045) of UTF-8 text; "\r\n" and "\n" become hard line breaks.
std::string EncodeQuotedPrintable(const std::string& text);
// Text without CR and LF, for fields that come from peers and must stay on one line.
std::string RemoveLineBreaks(const std::string& text);
// The current local time as an RFC 5322 date ("Thu, 17 Dec 2026 10:33:55 +0100").
std::string MailDateNow();

}  // namespace vistrel
