// The e-mail message on the wire (laid out by hand here) and its delivery to a real
// mail server (aiosmtpd on loopback), read back with Python's own e-mail parser.
#include <gtest/gtest.h>

#include <string>

#include "core/platform/Errors.h"
#include "core/server/SmtpClient.h"
#include "core/server/tests/Peers.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ErrorMessageOf;
using testing::SmtpPeer;
using testing::TempDir;

// A fixed date and a fixed boundary ("=_b") go into BuildMailText, so the tests can compare a
// whole message byte for byte; the real clock is read only in the MailDate test.
const char kDate[] = "Thu, 17 Dec 2026 10:33:55 +0100";

// The body holds one case of each rule: the bare LF becomes CRLF, the two bytes of the accented
// letter are escaped one by one, "=" becomes =3D, the blank before a line end becomes =20, and the
// last line gains the CRLF it lacks.
TEST(MailText, PlainTextMessageIsLaidOutExactly) {
  TMailMessage m;
  m.Sender = "alarm@example.com";
  m.Recipients = {"guard@example.com"};
  m.Subject = "Vistrel - Test";
  m.Body = "Line one\r\nZpr\xC3\xA1va: a=b \nend";
  const std::string expected =
      "From: alarm@example.com\r\n"
      "To: guard@example.com\r\n"
      "Subject: Vistrel - Test\r\n"
      "Date: Thu, 17 Dec 2026 10:33:55 +0100\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "Line one\r\n"
      "Zpr=C3=A1va: a=3Db=20\r\n"
      "end\r\n";
  EXPECT_EQ(BuildMailText(m, kDate, "=_b"), expected);
}

TEST(MailText, AttachmentsFollowTheTextInBase64Lines) {
  TempDir dir;
  // The literal is split because a hex escape takes every hex digit after it: "\xE0ab" would be
  // read as one number. The 6 bytes give exactly 8 base64 characters, "/9j/4GFi", without padding.
  testing::WriteFileBytes(dir.File("vistrel0.jpg"), std::string("\xFF\xD8\xFF\xE0"
                                                                "ab",
                                                                6));
  // 60 bytes encode to 80 base64 characters, which forces a wrap: 57 bytes fill the first line of
  // 76 characters, and bytes 57 to 59 are left for "OTo7".
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += static_cast<char>(i);
  testing::WriteFileBytes(dir.File("data.bin"), sixty);
  TMailMessage m;
  m.Sender = "a@x";
  m.Recipients = {"b@y", "c@z"};
  m.Subject = "S";
  m.Body = "B";
  m.Attachments = {dir.File("vistrel0.jpg"), dir.File("data.bin")};
  const std::string expected =
      "From: a@x\r\n"
      "To: b@y, c@z\r\n"
      "Subject: S\r\n"
      "Date: Thu, 17 Dec 2026 10:33:55 +0100\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=_b\"\r\n"
      "\r\n"
      "This is a multi-part message in MIME format.\r\n"
      "\r\n"
      "--=_b\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "B\r\n"
      "\r\n"
      "--=_b\r\n"
      "Content-Type: image/jpeg; name=\"vistrel0.jpg\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"vistrel0.jpg\"\r\n"
      "\r\n"
      "/9j/4GFi\r\n"
      "\r\n"
      "--=_b\r\n"
      "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
      "\r\n"
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n"
      "OTo7\r\n"
      "\r\n"
      "--=_b--\r\n";
  EXPECT_EQ(BuildMailText(m, kDate, "=_b"), expected);
}

TEST(MailText, MissingAttachmentFileFails) {
  TMailMessage m;
  m.Attachments = {"/nonexistent/vistrel.jpg"};
  // ErrorMessageOf gives "(no error)" when the call returns normally, so this accepts whatever
  // text the error carries.
  EXPECT_NE(ErrorMessageOf([&] { BuildMailText(m, kDate, "=_b"); }), "(no error)");
}

TEST(MailText, HeaderEncoding) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // Each encoded word spends 12 characters on its frame. In the last case 44 bytes become 60
  // base64 characters, 72 with the frame, and the other 16 bytes go into a second word. The fold
  // is a CRLF and one space, which marks a continued header.
  const Case cases[] = {
      {"Vistrel - Test", "Vistrel - Test"},
      // Text that a reader would take for an encoded word is encoded itself.
      {"=?x?=", "=?UTF-8?B?PT94Pz0=?="},
      {"Vistrel - Poplach \xE2\x80\x93 kamera \xC4\x8C", "=?UTF-8?B?VmlzdHJlbCAtIFBvcGxhY2gg4oCTIGthbWVyYSDEjA==?="},
      // 30 x "č" (60 bytes): 45 would split a character, so the first word takes 44.
      {[] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += "\xC4\x8D";
         return s;
       }(),
       "=?UTF-8?B?xI3EjcSNxI3EjcSNxI3EjcSNxI3EjcSNxI3EjcSNxI3EjcSNxI3EjcSNxI0=?=\r\n"
       " =?UTF-8?B?xI3EjcSNxI3EjcSNxI3EjQ==?="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHeaderText(c.text), c.encoded) << c.text;
  // Plain text too long for one header line goes as folded words.
  EXPECT_EQ(EncodeHeaderText(std::string(900, 'a')), std::string(900, 'a'));
  // 900 plain characters pass unchanged and one more switches to encoded words; "YWFh" is base64
  // for "aaa".
  const std::string folded = EncodeHeaderText(std::string(901, 'a'));
  EXPECT_EQ(folded.rfind("=?UTF-8?B?YWFh", 0), 0u);
  // Walks the folded lines. After the last one, end is the size of the text, so start moves past
  // it and the loop stops. A full word of 45 bytes makes 72 characters, 73 with the leading space,
  // within the limit of 76.
  for (size_t start = 0, end; start < folded.size(); start = end + 2) {
    end = folded.find("\r\n", start);
    if (end == std::string::npos) end = folded.size();
    EXPECT_LE(end - start, 76u);
  }
}

TEST(MailText, QuotedPrintable) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  // A blank or tab is escaped only at the end of a line or of the text. A line holds 76 characters
  // with its soft break: 80 x split into 75 plus "=", and 5. After 74 x the three characters of
  // =3D would reach 77, so the break comes before them. No line break is added at the end here;
  // BuildMailText does that.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"tab\tin", "tab\tin"},
      {"end blank \r\nend tab\t", "end blank=20\r\nend tab=09"},
      {"\xC4\x8C"
       "as ud\xC3\xA1losti",
       "=C4=8Cas ud=C3=A1losti"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      // A soft break never splits an escape.
      {std::string(74, 'x') + "=", std::string(74, 'x') + "=\r\n=3D"},
      {"a\n\nb", "a\r\n\r\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQuotedPrintable(c.text), c.encoded) << c.text;
}

TEST(MailText, LineBreaksOfPeersCannotAddHeaders) {
  TMailMessage m;
  m.Sender = "a@x";
  m.Recipients = {"b@y"};
  // The CR and LF are dropped, not replaced, so the two parts join as "CameraBcc:" and stay within
  // the Subject line.
  m.Subject = "Camera\r\nBcc: victim@example.com";
  m.Body = "B";
  const std::string text = BuildMailText(m, kDate, "=_b");
  EXPECT_NE(text.find("\r\nSubject: CameraBcc: victim@example.com\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(RemoveLineBreaks("a\rb\nc\r\n"), "abc");
}

// Unlike a subject, a bad address is refused and not repaired. SMTP commands carry addresses
// between angle brackets, so a bracket or line break could end the command early. The NUL case
// needs its explicit length of 4, or the string would stop after "a".
TEST(MailText, AddressesWithControlCharactersAreRefused) {
  for (const std::string& bad :
       std::vector<std::string>{"a@x\r\nRCPT TO:<c@z>", "a@x>", "<a@x", std::string("a\0@x", 4)}) {
    TMailMessage m;
    m.Sender = "a@x";
    m.Recipients = {bad};
    EXPECT_EQ(ErrorMessageOf([&] { BuildMailText(m, kDate, "=_b"); }), "Invalid e-mail address");
    // The same value is tried as the sender with a good recipient, so each of the two fields is
    // checked by itself.
    m.Sender = bad;
    m.Recipients = {"b@y"};
    EXPECT_EQ(ErrorMessageOf([&] { BuildMailText(m, kDate, "=_b"); }), "Invalid e-mail address");
  }
}

TEST(MailDate, HasTheRfc5322Shape) {
  const std::string date = MailDateNow();
  // "Thu, 17 Dec 2026 10:33:55 +0100"
  ASSERT_EQ(date.size(), 31u) << date;
  // The positions hold only for the 31-character form, which is why the size is asserted first:
  // the comma follows the three-letter weekday and the zone sign stands at index 26.
  EXPECT_EQ(date.substr(3, 2), ", ");
  EXPECT_TRUE(date[26] == '+' || date[26] == '-') << date;
}

// Runs each test against its own mail server: GoogleTest builds a new fixture object per test, so
// peer_ starts with no mails and the counts below refer to one test.
class SmtpClientLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // A peer that could not start reports it through Error(); this is checked before a test body
    // uses its port.
    if (!peer_.Error().empty()) VISTREL_PEER_MISSING() << peer_.Error();
  }
  // No user is set, so a client with these settings sends without logging in; tests that need a
  // login add User and Password.
  TSmtpSettings Settings() const {
    TSmtpSettings s;
    s.Host = "127.0.0.1";
    s.Port = peer_.Port();
    return s;
  }
  SmtpPeer peer_{"mailer", "s3cret-Pass"};
  TempDir dir_;
};

TEST_F(SmtpClientLive, SequenceMailArrivesWithItsPicturesAndCzechText) {
  // What the alarm e-mail of a frame sequence sends: pictures "vistrel<i>.jpg" of the
  // data folder and three body lines.
  std::vector<std::string> pictures;
  TMailMessage m;
  for (int i = 0; i < 3; ++i) {
    // The pictures are 1009, 1010 and 1011 bytes long with the tail below, leaving 1, 2 and 0
    // bytes over a multiple of 3, so each base64 padding occurs. The differing letters would
    // reveal swapped attachments.
    std::string bytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(1000 + i, static_cast<char>('A' + i));
    bytes += std::string("\r\n.\r\n", 5);  // a dot line inside the data must survive
    pictures.push_back(bytes);
    const std::string name = dir_.File("vistrel" + std::to_string(i) + ".jpg");
    testing::WriteFileBytes(name, bytes);
    m.Attachments.push_back(name);
  }
  m.Sender = "vistrel@example.com";
  m.Recipients = {"guard@example.com"};
  m.Subject = "Vistrel - Kamera 1 - Poplach";
  m.Body =
      "Kamera: Vchod\r\nZpr\xC3\xA1va: Pohyb\r\n\xC4\x8C"
      "as ud\xC3\xA1losti: 17.12.2026 10:33:55:123";
  TSmtpSettings s = Settings();
  s.User = "mailer";
  s.Password = "s3cret-Pass";
  TSmtpClient(s).Send(m);

  const auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& got = mails[0];
  EXPECT_EQ(got.AuthLogin, "mailer");
  EXPECT_EQ(got.MailFrom, "vistrel@example.com");
  EXPECT_EQ(got.RcptTos, "guard@example.com");
  EXPECT_EQ(got.Subject, "Vistrel - Kamera 1 - Poplach");
  EXPECT_EQ(got.From, "vistrel@example.com");
  EXPECT_EQ(got.To, "guard@example.com");
  // The received body has one CRLF more than m.Body, because BuildMailText ends the last text
  // line.
  EXPECT_EQ(got.Body,
            "Kamera: Vchod\r\nZpr\xC3\xA1va: Pohyb\r\n\xC4\x8C"
            "as ud\xC3\xA1losti: 17.12.2026 10:33:55:123\r\n");
  // Asserted, not expected, because the loop below indexes three attachments.
  ASSERT_EQ(got.AttachmentNames, (std::vector<std::string>{"vistrel0.jpg", "vistrel1.jpg", "vistrel2.jpg"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got.Attachments[i], pictures[i]) << i;
    EXPECT_EQ(got.AttachmentTypes[i], "image/jpeg");
  }
  EXPECT_FALSE(got.Tls);  // the server offered no STARTTLS
}

TEST_F(SmtpClientLive, NonAsciiSubjectIsDecodedByTheReader) {
  TMailMessage m;
  m.Sender = "a@example.com";
  m.Recipients = {"b@example.com"};
  // The subject is 89 bytes long, too much for one encoded word of 45, so the reader must also
  // join the folded words without a gap.
  m.Subject =
      "Vistrel - \xC4\x8C"
      "as ud\xC3\xA1losti \xE2\x80\x93 " +
      std::string(60, 'x');
  m.Body = "x";
  TSmtpClient(Settings()).Send(m);
  const auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Subject, m.Subject);
  EXPECT_EQ(mails[0].AuthLogin, "");
}

TEST_F(SmtpClientLive, RefusedLoginRaisesTheServerText) {
  TMailMessage m;
  m.Sender = "a@example.com";
  m.Recipients = {"b@example.com"};
  TSmtpSettings s = Settings();
  s.User = "mailer";
  s.Password = "wrong";
  // The error carries the server's reply text from the enhanced code 5.7.8 on, without the
  // three-digit reply code in front.
  EXPECT_EQ(ErrorMessageOf([&] { TSmtpClient(s).Send(m); }), "5.7.8 Authentication credentials invalid");
  EXPECT_TRUE(peer_.Mails().empty());
}

TEST(SmtpClientTls, StartTlsIsUsedWhenOfferedAndTheCertificateChecked) {
  testing::TestCertificates certs;
  if (!certs.Error().empty()) VISTREL_PEER_MISSING() << certs.Error();
  SmtpPeer peer("mailer", "pw", certs.CertFile(), certs.KeyFile());
  if (!peer.Error().empty()) VISTREL_PEER_MISSING() << peer.Error();
  TMailMessage m;
  m.Sender = "a@example.com";
  m.Recipients = {"b@example.com"};
  m.Subject = "over tls";
  TSmtpSettings s;
  s.Host = "127.0.0.1";
  s.Port = peer.Port();
  s.User = "mailer";
  s.Password = "pw";
  // Not signed by anyone the system trusts: refused before any credential is sent.
  EXPECT_NE(ErrorMessageOf([&] { TSmtpClient(s).Send(m); }), "(no error)");
  EXPECT_TRUE(peer.Mails().empty());
  s.CaFile = certs.CaFile();
  TSmtpClient(s).Send(m);
  const auto mails = peer.Mails();
  // One mail in all: the refused attempt delivered nothing, and the second went over TLS with the
  // login.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_TRUE(mails[0].Tls);
  EXPECT_EQ(mails[0].AuthLogin, "mailer");
}

}  // namespace
}  // namespace vistrel
