/*
 * Checks an HTTP client against scripted peers that send exact reply bytes, and against real
 * openssl, python3 and tinyproxy processes for TLS and proxies. A script usually reads the request
 * head, replies, and then waits for the client to close; what it saw reaches the test thread
 * through Seen or atomics. Expected errors go through Raised, which hands back the exception so
 * that its code and text can be compared. A negative SocketHandle stands for a closed connection
 * throughout. Tests that leave a connection open call Disconnect at the end, as the script would
 * otherwise sit out its wait.
 */
#include "core/net/KelCoreHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base/DateUtils.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"
#include "core/platform/Sync.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::PeerSocket;
using testing::ScriptedPeer;
using testing::TempDir;

// The request head as the server received it (up to and including the empty line).
std::string ReadHead(PeerSocket& p, int timeoutMs = 5000) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so nothing after the empty line is taken: the POST test reads the body
    // separately, and later requests stay whole.
    const std::string b = p.Read(1, timeoutMs);
    // An empty read means a time-out or a close. The caller then gets what came so far, possibly
    // nothing, which the redirect chain test uses as its end.
    if (b.empty()) break;
    head += b;
  }
  return head;
}

std::string Url(uint16_t port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

std::string Str(const TMemoryStream& s) { return std::string(s.Bytes().begin(), s.Bytes().end()); }

// Collects what the scripts saw, for the test thread.
class Seen {
 public:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(m_);
    items_.push_back(s);
  }
  // Returns a copy, so the caller can index it while a script may still be adding.
  std::vector<std::string> Items() const {
    std::lock_guard<std::mutex> g(m_);
    return items_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> items_;
};

// Runs the call and returns a copy of the E it throws, also for a class derived from E, of which
// only the E part is kept. Another std::exception is reported and passed on. With no exception at
// all there is no E to return, so this records the failure and throws to leave the test.
template <class E>
E Raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other exception: " << e.what();
    throw;
  }
  ADD_FAILURE() << "no exception";
  throw std::runtime_error("no exception");
}

class KelCoreHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shorter than the client's 20 s defaults, so that a broken exchange fails soon.
    http.SetReadTimeout(5000);
    http.SetConnectTimeout(5000);
  }
  TKelCoreHttp http;
};

TEST_F(KelCoreHttp, ContentLengthBodyEndsWithoutTheCloseAndTheConnectionIsKept) {
  Seen seen;
  ScriptedPeer peer([&](PeerSocket& p) {
    seen.Add(ReadHead(p));
    // The connection stays open after the 5 bytes: a client waiting for a close would run into its
    // time-out here.
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    seen.Add(ReadHead(p));  // the same connection serves the second request
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye");
    p.WaitClosed(3000);
  });
  // The query belongs in the request line, the part from # on does not; heads[0] below shows both.
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/a?x=1#mark")), "hello");
  EXPECT_EQ(http.ResponseCode(), 200);
  EXPECT_EQ(http.ResponseText(), "HTTP/1.1 200 OK");
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/b")), "bye");
  EXPECT_LT(http.SocketHandle(), 0);  // "Connection: close" ends it
  const auto heads = seen.Items();
  ASSERT_EQ(heads.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\n";
  EXPECT_EQ(heads[0], "GET /a?x=1 HTTP/1.1\r\n" + host +
                          "Accept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n");
  // "GET /b HTTP/1.1" is 15 characters, the line break makes 17, and "Ho" 19: the Host line
  // follows directly.
  EXPECT_EQ(heads[1].substr(0, 19), "GET /b HTTP/1.1\r\nHo");
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, BodyWithoutLengthRunsUntilTheServerCloses) {
  const std::string body(100000, 'z');
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    p.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
    // With no length stated, this close is the only end mark the body has.
    p.Close();
  });
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/")), body);
  EXPECT_LT(http.SocketHandle(), 0);
}

TEST_F(KelCoreHttp, ChunkedBodyYieldsExactlyItsChunks) {
  int chunks = 0;
  // Adds 1 for each matching status text and 0 for any other.
  http.OnStatus = [&](const std::string& text) { chunks += text == "Chunk Started"; };
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    p.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    ReadHead(p);
    // Covers the looser forms: a capital letter in the coding name, a chunk extension, a blank
    // after the size, and a trailer line. The sizes are hexadecimal, so "a" announces 10 bytes,
    // and with the 3 of "abc" the body has 13.
    p.Send(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
        "a;name=value\r\n0123456789\r\n3 \r\nabc\r\n0\r\nTrailer: x\r\n\r\n");
    ReadHead(p);
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    p.WaitClosed(3000);
  });
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/1")), "hello");
  // One for the chunk of 5 bytes and one for the closing chunk of size 0. It is checked before the
  // next request adds more.
  EXPECT_EQ(chunks, 2);
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/2")), "0123456789abc");
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/3")), "ok");  // nothing of the bodies was left over
  http.Disconnect();                                      // lets the peer see the close now
}

TEST_F(KelCoreHttp, HeadNoContentAndNotModifiedHaveNoBody) {
  ScriptedPeer peer([&](PeerSocket& p) {
    // The first three replies announce 10 bytes and send none. A client that believed the length
    // would wait for them or eat into the next reply on the same connection, and the final "ok"
    // would not come through.
    for (const char* reply :
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n",
          "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}) {
      ReadHead(p);
      p.Send(reply);
    }
    p.WaitClosed(3000);
  });
  http.Head(Url(peer.Port(), "/h"));
  // The length of a HEAD reply is still recorded, although no body is read for it.
  EXPECT_EQ(http.Response.ContentLength, 10);
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/n")), "");
  // 304 raises like an error code, and yet leaves the connection usable for the next request.
  const auto e = Raised<EIdProtocolReplyError>([&] { http.GetText(Url(peer.Port(), "/m")); });
  EXPECT_EQ(e.ReplyErrorCode(), 304);
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/ok")), "ok");
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, ErrorCodesRaiseWithTheStatusLine) {
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    p.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    p.WaitClosed(3000);
  });
  TMemoryStream body;
  const auto e = Raised<EIdProtocolReplyError>([&] { http.Get(Url(peer.Port(), "/none"), body); });
  EXPECT_EQ(e.ReplyErrorCode(), 404);
  EXPECT_EQ(e.Message(), "HTTP/1.1 404 Not Found");
  // The error page is written to the caller's stream before the exception leaves Get.
  EXPECT_EQ(Str(body), "not found");
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, RedirectWithoutHandlingRaises) {
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    p.Send("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
    p.WaitClosed(3000);
  });
  // HandleRedirects is left at its default here, so the 302 is reported like any other failed
  // reply.
  const auto e = Raised<EIdProtocolReplyError>([&] { http.GetText(Url(peer.Port(), "/")); });
  EXPECT_EQ(e.ReplyErrorCode(), 302);
  EXPECT_EQ(http.RedirectCount(), 0);
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, RedirectChainStopsAtTheMaximumAndKeepsTheLocation) {
  Seen seen;
  ScriptedPeer peer([&](PeerSocket& p) {
    for (int i = 1; i <= 20; ++i) {
      // The short limit ends the script once the client stops asking. Up to 20 requests would be
      // served, so the stop at 15 is the client's own.
      const std::string head = ReadHead(p, 300);
      if (head.empty()) break;
      seen.Add(head.substr(0, head.find(" HTTP/")));
      // Reply i points to /r(i+1): request 15 asks for /r15 and is sent on to /r16, which is never
      // fetched.
      p.Send("HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(i + 1) + "\r\nContent-Length: 5\r\n\r\nmoved");
    }
  });
  http.HandleRedirects = true;
  TMemoryStream body;
  // Reaching the maximum does not raise: Get returns with the last 302 as its result.
  http.Get(Url(peer.Port(), "/r1"), body);
  const auto requests = seen.Items();
  ASSERT_EQ(requests.size(), 15u);
  EXPECT_EQ(requests[0], "GET /r1");
  EXPECT_EQ(requests[14], "GET /r15");
  EXPECT_EQ(http.Response.Location, "/r16");
  EXPECT_EQ(Str(body), "moved");  // only the last reply's body
  // The count is back at 0 when the request is over.
  EXPECT_EQ(http.RedirectCount(), 0);
}

TEST_F(KelCoreHttp, FollowedRedirectsKeepOnlyTheFinalBodyAndAskOnRedirect) {
  Seen seen;
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    // A relative location: taken from /dir/start it leads to /dir/sub/next.
    p.Send("HTTP/1.1 301 Moved\r\nLocation: sub/next\r\nContent-Length: 5\r\n\r\nmoved");
    seen.Add(ReadHead(p));
    p.Send("HTTP/1.1 307 Temporary\r\nLocation: /ask\r\nContent-Length: 0\r\n\r\n");
    seen.Add(ReadHead(p));
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
    p.WaitClosed(3000);
  });
  http.HandleRedirects = true;
  std::vector<std::string> asked;
  // The location comes by reference, as the server sent it, and the handler may replace it. With
  // HandleRedirects on, handled arrives as true and is left so, which lets the client follow. The
  // count starts at 1.
  http.OnRedirect = [&](TKelCoreHttp&, std::string& location, int count, bool& handled) {
    asked.push_back(location + " " + std::to_string(count));
    if (location == "/ask") location = "/changed";
    EXPECT_TRUE(handled);
  };
  TMemoryStream body;
  // Data already in the stream must survive: dropping the body of a redirect may cut back only to
  // where this request began.
  body.Write("pre:", 4);
  http.Get(Url(peer.Port(), "/dir/start"), body);
  EXPECT_EQ(Str(body), "pre:final");
  EXPECT_EQ(asked, (std::vector<std::string>{"sub/next 1", "/ask 2"}));
  const auto heads = seen.Items();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /dir/sub/next HTTP/1.1");
  EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "GET /changed HTTP/1.1");
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, AuthorizationStaysWithItsHost) {
  Seen other;
  ScriptedPeer otherHost([&](PeerSocket& p) {
    other.Add(ReadHead(p));
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    p.WaitClosed(3000);
  });
  Seen first;
  ScriptedPeer firstHost([&](PeerSocket& p) {
    first.Add(ReadHead(p));
    p.Send("HTTP/1.1 302 Found\r\nLocation: /same\r\nContent-Length: 0\r\n\r\n");
    first.Add(ReadHead(p));
    // Leads to another host name and another port, although both servers run on the same machine.
    p.Send("HTTP/1.1 302 Found\r\nLocation: http://localhost:" + std::to_string(otherHost.Port()) +
           "/next\r\nContent-Length: 0\r\n\r\n");
    p.WaitClosed(3000);
  });
  http.HandleRedirects = true;
  http.Request.Username = "user";
  http.Request.Password = "pass";
  EXPECT_EQ(http.GetText(Url(firstHost.Port(), "/")), "done");
  const auto heads = first.Items();
  ASSERT_EQ(heads.size(), 2u);
  // The redirect to /same stays on the host, so the second request carries the credentials as
  // well.
  for (const auto& h : heads) EXPECT_NE(h.find("\r\nAuthorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << h;
  // Counted first, as the checks below index the item.
  ASSERT_EQ(other.Items().size(), 1u);
  EXPECT_EQ(other.Items()[0].find("Authorization"), std::string::npos) << other.Items()[0];
  EXPECT_NE(other.Items()[0].find("\r\nHost: localhost:"), std::string::npos);
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, RequestHeadersInTheirOrderAndAPostBody) {
  Seen seen;
  ScriptedPeer peer([&](PeerSocket& p) {
    std::string first = ReadHead(p);
    // ReadHead stops at the empty line, so the body is read by its length: "a=1" and "b=2" with a
    // line break of 2 bytes each make 10.
    first += p.Read(10, 3000);
    seen.Add(first);
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    std::string second = ReadHead(p);
    second += p.Read(6, 3000);
    seen.Add(second);
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    p.WaitClosed(3000);
  });
  TIdHttpInfo& r = http.Request;
  r.Accept = "a/b";
  r.AcceptCharSet = "utf-8";
  r.AcceptEncoding = "identity";
  r.AcceptLanguage = "cs";
  r.From = "me@example.org";
  r.Referer = "http://ref/";
  r.UserAgent = "UA";
  r.Connection = "keep-alive";
  r.ContentVersion = "1";
  r.ContentEncoding = "enc";
  r.ContentLanguage = "en";
  r.ContentType = "application/x-www-form-urlencoded";
  r.ContentRangeStart = 10;
  r.ContentRangeEnd = 20;
  r.Username = "user";
  r.Password = "pass";
  r.ExtraHeaders = {"X-One: 1", "X-Two: 2"};
  TMemoryStream reply;
  const std::vector<std::string> lines = {"a=1", "b=2"};
  // Each line is sent with a line break after it, the last one too.
  http.Post(Url(peer.Port(), "/form"), lines, reply);
  EXPECT_EQ(Str(reply), "ok");
  // The client stores the length it worked out in the request fields.
  EXPECT_EQ(http.Request.ContentLength, 10);

  // A stream body goes whole, from its start, wherever its position stands.
  r.ContentRangeEnd = 0;
  TMemoryStream source;
  // Leaves the position at 6, the end: sending from there would give an empty body.
  source.Write("abcdef", 6);
  TMemoryStream reply2;
  http.Post(Url(peer.Port(), "/up"), source, reply2);

  const auto heads = seen.Items();
  ASSERT_EQ(heads.size(), 2u);
  // The whole head is compared, so the order of the lines is fixed too. The extra headers come
  // last.
  EXPECT_EQ(heads[0],
            "POST /form HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(peer.Port()) +
                "\r\n"
                "Accept: a/b\r\n"
                "Accept-Charset: utf-8\r\n"
                "Accept-Encoding: identity\r\n"
                "Accept-Language: cs\r\n"
                "From: me@example.org\r\n"
                "Referer: http://ref/\r\n"
                "User-Agent: UA\r\n"
                "Connection: keep-alive\r\n"
                "Content-Version: 1\r\n"
                "Content-Encoding: enc\r\n"
                "Content-Language: en\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 10\r\n"
                "Range: bytes=10-20\r\n"
                "Authorization: Basic dXNlcjpwYXNz\r\n"
                "X-One: 1\r\n"
                "X-Two: 2\r\n"
                "\r\n"
                "a=1\r\nb=2\r\n");
  // With an end of 0 the range is left open: "10-" instead of "10-20". The length is that of the
  // new body, not the 10 of the first request.
  EXPECT_NE(heads[1].find("\r\nContent-Length: 6\r\nRange: bytes=10-\r\n"), std::string::npos) << heads[1];
  EXPECT_EQ(heads[1].substr(heads[1].size() - 6), "abcdef");
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, ResponseHeadersGoToTheirFields) {
  // The dates arrive in GMT and the expected texts below are written in GMT, so local time has to
  // be the same for the comparison.
  testing::ScopedEnv tz("TZ", "UTC");
  // Makes the C library take over the changed TZ.
  tzset();
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    // Three date styles are covered: the usual one, one with a two-digit year, and the asctime
    // form. They lie one second apart, so a value in the wrong field shows. The lower-case
    // content-range checks that header names match in either case.
    p.Send(
        "HTTP/1.1 206 Partial\r\n"
        "Server: S/1\r\n"
        "Content-Type: text/x\r\n"
        "content-range: bytes 5-9/100\r\n"
        "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
        "Last-Modified: Sunday, 06-Nov-94 08:49:38 GMT\r\n"
        "Expires: Sun Nov  6 08:49:39 1994\r\n"
        "WWW-Authenticate: Basic realm=x\r\n"
        "X-Custom: v\r\n"
        "Content-Length: 5\r\n"
        "\r\n12345");
    p.WaitClosed(3000);
  });
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/")), "12345");
  const TIdHttpInfo& r = http.Response;
  EXPECT_EQ(r.Server, "S/1");
  EXPECT_EQ(r.ContentType, "text/x");
  EXPECT_EQ(r.ContentRangeStart, 5);
  EXPECT_EQ(r.ContentRangeEnd, 9);
  EXPECT_EQ(r.ContentLength, 5);
  EXPECT_EQ(r.WWWAuthenticate, "Basic realm=x");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", r.Date), "1994-11-06 08:49:37");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", r.LastModified), "1994-11-06 08:49:38");
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", r.Expires), "1994-11-06 08:49:39");
  // A header without a field of its own is kept as its whole line.
  EXPECT_EQ(r.ExtraHeaders, (std::vector<std::string>{"X-Custom: v"}));
  // The nine header lines; the status line is not among them.
  EXPECT_EQ(http.RawHeaders().size(), 9u);
  EXPECT_EQ(r.Accept, "");  // request defaults are not reply fields
  unsetenv("TZ");
  tzset();
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, PortComesFromTheUrl) {
  // With an explicit port the request goes there, whatever Port was.
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    p.WaitClosed(3000);
  });
  // A stale value that the port in the URL has to replace.
  http.SetPort(1);
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/")), "ok");
  EXPECT_EQ(http.Port(), peer.Port());
  http.Disconnect();

  // Without one it goes to 80.
  testing::ListeningSocket port80(80);
  // Binding port 80 may need privileges, or the port may be in use. The explicit-port half has
  // been checked by then.
  if (!port80.Ok()) GTEST_SKIP() << "port 80 on loopback is not available here";
  std::thread server([&port80] {
    // Bounded, so the join below returns even if no client comes.
    const int c = port80.Accept(5000);
    if (c < 0) return;
    PeerSocket p(c);
    ReadHead(p);
    p.Send("HTTP/1.0 200 OK\r\n\r\nport80");
    // The reply has no length, so the close ends its body.
    p.Close();
  });
  // Again a stale value: a URL without a port must not fall back on it.
  http.SetPort(12345);
  EXPECT_EQ(http.GetText("http://127.0.0.1/p"), "port80");
  EXPECT_EQ(http.Port(), 80);
  server.join();
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, Http10EndsTheConnection) {
  Seen seen;
  ScriptedPeer peer(
      [&](PeerSocket& p) {
        seen.Add(ReadHead(p));
        // Offers to keep the connection, but an HTTP/1.0 reply ends it all the same.
        p.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
        seen.Add(p.WaitClosed(3000) ? "closed" : "open");
      },
      2);
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/")), "ok");
  EXPECT_LT(http.SocketHandle(), 0);
  http.ProtocolVersion = THttpProtocolVersion::pv1_0;
  EXPECT_EQ(http.GetText(Url(peer.Port(), "/again")), "ok");
  // The script adds its last "closed" after the client already has its answer, so the items are
  // complete only once the script is done.
  ASSERT_TRUE(peer.WaitDone(5000));
  const auto items = seen.Items();
  // Two for each of the two connections: the head, then how the connection ended.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1], "closed");
  EXPECT_EQ(items[2].substr(0, items[2].find("\r\n")), "GET /again HTTP/1.0");
  EXPECT_EQ(items[3], "closed");
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, AStalledServerRunsIntoTheReadTimeout) {
  http.SetReadTimeout(200);
  // Shared by both runs of the script, which tells them apart by it.
  std::atomic<int> connection{0};
  ScriptedPeer peer(
      [&](PeerSocket& p) {
        ReadHead(p);
        // The first reply stalls in its body, the second before its status line.
        if (++connection == 1) p.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        p.WaitClosed(5000);
      },
      2);
  // 3 of the 10 bytes arrive and the connection stays open, so the 200 ms run out.
  const auto e = Raised<EQvTCPError>([&] { http.GetText(Url(peer.Port(), "/")); });
  EXPECT_EQ(e.Message(), "Read Timeout");
  EXPECT_LT(http.SocketHandle(), 0);
  // Here not even the status line arrives, as the server sends nothing on its second connection.
  EXPECT_THROW(http.GetText(Url(peer.Port(), "/")), EQvTCPError);
  EXPECT_EQ(http.ReadTimeout(), 200);
  // A new object shows the defaults, which SetUp and this test have changed on http: 20 s each,
  // and a cap of 256 MiB.
  TKelCoreHttp fresh;
  EXPECT_EQ(fresh.ReadTimeout(), 20000);
  EXPECT_EQ(fresh.ConnectTimeout(), 20000);
  EXPECT_EQ(fresh.MaxBodySize, 256LL * 1024 * 1024);
}

TEST_F(KelCoreHttp, AServerClosingMidBodyRaises) {
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    p.Close();
  });
  // The reply promised 100 bytes and 10 came. Unlike a body without a length, this one may not end
  // with the close.
  const auto e = Raised<EQvConnClosedGracefully>([&] { http.GetText(Url(peer.Port(), "/")); });
  EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
}

TEST_F(KelCoreHttp, BodiesOverTheCapAreRefused) {
  http.MaxBodySize = 10;
  // Each case passes the cap of 10 in its own way: a stated length, which is also too big for 32
  // bits; 13 bytes with no length given; one chunk of hexadecimal b, which is 11; and two chunks
  // of 6 that fit singly but make 12 together.
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"stated length", "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n0123456789"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n0123456789abc"},
      {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n0123456789a\r\n0\r\n\r\n"},
      {"chunks together",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n012345\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](PeerSocket& p) {
      ReadHead(p);
      p.Send(c.reply);
      p.Close();
    });
    const auto e = Raised<EKelHttpError>([&] { http.GetText(Url(peer.Port(), "/")); });
    EXPECT_EQ(e.Message(), "HTTP body exceeds the allowed size") << c.name;
    // The rest of the reply is unread, so the connection cannot serve another request.
    EXPECT_LT(http.SocketHandle(), 0) << c.name;
  }
  // Exactly the 13 bytes of the "until close" reply: a body as large as the cap is accepted.
  http.MaxBodySize = 13;
  ScriptedPeer fits([&](PeerSocket& p) {
    ReadHead(p);
    p.Send(cases[1].reply);
    p.Close();
  });
  EXPECT_EQ(http.GetText(Url(fits.Port(), "/")), "0123456789abc");
}

TEST_F(KelCoreHttp, MalformedRepliesRaise) {
  // The huge chunk size has more hexadecimal digits than 64 bits can hold, so it must be refused
  // and not wrap round to a smaller number.
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"no status line", "hello\r\n\r\n"},
      {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](PeerSocket& p) {
      ReadHead(p);
      p.Send(c.reply);
      // The server keeps the connection open, so the error comes from reading the reply and not
      // from a close.
      p.WaitClosed(3000);
    });
    EXPECT_THROW(http.GetText(Url(peer.Port(), "/")), EKelHttpError) << c.name;
    EXPECT_LT(http.SocketHandle(), 0) << c.name;
  }
  // A header line without end is cut off at 64 KiB.
  ScriptedPeer longLine([&](PeerSocket& p) {
    ReadHead(p);
    // 70000 bytes and no line end, against the limit of 65536.
    p.Send("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'));
    p.WaitClosed(3000);
  });
  EXPECT_THROW(http.GetText(Url(longLine.Port(), "/")), EKelHttpError);
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, LineBreaksInRequestFieldsAreRefused) {
  Seen seen;
  // Runs only when a connection arrives, so an entry in seen would prove that the client had
  // connected.
  ScriptedPeer peer([&](PeerSocket&) { seen.Add("connected"); });
  const std::string base = Url(peer.Port(), "/");
  // The path carries a complete second request, which would reach the server if the line breaks
  // went out unchanged.
  const auto e = Raised<EKelHttpError>([&] { http.GetText(base + "a HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET /b"); });
  EXPECT_EQ(e.Message(), "Line break in the request target");
  http.Request.ExtraHeaders = {"X-A: b\r\nX-Injected: c"};
  EXPECT_THROW(http.GetText(base), EKelHttpError);
  // Cleared, so that the next refusal can come only from UserAgent.
  http.Request.ExtraHeaders.clear();
  // A line feed alone counts as a line break too.
  http.Request.UserAgent = "agent\nX-Injected: c";
  EXPECT_THROW(http.GetText(base), EKelHttpError);
  // False because the script has not run within 100 ms.
  EXPECT_FALSE(peer.WaitDone(100));
  EXPECT_TRUE(seen.Items().empty());  // refused before connecting
}

TEST_F(KelCoreHttp, HttpsNeedsAnIntercept) {
  const auto e = Raised<EKelHttpError>([&] { http.GetText("https://localhost:1/"); });
  // The text shows that the missing intercept stopped the request, and not a refused connection on
  // port 1.
  EXPECT_EQ(e.Message(), "Intercept value is not valid");
}

TEST_F(KelCoreHttp, QuitEndsADownloadOnTheMainThread) {
  MessageLoop::SetMainThread();
  TEvent bodyStarted;
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    // Far more than is ever sent: 2000 blocks of 4096 bytes are about 8.2 million, so the download
    // cannot complete by itself.
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
    const std::string block(4096, 'x');
    for (int i = 0; i < 2000; ++i) {
      p.Send(block);
      bodyStarted.Set();
      // Paces the sending at 5 ms a block and notices when the client has closed.
      if (p.WaitClosed(5)) break;
    }
  });
  int handled = 0;
  MessageTarget target([&](TMessage&) { return static_cast<intptr_t>(++handled); });
  // Queued before the download starts. Nothing else pumps messages until Get returns, so the count
  // of 1 below comes from Get.
  PostMessage(target.Handle(), WM_USER + 5);
  std::thread quitter([&] {
    // Waits for the first block, so the quit meets a request that is already reading its body.
    if (bodyStarted.Wait(10000)) MessageLoop::Main()->PostQuit(3);
  });
  TMemoryStream body;
  // Returns without an exception, and the part that arrived stays in the stream.
  http.Get(Url(peer.Port(), "/big"), body);
  quitter.join();
  EXPECT_TRUE(http.Aborted());
  EXPECT_GT(body.GetSize(), 0);
  EXPECT_LT(body.GetSize(), 100000000);
  EXPECT_EQ(handled, 1);  // messages were dispatched during the download
  EXPECT_LT(http.SocketHandle(), 0);
  // The download noticed the quit but must not use it up: the application's own loop still has to
  // end, with the exit code 3.
  EXPECT_FALSE(MessageLoop::Current().PumpMessages());  // the quit is still pending
  EXPECT_EQ(MessageLoop::Current().Run(), 3);
}

TEST_F(KelCoreHttp, AbortFromAnotherThreadEndsTheBodyRead) {
  constexpr int kBlocks = 2000;  // 8 MB, paced: a read that ignored the abort takes it all
  TEvent bodyStarted;
  std::atomic<int> sentBlocks{0};
  ScriptedPeer peer([&](PeerSocket& p) {
    ReadHead(p);
    // No length is given, so a client that missed the abort would read on until the server closes.
    p.Send("HTTP/1.1 200 OK\r\n\r\n");
    const std::string block(4096, 'x');
    for (int i = 0; i < kBlocks; ++i) {
      p.Send(block);
      ++sentBlocks;
      bodyStarted.Set();  // the client is in its body read by now
      if (p.WaitClosed(5)) break;
    }
  });
  std::thread aborter([&] {
    // Called while the test thread is inside Get on the same object.
    if (bodyStarted.Wait(10000)) http.Abort();
  });
  TMemoryStream body;
  http.Get(Url(peer.Port(), "/"), body);  // returns what arrived, without an error
  aborter.join();
  EXPECT_TRUE(http.Aborted());
  EXPECT_GT(body.GetSize(), 0);
  EXPECT_LT(http.SocketHandle(), 0);
  // The script must have ended before its block count is compared. The size limit below, 1 << 20,
  // is 1 MiB or 256 of the 2000 blocks.
  ASSERT_TRUE(peer.WaitDone(10000));
  // The read stopped within a few chunks of the abort, long before the server was
  // done: it saw the close and stopped sending.
  EXPECT_LT(body.GetSize(), 1 << 20);
  EXPECT_LT(sentBlocks.load(), kBlocks);
}

TEST_F(KelCoreHttp, InterimRepliesAreCapped) {
  struct Case {
    int interim;
    bool accepted;
  };
  // Ten interim replies are the most that the default setting accepts; the eleventh raises
  // although a good reply follows it.
  for (const Case c : {Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.interim);
    ScriptedPeer peer([&](PeerSocket& p) {
      ReadHead(p);
      std::string replies;
      for (int i = 0; i < c.interim; ++i) replies += "HTTP/1.1 100 Continue\r\n\r\n";
      p.Send(replies + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      p.WaitClosed(3000);
    });
    if (c.accepted) {
      EXPECT_EQ(http.GetText(Url(peer.Port(), "/")), "ok");
    } else {
      const auto e = Raised<EKelHttpError>([&] { http.GetText(Url(peer.Port(), "/")); });
      EXPECT_EQ(e.Message(), "Too many interim HTTP replies");
      EXPECT_LT(http.SocketHandle(), 0);
    }
    // Both cases share http, so the second one starts without a connection.
    http.Disconnect();
  }
}

TEST_F(KelCoreHttp, ATricklingServerRunsIntoTheRequestLimit) {
  EXPECT_EQ(TKelCoreHttp().RequestTimeout, 300000);  // five minutes unless set
  // Each wait ends well inside the read time-out; only the request's limit ends it.
  http.RequestTimeout = 300;
  // Each entry is what the server sends first; an empty one selects the interim replies in the
  // script below.
  const std::vector<std::string> heads = {
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",  // then a body byte now and then
      "",                                                 // interim replies now and then
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head.empty() ? "interim" : "body");
    // Raised so that time ends the request and not the count: at 20 ms apart, the default of 10
    // would be used up after about 200 ms, before the 300 ms limit.
    http.MaxInterimReplies = 1000;
    ScriptedPeer peer([&](PeerSocket& p) {
      ReadHead(p);
      p.Send(head);
      for (int i = 0; i < 1000; ++i) {
        p.Send(head.empty() ? "HTTP/1.1 100 Continue\r\n\r\n" : "b");
        // 20 ms between pieces keeps well clear of the 5 s read time-out. All 1000 would take 20
        // s, so the request cannot end by itself within its limit.
        if (p.WaitClosed(20)) break;
      }
    });
    const auto e = Raised<EKelHttpError>([&] { http.GetText(Url(peer.Port(), "/")); });
    EXPECT_EQ(e.Message(), "HTTP request timed out");
    EXPECT_LT(http.SocketHandle(), 0);
  }
}

// ---- Real peers: a test certificate authority, a local HTTPS server, tinyproxy ----------

bool Run(const std::vector<std::string>& argv) {
  // The first entry is the program and the rest are its arguments, so argv must not be empty.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  const TProcessInformation info = StartProcess(argv[0], args);
  int code = -1;
  // True only if the process ended within 30 s with exit code 0.
  return WaitProcess(info.processId, 30000, &code) && code == 0;
}

// A CA and a server certificate for one name only ("localhost" unless told), made
// for the test.
class TestCA {
 public:
  explicit TestCA(const std::string& serverName = "localhost") {
    // Leaves ok false, which REQUIRE_PEER then reports.
    if (!testing::IsExecutable("/usr/bin/openssl")) return;
    const std::string ec = "ec_paramgen_curve:prime256v1";
    // The stream is a temporary: it is closed at the end of this statement, so the file is
    // complete before openssl reads it.
    std::ofstream(dir.File("ext.cnf")) << "subjectAltName=DNS:" << serverName
                                       << "\nbasicConstraints=CA:FALSE\n"
                                          "extendedKeyUsage=serverAuth\n";
    // The order matters, as each step uses files of the one before: first the CA's key and
    // certificate, then the server's key and signing request, then the certificate signed with the
    // CA's key. The chain stops at the first command that fails.
    ok =
        Run({"/usr/bin/openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             ec,
             "-nodes",
             "-keyout",
             dir.File("ca.key"),
             "-out",
             CAFile(),
             "-days",
             "2",
             "-subj",
             "/CN=Vistrel Test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"}) &&
        Run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", KeyFile(), "-out",
             dir.File("srv.csr"), "-subj", "/CN=" + serverName}) &&
        Run({"/usr/bin/openssl", "x509", "-req", "-in", dir.File("srv.csr"), "-CA", CAFile(), "-CAkey",
             dir.File("ca.key"), "-CAcreateserial", "-out", CertFile(), "-days", "2", "-extfile", dir.File("ext.cnf")});
  }
  std::string CAFile() const { return dir.File("ca.pem"); }
  std::string CertFile() const { return dir.File("srv.pem"); }
  std::string KeyFile() const { return dir.File("srv.key"); }
  TempDir dir;
  bool ok = false;
};

// Ends the process when it goes out of scope, which also covers a test left early by a failed
// assertion. A pid of -1 means that nothing was started.
class ChildProcess {
 public:
  ~ChildProcess() {
    if (pid > 0) KillProcess(pid, 1000);
  }
  int pid = -1;
};

class HttpsServer {
 public:
  explicit HttpsServer(const TestCA& ca) {
    // Without certificates or python3 nothing is started, and ok stays false.
    if (!ca.ok || !testing::IsExecutable("/usr/bin/python3")) return;
    port = testing::FreeTcpPort();
    proc.pid = StartProcess("/usr/bin/python3", {std::string(VISTREL_TEST_FIXTURES) + "/https_server.py",
                                                 std::to_string(port), ca.CertFile(), ca.KeyFile()})
                   .processId;
    // The server needs time to start listening; a request sent at once could be refused.
    ok = testing::WaitForPort(port, 10000);
  }
  uint16_t port = 0;
  ChildProcess proc;
  bool ok = false;
};

class TinyProxy {
 public:
  // basicAuth is the user and the password with a blank between them, as in "puser ppass". When it
  // is empty the proxy asks for no credentials.
  explicit TinyProxy(const std::string& basicAuth = {}) {
    if (!testing::IsExecutable("/usr/bin/tinyproxy")) return;
    port = testing::FreeTcpPort();
    std::ofstream conf(dir.File("tinyproxy.conf"));
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n";
    if (!basicAuth.empty()) conf << "BasicAuth " << basicAuth << "\n";
    // Writes out the configuration before the proxy starts and reads it.
    conf.close();
    proc.pid = StartProcess("/usr/bin/tinyproxy", {"-d", "-c", dir.File("tinyproxy.conf")}).processId;
    ok = testing::WaitForPort(port, 10000);
  }
  // Declared before proc: members are destroyed in reverse order, so the process is ended before
  // its directory goes.
  TempDir dir;
  uint16_t port = 0;
  ChildProcess proc;
  bool ok = false;
};

// Takes any object with an ok member. It expands to a plain if, so it has to stand as a statement
// of its own.
#define REQUIRE_PEER(x, what) \
  if (!(x).ok) VISTREL_PEER_MISSING() << what << " is not available (scripts/packages/http.txt lists the packages)"

TEST_F(KelCoreHttp, HttpsWithAVerifiedCertificateAndServerName) {
  TestCA ca;
  REQUIRE_PEER(ca, "openssl");
  HttpsServer server(ca);
  REQUIRE_PEER(server, "the local HTTPS server");
  // Makes the test CA the trusted one; the server's certificate is signed by it.
  http.SetIntercept(std::make_shared<TKelSSLIntercept>(ca.CAFile()));
  const std::string base = "https://localhost:" + std::to_string(server.port);
  EXPECT_EQ(http.GetText(base + "/hello"), "hello over tls");
  // The server answers with the name it was given in the TLS handshake.
  EXPECT_EQ(http.GetText(base + "/sni"), "localhost");
  EXPECT_EQ(http.URLProtocol(), "https");
  // An error status inside TLS raises in the same way as over a plain connection.
  const auto e = Raised<EIdProtocolReplyError>([&] { http.GetText(base + "/missing"); });
  EXPECT_EQ(e.ReplyErrorCode(), 404);
}

TEST_F(KelCoreHttp, HttpsRefusesUntrustedAndMismatchedCertificates) {
  TestCA ca;
  REQUIRE_PEER(ca, "openssl");
  HttpsServer server(ca);
  REQUIRE_PEER(server, "the local HTTPS server");
  // Without the test CA the chain is not trusted.
  http.SetIntercept(std::make_shared<TKelSSLIntercept>());
  auto e = Raised<EKelHttpError>([&] { http.GetText("https://localhost:" + std::to_string(server.port) + "/hello"); });
  EXPECT_NE(e.Message().find("certificate verify failed"), std::string::npos) << e.Message();
  // With it, the name must still match: the certificate names localhost, not 127.0.0.1.
  http.SetIntercept(std::make_shared<TKelSSLIntercept>(ca.CAFile()));
  e = Raised<EKelHttpError>([&] { http.GetText("https://127.0.0.1:" + std::to_string(server.port) + "/hello"); });
  EXPECT_NE(e.Message().find("certificate verify failed"), std::string::npos) << e.Message();
  EXPECT_LT(http.SocketHandle(), 0);
}

TEST_F(KelCoreHttp, CredentialsGivenForTlsAreNotSentInClearAfterARedirect) {
  TestCA ca;
  REQUIRE_PEER(ca, "openssl");
  HttpsServer server(ca);
  REQUIRE_PEER(server, "the local HTTPS server");
  Seen seen;
  ScriptedPeer plain([&](PeerSocket& p) {
    seen.Add(ReadHead(p));
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain");
    p.WaitClosed(3000);
  });
  http.SetIntercept(std::make_shared<TKelSSLIntercept>(ca.CAFile()));
  http.HandleRedirects = true;
  http.Request.Username = "user";
  http.Request.Password = "pass";
  // The same host, but the redirection leaves TLS.
  const std::string target = "http://localhost:" + std::to_string(plain.Port()) + "/x";
  // The fixture redirects to the address in the query. The answer "plain" shows that the client
  // did follow it, so the missing header below is not due to a request that was never made.
  EXPECT_EQ(http.GetText("https://localhost:" + std::to_string(server.port) + "/redirect?" + target), "plain");
  ASSERT_EQ(seen.Items().size(), 1u);
  EXPECT_EQ(seen.Items()[0].find("Authorization"), std::string::npos) << seen.Items()[0];
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, HttpsRefusesATrustedCertificateForAnotherName) {
  // Signed by a trusted CA, but for another host: the name check alone must refuse it.
  TestCA ca("elsewhere.test");
  REQUIRE_PEER(ca, "openssl");
  HttpsServer server(ca);
  REQUIRE_PEER(server, "the local HTTPS server");
  http.SetIntercept(std::make_shared<TKelSSLIntercept>(ca.CAFile()));
  const auto e =
      Raised<EKelHttpError>([&] { http.GetText("https://localhost:" + std::to_string(server.port) + "/hello"); });
  EXPECT_NE(e.Message().find("certificate verify failed"), std::string::npos) << e.Message();
  // Tells a wrong name from an untrusted chain, which would fail with the same first words.
  EXPECT_NE(e.Message().find("mismatch"), std::string::npos) << e.Message();
  EXPECT_LT(http.SocketHandle(), 0);
}

TEST_F(KelCoreHttp, PlainRequestsThroughTinyproxy) {
  TinyProxy proxy;
  REQUIRE_PEER(proxy, "tinyproxy");
  Seen seen;
  ScriptedPeer origin([&](PeerSocket& p) {
    seen.Add(ReadHead(p));
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
    p.WaitClosed(3000);
  });
  // The proxy is chosen through the request fields; the URL still names the origin server.
  http.Request.ProxyServer = "127.0.0.1";
  http.Request.ProxyPort = proxy.port;
  EXPECT_EQ(http.GetText(Url(origin.Port(), "/via?q=1")), "via proxy");
  // Host and Port tell where the socket is connected, and that is the proxy.
  EXPECT_EQ(http.Host(), "127.0.0.1");
  EXPECT_EQ(http.Port(), proxy.port);
  ASSERT_EQ(seen.Items().size(), 1u);
  // The origin gets the path form, not the whole URL that a proxy is asked with.
  EXPECT_EQ(seen.Items()[0].substr(0, seen.Items()[0].find("\r\n")), "GET /via?q=1 HTTP/1.1");
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, HttpsThroughATinyproxyTunnelWithProxyCredentials) {
  TestCA ca;
  REQUIRE_PEER(ca, "openssl");
  HttpsServer server(ca);
  REQUIRE_PEER(server, "the local HTTPS server");
  TinyProxy proxy("puser ppass");
  REQUIRE_PEER(proxy, "tinyproxy");
  http.SetIntercept(std::make_shared<TKelSSLIntercept>(ca.CAFile()));
  http.Request.ProxyServer = "127.0.0.1";
  http.Request.ProxyPort = proxy.port;
  const std::string url = "https://localhost:" + std::to_string(server.port) + "/echo";

  // Without the proxy's credentials the tunnel is refused.
  auto e = Raised<EIdProtocolReplyError>([&] { http.GetText(url); });
  // The refusal answers the CONNECT request, so it is raised before any TLS starts.
  EXPECT_EQ(e.ReplyErrorCode(), 407);

  http.Request.ProxyUsername = "puser";
  http.Request.ProxyPassword = "ppass";
  const std::string echo = http.GetText(url);
  EXPECT_EQ(echo.substr(0, echo.find('\n')), "GET /echo");
  EXPECT_EQ(echo.find("Proxy-Authorization"), std::string::npos) << echo;  // never through the tunnel
  EXPECT_NE(echo.find("Host: localhost:"), std::string::npos) << echo;
  // The target behind the proxy is kept apart from Host and Port.
  EXPECT_EQ(http.TunnelHost(), "localhost");
  EXPECT_EQ(http.TunnelPort(), server.port);
  EXPECT_EQ(http.GetText("https://localhost:" + std::to_string(server.port) + "/sni"), "localhost");

  // The tunnel's certificate is verified too.
  http.SetIntercept(std::make_shared<TKelSSLIntercept>());
  // The same URL worked a moment ago, so the new intercept, which does not know the test CA, must
  // have been applied to a new handshake.
  auto tlsError = Raised<EKelHttpError>([&] { http.GetText(url); });
  EXPECT_NE(tlsError.Message().find("certificate verify failed"), std::string::npos) << tlsError.Message();
}

TEST_F(KelCoreHttp, APlainRequestThroughAProxyNamesTheWholeUrlAndCarriesBothCredentials) {
  Seen seen;
  ScriptedPeer proxy([&](PeerSocket& p) {
    seen.Add(ReadHead(p));
    p.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    p.WaitClosed(3000);
  });
  http.Request.ProxyServer = "127.0.0.1";
  http.Request.ProxyPort = proxy.Port();
  http.Request.ProxyUsername = "pu";
  http.Request.ProxyPassword = "pp";
  http.Request.Username = "user";
  http.Request.Password = "pass";
  http.Request.ExtraHeaders = {"X-One: 1"};
  // The name example.test need not resolve, because the client connects only to the proxy.
  EXPECT_EQ(http.GetText("http://example.test/dir/f.php?a=1"), "ok");
  ASSERT_EQ(seen.Items().size(), 1u);
  // The request line holds the whole URL, and Host has no port because the URL gives none. Each
  // set of credentials has its own header, the one for the origin first.
  EXPECT_EQ(seen.Items()[0],
            "GET http://example.test/dir/f.php?a=1 HTTP/1.1\r\n"
            "Host: example.test\r\n"
            "Accept: text/html, */*\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "Authorization: Basic dXNlcjpwYXNz\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\n"
            "X-One: 1\r\n"
            "\r\n");
  http.Disconnect();  // lets the peer see the close now
}

TEST_F(KelCoreHttp, TheConnectRequestAndARefusedTunnel) {
  Seen seen;
  ScriptedPeer proxy([&](PeerSocket& p) {
    seen.Add(ReadHead(p));
    p.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    p.WaitClosed(3000);
  });
  http.SetIntercept(std::make_shared<TKelSSLIntercept>());
  http.Request.ProxyServer = "127.0.0.1";
  http.Request.ProxyPort = proxy.Port();
  http.Request.ProxyUsername = "pu";
  http.Request.ProxyPassword = "pp";
  // The URL gives no port, so the tunnel is asked for with the https default, 443.
  const auto e = Raised<EIdProtocolReplyError>([&] { http.GetText("https://example.test/x"); });
  EXPECT_EQ(e.ReplyErrorCode(), 403);
  EXPECT_EQ(e.Message(), "HTTP/1.1 403 Forbidden");
  // The CONNECT request is the only thing sent: after the refusal the request for /x must not
  // follow in clear.
  ASSERT_EQ(seen.Items().size(), 1u);
  EXPECT_EQ(seen.Items()[0],
            "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n"
            "Proxy-Authorization: Basic cHU6cHA=\r\n\r\n");
  EXPECT_LT(http.SocketHandle(), 0);
  http.Disconnect();  // lets the peer see the close now
}

TEST(IdHttpInfo, ResetAndAssign) {
  TIdHttpInfo a;
  EXPECT_EQ(a.Accept, "text/html, */*");
  EXPECT_EQ(a.UserAgent, "Mozilla/3.0 (compatible; Indy Library)");
  a.Username = "u";
  a.ContentLength = 5;
  a.ExtraHeaders = {"X: 1"};
  TIdHttpInfo b;
  b.Assign(a);
  EXPECT_EQ(b.Username, "u");
  EXPECT_EQ(b.ExtraHeaders, a.ExtraHeaders);
  // Reset brings back the defaults and does not just empty the fields: Username is cleared, while
  // Accept has its initial text again.
  a.Reset();
  EXPECT_EQ(a.Username, "");
  EXPECT_EQ(a.ContentLength, 0);
  EXPECT_TRUE(a.ExtraHeaders.empty());
  EXPECT_EQ(a.Accept, "text/html, */*");
}

}  // namespace
}  // namespace vistrel
