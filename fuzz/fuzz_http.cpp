// Feeds arbitrary bytes to the HTTP client as the reply of a loopback server and
// checks that every reply ends, with a body within the cap or with one of the
// client's errors. Redirects are not followed, so no input sends the client elsewhere.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/net/KelCoreHttp.h"
#include "fuzz/ReplyServer.h"

using vistrel::fuzzing::ReplyServer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ReplyServer* server = new ReplyServer();
  server->SetReply(data, size);
  constexpr int64_t kCap = 1 << 20;
  vistrel::TKelCoreHttp http;
  http.SetConnectTimeout(2000);
  http.SetReadTimeout(2000);
  http.MaxBodySize = kCap;
  vistrel::TMemoryStream body;
  try {
    http.Get("http://127.0.0.1:" + std::to_string(server->Port()) + "/", body);
  } catch (const vistrel::Exception&) {
  }
  if (body.GetSize() > kCap || body.GetSize() > static_cast<int64_t>(size)) std::abort();
  return 0;
}
