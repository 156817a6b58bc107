#pragma once
// Record files of another installation, read piece by piece over the remote-console
// protocol: the read-only stream of one remote file (TProtocolClientStream), the record
// stream on it (TRemoteFrameStream) and the player that lists and opens remote files
// (TViewerRemoteModule).
//
// Reads are served from a window of the file held in memory; a request (command 49)
// goes out only when a read leaves the window, and fetches up to 256 KB behind the read
// position and at least 512 KB ahead of it. Every request waits for the reply to
// itself: a reply that arrives after its request gave up is dropped, and a request that
// gets no reply in time is an error (never an empty read that looks like a short file).
//
// Threads: the player's thread reads (and waits, plainly); the window's thread opens
// and lists (and pumps its messages while it waits). Replies arrive on the client's
// "BPC" worker.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/Stream.h"
#include "core/records/CustomJpegStream.h"
#include "core/records/ViewerModule.h"

namespace vistrel {

class TRwcClient;
class TProtoStreamData;
class TProtocolClientStream;

// Receives the stream around a load from the server (it may be called on any thread).
using TRemoteLoadEvent = std::function<void(TProtocolClientStream& stream)>;

// What a server sends that a window shows is bounded first: a name of a record file to
// what a file system allows, an error text to one line.
constexpr size_t kRecordNameMaxBytes = 255;
constexpr size_t kServerTextMaxBytes = 240;
// The text on one line (control characters as blanks), cut on a character's boundary
// to kServerTextMaxBytes with "..." marking the cut.
std::string BoundServerText(const std::string& text);

// How long remote requests wait for their replies (the tests shorten them).
struct TRemoteRecordTimeouts {
  int OpenMs = 5000;     // command 385
  int ReadMs = 5000;     // command 49
  int ListMs = 3000;     // command 384
  int ConnectMs = 5000;  // the connection before the first request
};

// The window of a read at position p of count bytes in a file of size bytes:
// [start, end) with start = max(p - 256 KB, 0) and end = p + min(max(512 KB, count), size).
struct TRemoteReadWindow {
  int64_t Start = 0;
  int64_t End = 0;
};
TRemoteReadWindow RemoteReadWindow(int64_t position, int64_t count, int64_t size);

class TProtocolClientStream : public TStream {
 public:
  TProtocolClientStream(TRwcClient& client, TRemoteRecordTimeouts timeouts = {});
  ~TProtocolClientStream() override;

  // Opens the named record file of the server (command 385): "" on success, else the
  // server's error text. No reply in time raises an error.
  std::string Open(const std::string& fileName);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;

  void SetLoadCallbacks(TRemoteLoadEvent begin, TRemoteLoadEvent end);
  void SetTimeouts(TRemoteRecordTimeouts timeouts);

  // What the window holds, and how many requests (49) were sent (for the tests).
  int64_t WindowStart();
  int64_t WindowEnd();
  int RequestCount();

 private:
  // Makes the window cover [p, p + n) as far as the file and the server allow.
  void UpdateBuffer(int64_t p, int64_t n);
  // Sends the request and waits for the reply to it; false on a time-out.
  bool Request(int32_t command, std::unique_ptr<TProtoStreamData> request, int timeoutMs, TProtoStreamData& reply);

  struct TReplies;
  TRwcClient& client_;
  TRemoteRecordTimeouts timeouts_;
  std::recursive_mutex lock_;
  int64_t position_ = 0;
  int64_t size_ = 0;
  std::vector<uint8_t> window_;
  int64_t windowStart_ = 0;
  int64_t windowEnd_ = 0;
  int requests_ = 0;
  TRemoteLoadEvent onLoadBegin_, onLoadEnd_;
  // Shared with the reply handlers, which may run after the stream is gone.
  std::shared_ptr<TReplies> replies_;
};

// A record file read through a TProtocolClientStream instead of a file.
class TRemoteFrameStream : public TIndexedFileJpegMultiFrameStream {
 public:
  TRemoteFrameStream(TRwcClient& client, TRemoteLoadEvent loadBegin, TRemoteLoadEvent loadEnd,
                     TRemoteRecordTimeouts timeouts = {});
  ~TRemoteFrameStream() override;
  // The protocol stream of the open file (null before Open).
  TProtocolClientStream* ProtocolStream() const { return protocolStream_; }

 protected:
  std::unique_ptr<TStream> CreateStream(int mode) override;
  void CloseStream() override;

 private:
  TRwcClient& client_;
  TRemoteLoadEvent loadBegin_, loadEnd_;
  TRemoteRecordTimeouts timeouts_;
  TProtocolClientStream* protocolStream_ = nullptr;
};

// The player of a server's record files.
class TViewerRemoteModule : public TViewerModule {
 public:
  TViewerRemoteModule(TRwcClient& client, const std::string& password, TMessageCallback onMessage,
                      TRemoteLoadEvent loadBegin, TRemoteLoadEvent loadEnd, TRemoteRecordTimeouts timeouts = {});
  ~TViewerRemoteModule() override;

  std::unique_ptr<TIndexedFileJpegMultiFrameStream> OpenStream(const std::string& fileName,
                                                               const std::string& password) override;
  // The server's list (command 384); the folder is not sent, the server lists its own
  // record folder. Names that cannot be those of record files (empty, longer than
  // kRecordNameMaxBytes, holding "/" or NUL) are left out. No answer in time, and a
  // list that cannot be read, are errors; a server that answers nothing at all (it
  // stays silent to a wrong login) is said to have refused the login.
  bool ListRecordFiles(const std::string& folder, TRecordFileList& list, bool& cancelled) override;
  // Exporting is not offered for remote records.
  void CopyFile(const std::string& source, const std::string& target) override;

 private:
  // Waits for the client's connection; raises an error naming the server when none came.
  void WaitConnected();
  // Whether the server answers a request at all within the time: a read (command 49)
  // of nothing, which a server answers at once to a client that is logged in.
  bool ServerAnswers(int timeoutMs);

  struct TListReply;
  TRwcClient& client_;
  TRemoteLoadEvent loadBegin_, loadEnd_;
  TRemoteRecordTimeouts timeouts_;
  std::shared_ptr<TListReply> list_;
};

}  // namespace vistrel
