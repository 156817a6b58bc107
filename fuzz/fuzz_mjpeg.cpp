// Feeds arbitrary bytes to an IP camera as what the camera sends after the request
// (the first input byte chooses stream or single-picture mode; the rest is sent,
// then the connection closes) and reads pictures until the camera raises. Every
// input must end with a frame or one of the camera's errors, within the caps: the
// multipart and binary stream parsers and the single-picture split are all reached.
#include <cstdint>
#include <cstdlib>

#include "core/capture/IpCameraModels.h"
#include "fuzz/ReplyServer.h"

using vistrel::fuzzing::ReplyServer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ReplyServer* server = new ReplyServer();
  if (size == 0) return 0;
  server->SetReply(data + 1, size - 1);
  vistrel::TDLinkDCS900Camera camera;
  camera.SetConnection("127.0.0.1", "user", "pass", server->Port());
  camera.SetMode(data[0] & 1);
  camera.SetStallLimit(500);
  try {
    camera.Connect();
    for (int i = 0; i < 16; ++i) camera.ReloadImage();
  } catch (const vistrel::Exception&) {
  }
  vistrel::TMemoryStream frame;
  vistrel::TCameraFrameInfo info;
  if (camera.GetFrame(frame, info)) {
    // A frame is a picture the input held.
    if (frame.GetSize() > static_cast<int64_t>(size) || info.Width <= 0 || info.Height <= 0) std::abort();
  }
  camera.Close();
  return 0;
}
