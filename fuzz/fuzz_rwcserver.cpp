// Received bytes of one remote-console connection, in chunks whose sizes the input
// chooses, through the frame parser into the service's command handler, logged in
// with the configured login (the seeds carry it), against a fake core.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/base/DateUtils.h"
#include "core/media/Picture.h"
#include "core/media/ThumbnailData.h"
#include "core/server/RwcServer.h"

namespace {

using namespace vistrel;

// Plays both the host and its video operations, since Video() returns the object itself. Answers
// are fixed, so the same input meets the same core on every run; the void actions do nothing.
class FuzzCore : public IRwcServerHost, public IRwcVideoOps {
 public:
  FuzzCore() {
    dir_ = (std::filesystem::temp_directory_path() / "vistrel-fuzz-rwc").string();
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // the server is built over this folder.
    std::ofstream(dir_ + "/a.jfs", std::ios::binary) << "record file bytes";
  }
  IRwcVideoOps& Video() override { return *this; }
  bool IsTerminating() override { return false; }
  void LogMsg(const std::string&, TCameraLogAdvancedInfo) override {}
  void LogText(const std::string&, TCameraLogAdvancedInfo) override {}
  std::string GetStorageDir() override { return dir_; }
  TDateTime Now() override { return 45000.5; }
  // Completes the query inside the call: the callback gets a single step with Progress 100 before
  // this returns true, so the caller's completion code runs while its request is still being
  // handled.
  bool QueueLogQuery(const TEventCond&, TBaseCommunicationProtocol*, TRwcLogQueryCompletion completion) override {
    TRwcLogQueryStep step;
    step.Progress = 100;
    completion(step);
    return true;
  }
  void GetCameraList(TVdsPacketCameraList& list) override { list.Add("Gate", TCameraStatusBytes{}); }
  // Only uix 7 has a picture. Any other value returns false with the stream untouched, so input
  // can reach both the found and the not-found path.
  bool CameraFrameByUniix(int32_t uix, TStream& jpeg, TCameraFrameInfo&) override {
    if (uix != 7) return false;
    jpeg.WriteBuffer("\xFF\xD8\xFF\xD9", 4);
    return true;
  }
  bool CameraThumbByUniix(int32_t uix, TStream& thumbnail, TCameraFrameInfo&) override {
    if (uix != 7) return false;
    TPicture picture(16, 16);
    TGlobalMemoryStream data;
    WriteThumbnailData(picture, 8, 8, 0, data);
    thumbnail.CopyFrom(data, 0);
    return true;
  }
  void CameraAction(int32_t, int32_t) override {}
  std::vector<std::string> ListCaptureDevices() override { return {"Dev"}; }
  bool CheckConnection(const TVdsCheckConnectionPacket&, std::string& error) override {
    error = "no";
    return false;
  }
  void AddSourceFromDescription(const TVdsCheckConnectionPacket&) override {}
  void CameraInfoByUniix(int32_t, TCameraStatusBytes&) override {}
  void CameraUpdateByUniix(int32_t, const TCameraSettingsBytes&) override {}
  void GetThumbnails(TThumbList&) override {}

 private:
  std::string dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Core and server outlive a single input, so state one input leaves in them is there for the
  // next. The server refers to the core, which must therefore be constructed first.
  static FuzzCore core;
  static TRwcServer server(core);
  // The comma expression runs Setup once, on the first input, and yields true whatever Setup does
  // with its arguments.
  static bool setUp = (server.Setup(0, false, "admin", "secret"), true);
  (void)setUp;
  // A connected socket pair stands in for the peer, so replies are built and queued
  // as on a real connection (nothing is sent: the connection loop is not running).
  int pair[2];
  // Accept takes pair[0], while pair[1] stays with this function. Every return below must close
  // it, or descriptors pile up over many inputs until this call fails and aborts.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  auto connection = std::make_shared<TQvTCPServerConnection>(nullptr);
  connection->Accept(pair[0]);
  TRwcCommProtocol protocol(connection, 1024 * 1024);
  // The lambda needs no capture because server has static storage.
  protocol.SetOnPacket([](TBaseCommunicationProtocol& p, const TPacketHeader& h, TMemoryStream& payload) {
    server.OnRwcPacket(p, h, payload);
  });
  if (size == 0) {
    connection->Disconnect();
    ::close(pair[1]);
    return 0;
  }
  // With 10 bytes and a first byte of 4, the chunks start at 1, 5 and 9 and hold 4, 4 and 1 bytes.
  // A first byte of 0 sends the remaining 9 at once, and also keeps the step from being zero,
  // which would loop forever.
  const size_t chunk = data[0] == 0 ? size : data[0];
  for (size_t pos = 1; pos < size; pos += chunk) {
    const size_t n = pos + chunk > size ? size - pos : chunk;
    protocol.AddReceivedData(data + pos, static_cast<int64_t>(n));
    protocol.TakeReplies();
  }
  connection->Disconnect();
  ::close(pair[1]);
  return 0;
}
