/*
 * Turns a mail message into one complete MIME text in memory and hands it to libcurl for delivery
 * over SMTP. Send builds the whole text first, so a refused address raises before a connection is
 * opened. The helpers encode the parts on the way: header text as encoded words, the body as
 * quoted-printable, attachments as base64. During the transfer libcurl pulls the text through a
 * read callback that moves a cursor over it, so text, cursor, URL handle and recipient list must
 * live until Perform returns. Send returns normally once libcurl reports success.
 */
#include "core/server/SmtpClient.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/base/UrlTools.h"
#include "core/platform/Errors.h"
#include "core/platform/LocalTime.h"
#include "core/platform/Stream.h"
#include "core/server/internal/CurlEasy.h"

namespace vistrel {

namespace {

// Leaves 98 of the 998 characters for the header's own name; "Subject: " takes 9.
constexpr size_t kMaxPlainHeaderText = 900;

// Base64 in lines of 76 characters, each ended by CR LF.
std::string Base64Lines(const std::string& data) {
  const std::string b64 = Base64Encode(data);
  std::string out;
  // Sixty bytes make 80 base64 characters: one line of 76, then one of 4.
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

// Tabs, control characters and all bytes of non-ASCII UTF-8 characters fail the test; an empty
// text passes.
bool IsPlainHeaderText(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  // Text that looks like an encoded word would be decoded by the reader's program.
  return text.find("=?") == std::string::npos;
}

// Angle brackets are refused because Send puts its own pair around each address. Bytes above 0x7F
// pass.
void CheckAddress(const std::string& address) {
  for (unsigned char c : address) {
    // A line break here would end the SMTP command and start another.
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>') throw Exception("Invalid e-mail address");
  }
}

// A file name for a header parameter: its file part, no quotes or backslashes.
std::string AttachmentName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string clean;
  for (char c : RemoveLineBreaks(name)) {
    // The name ends up between double quotes in two headers, where a quote would end it early and
    // a backslash would escape the next character.
    if (c != '"' && c != '\\') clean += c;
  }
  return IsPlainHeaderText(clean) ? clean : EncodeHeaderText(clean);
}

std::string ContentTypeOf(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // std::tolower is undefined for negative values, which a plain char may hold, hence the unsigned
  // cast.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string ReadWholeFile(const std::string& path) {
  TFileStream file(path, fmOpenRead);
  std::string data(static_cast<size_t>(file.GetSize()), '\0');
  // An empty file skips the read and gives an empty part.
  if (!data.empty()) file.ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
  return data;
}

// The prefix's "=_" can occur neither in quoted-printable, where "=" is followed by hex digits or
// a line break, nor in base64, so no encoded part can contain the boundary. With 24 hex digits it
// has 34 characters, within MIME's limit of 70.
std::string RandomBoundary() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("No random bytes for the message boundary");
  static const char hex[] = "0123456789abcdef";
  std::string out = "=_vistrel_";
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Borrows the text, which must outlive the transfer; pos never passes its size.
struct TUpload {
  const std::string* text;
  size_t pos = 0;
};

// Copies as much as fits and moves on; once the text is used up it returns 0, which libcurl takes
// as the end of the data.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* data) {
  auto* up = static_cast<TUpload*>(data);
  const size_t n = std::min(size * count, up->text->size() - up->pos);
  std::copy_n(up->text->data() + up->pos, n, buffer);
  up->pos += n;
  return n;
}

}  // namespace

// Breaks are dropped, not replaced: "a", CR LF, "b" becomes "ab". Without this a break in a
// subject would start a new header line.
std::string RemoveLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string EncodeHeaderText(const std::string& text) {
  // A header line may not pass 998 characters: a longer text goes as folded words.
  if (IsPlainHeaderText(text) && text.size() <= kMaxPlainHeaderText) return text;
  // 45 bytes make 60 base64 characters: with "=?UTF-8?B?" and "?=" a word of 72.
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    // If a two-byte character lies at bytes 44 and 45, the end moves back from 45 to 44. The pos +
    // 1 bound keeps at least one byte per word, so malformed text made of continuation bytes
    // cannot stall the loop.
    size_t end = std::min(pos + 45, text.size());
    // Never cut a UTF-8 character in two: a word must decode on its own.
    while (end < text.size() && end > pos + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The break and space fold the header; readers drop white space between adjacent encoded
    // words, so the text joins without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(text.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

std::string EncodeQuotedPrintable(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  size_t start = 0;
  // The bound includes the size itself: a text ending in a line break gets one more pass with an
  // empty last line, and an empty text passes once.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    const bool last = nl == std::string::npos;
    std::string line = text.substr(start, last ? std::string::npos : nl - start);
    // Both LF and CR LF end a line and leave as CR LF. A CR elsewhere is encoded as "=0D".
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    std::string encodedLine;
    size_t column = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool atEnd = i + 1 == line.size();
      std::string piece;
      // White space at a line's end becomes "=20" or "=09", since mail transport may strip it.
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atEnd)) {
        piece = std::string(1, static_cast<char>(c));
      } else {
        piece = std::string("=") + hex[c >> 4] + hex[c & 15];
      }
      // Lines stay within 76 characters: a soft break ("=") before the piece that
      // would pass them, never inside an "=XX".
      if (column + piece.size() > 75) {
        encodedLine += "=\r\n";
        column = 0;
      }
      encodedLine += piece;
      column += piece.size();
    }
    out += encodedLine;
    if (last) break;
    out += "\r\n";
    start = nl + 1;
  }
  return out;
}

std::string RecipientListText(const TMailMessage& message) {
  std::string out;
  for (const auto& r : message.Recipients) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out;
}

std::string MailDateNow() {
  // The names are fixed English as mail dates require, independent of the locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const TLocalTime local = LocalNow();
  const long offsetMin = local.UtcOffsetMinutes;
  char buf[64];
  // The sign is written apart from the digits: -210 minutes gives "-0330".
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[local.WeekDay], local.Day,
           months[local.Month - 1], local.Year, local.Hour, local.Minute, local.Second, offsetMin < 0 ? '-' : '+',
           std::labs(offsetMin) / 60, std::labs(offsetMin) % 60);
  return buf;
}

std::string BuildMailText(const TMailMessage& message, const std::string& date, const std::string& boundary) {
  // Addresses enter the headers unencoded, so they are checked before anything is built.
  CheckAddress(message.Sender);
  for (const auto& r : message.Recipients) CheckAddress(r);
  std::string out;
  out += "From: " + message.Sender + "\r\n";
  out += "To: " + RecipientListText(message) + "\r\n";
  out += "Subject: " + EncodeHeaderText(RemoveLineBreaks(message.Subject)) + "\r\n";
  out += "Date: " + date + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  // These serve as the message's own headers when there are no attachments, else as those of the
  // first part.
  const std::string textHeaders =
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n";
  const std::string text = EncodeQuotedPrintable(message.Body) + "\r\n";
  if (message.Attachments.empty()) return out + textHeaders + "\r\n" + text;
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  out += "This is a multi-part message in MIME format.\r\n\r\n";
  out += "--" + boundary + "\r\n" + textHeaders + "\r\n" + text + "\r\n";
  for (const auto& path : message.Attachments) {
    const std::string name = AttachmentName(path);
    out += "--" + boundary + "\r\n";
    out += "Content-Type: " + ContentTypeOf(name) + "; name=\"" + name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n";
    // The extra line break belongs to the boundary line that follows, not to the attachment.
    out += Base64Lines(ReadWholeFile(path)) + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

void TSmtpClient::Send(const TMailMessage& message) {
  const std::string text = BuildMailText(message, MailDateNow(), RandomBoundary());
  TCurlEasy curl;
  if (status_) {
    curl.SetTrace([this](TCurlTrace kind, const std::string& line) {
      // Commands carry the AUTH LOGIN credentials in base64: only libcurl's own text.
      if (kind == TCurlTrace::Info) status_(line);
    });
  }
  // Setting the URL part by part makes libcurl check the host as a host; pasted into a string, a
  // "/" or "@" would shift its meaning.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_SCHEME, "smtp", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, settings_.Host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(settings_.Port).c_str(), 0) != CURLUE_OK)
    throw Exception("Invalid SMTP server: " + RemoveLineBreaks(settings_.Host));
  curl.Set(CURLOPT_CURLU, url.get());
  curl.Set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.ConnectTimeoutMs));
  // The option counts whole seconds, so it is rounded up: 1500 ms gives 2, and 1 ms gives 1
  // instead of 0.
  curl.Set(CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((settings_.ResponseTimeoutMs + 999) / 1000));
  // STARTTLS when offered, with the certificate checked; plain otherwise.
  curl.Set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  if (!settings_.CaFile.empty()) curl.Set(CURLOPT_CAINFO, settings_.CaFile.c_str());
  if (!settings_.User.empty()) {
    curl.Set(CURLOPT_USERNAME, settings_.User.c_str());
    curl.Set(CURLOPT_PASSWORD, settings_.Password.c_str());
    // Without this libcurl would choose among the mechanisms the server offers.
    curl.Set(CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }
  long socksType = 0;
  if (CurlSocksType(settings_.SocksVersion, socksType)) {
    curl.Set(CURLOPT_PROXYTYPE, socksType);
    curl.Set(CURLOPT_PROXY, settings_.Socks.Host.c_str());
    curl.Set(CURLOPT_PROXYPORT, static_cast<long>(settings_.Socks.Port));
    if (!settings_.Socks.UserName.empty()) {
      curl.Set(CURLOPT_PROXYUSERNAME, settings_.Socks.UserName.c_str());
      curl.Set(CURLOPT_PROXYPASSWORD, settings_.Socks.Password.c_str());
    }
  }
  const std::string from = "<" + message.Sender + ">";
  curl.Set(CURLOPT_MAIL_FROM, from.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(nullptr, &curl_slist_free_all);
  for (const auto& r : message.Recipients) {
    // The string is copied. On failure the old list stays with rcpt, which frees it during the
    // throw.
    curl_slist* next = curl_slist_append(rcpt.get(), ("<" + r + ">").c_str());
    if (!next) throw Exception("Out of memory");
    // The list grew in place: `next` heads it now and takes over its ownership.
    static_cast<void>(rcpt.release());
    rcpt.reset(next);
  }
  // libcurl keeps the pointer and does not copy the list.
  curl.Set(CURLOPT_MAIL_RCPT, rcpt.get());
  TUpload upload{&text};
  curl.Set(CURLOPT_READFUNCTION, &ReadUpload);
  curl.Set(CURLOPT_READDATA, &upload);
  curl.Set(CURLOPT_UPLOAD, 1L);
  // Knowing the size, libcurl can announce it to servers that support SIZE, which may then refuse
  // a large mail before its data is sent.
  curl.Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
  const CURLcode code = curl.Perform();
  if (code == CURLE_OK) return;
  // One code covers every time-out, so the pretransfer time tells them apart: above 0 the session
  // was up, and the error goes to Raise like the others.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(curl.Handle(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // The session never came up: the server did not answer, or too slowly.
    if (pretransfer == 0) throw Exception("SMTP timeout");
  }
  curl.Raise(code);
}

}  // namespace vistrel
