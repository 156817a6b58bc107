/*
 * Reads records held on a server as if they were local seekable streams, and lists the names found
 * there. The viewer module connects, fetches the list and opens a frame stream, whose CreateStream
 * makes a protocol stream and opens the record through it. Read copies out of one cached window,
 * and UpdateBuffer asks the server for another window when the wanted range is not inside it.
 * Replies come in through handlers that share a small locked object with the waiting caller,
 * matched by serial number. Open has to precede Read, because it sets the size and position.
 */
#include "core/server/RemoteRecords.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "core/base/MessageWait.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "core/server/RwcClient.h"
#include "core/server/RwcServer.h"

namespace vistrel {

namespace {

constexpr int64_t kWindowBehind = 0x40000;  // 256 KB
constexpr int64_t kWindowAhead = 0x80000;   // 512 KB

// The packet carries offsets and lengths as 32-bit numbers.
void CheckPacketRange(int64_t offset, int64_t length) {
  // Must run before UpdateBuffer casts to int32_t: an offset of 2147483648 would otherwise go out
  // as a negative number.
  if (offset > INT32_MAX || length > INT32_MAX || offset + length > INT64_C(0xFFFFFFFF)) {
    throw Exception(
        "TProtocolClientStream.updateBuffer: the record is too large to be read from the server "
        "(offset " +
        std::to_string(offset) + ")");
  }
}

// Filter for names received from the server: ListRecordFiles drops those that fail and keeps the
// rest. The limit counts bytes, so a name with accented UTF-8 letters reaches it with fewer
// characters.
bool IsRecordName(const std::string& name) {
  return !name.empty() && name.size() <= kRecordNameMaxBytes && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string BoundServerText(const std::string& text) {
  const bool cut = text.size() > kServerTextMaxBytes;
  // Three bytes are set aside for the dots, so a cut text still ends within the limit. If the cut
  // falls on the second byte of a two-byte character, the loop below steps back and drops the
  // whole character.
  size_t end = cut ? kServerTextMaxBytes - 3 : text.size();
  // Back to the start of a UTF-8 character.
  while (cut && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string line = text.substr(0, end);
  // Line breaks and tabs become spaces, which keeps the text on one line. The cast matters where
  // char is signed: UTF-8 bytes from 0x80 up would be negative and be blanked as well.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return cut ? line + "..." : line;
}

// For position 1000000, count 4096 and size 10000000 the window is 737856 to 1524288. The size
// limits the length ahead, not the end itself: position 900, count 100 and size 1000 give 0 to
// 1900. UpdateBuffer therefore takes the real end from the bytes received.
TRemoteReadWindow RemoteReadWindow(int64_t position, int64_t count, int64_t size) {
  TRemoteReadWindow w;
  w.Start = std::max<int64_t>(position - kWindowBehind, 0);
  w.End = position + std::min(std::max(kWindowAhead, count), size);
  return w;
}

// ---- replies ------------------------------------------------------------------------------

// The reply of the one request in flight. Each request has its serial; a handler
// delivers only when its serial is still the one awaited, so a late reply to a request
// that gave up never passes for the reply to the next one.
struct TProtocolClientStream::TReplies {
  std::mutex lock;
  // Zero means that no request is waiting; serials start at 1, so no reply can match it.
  uint64_t awaited = 0;
  bool arrived = false;
  std::vector<uint8_t> bytes;
};

// The reply object is shared because a handler can outlive the stream: it holds its own reference
// and finds its serial no longer awaited.
TProtocolClientStream::TProtocolClientStream(TRwcClient& client, TRemoteRecordTimeouts timeouts)
    : client_(client), timeouts_(timeouts), replies_(std::make_shared<TReplies>()) {}

TProtocolClientStream::~TProtocolClientStream() {
  std::lock_guard<std::mutex> g(replies_->lock);
  replies_->awaited = 0;  // nothing is awaited any more
}

// Returns false on timeout and leaves the reply untouched. Only one request may be in flight per
// stream, since a second would replace the awaited serial and the first would then time out.
bool TProtocolClientStream::Request(int32_t command, std::unique_ptr<TProtoStreamData> request, int timeoutMs,
                                    TProtoStreamData& reply) {
  static std::atomic<uint64_t> serials{0};
  const uint64_t serial = ++serials;
  std::shared_ptr<TReplies> replies = replies_;
  {
    std::lock_guard<std::mutex> g(replies->lock);
    replies->awaited = serial;
    replies->arrived = false;
    replies->bytes.clear();
  }
  client_.SendPacketWithAnswer(command, std::move(request), [replies, serial](tAnswList&, tAnswItem& item) {
    {
      std::lock_guard<std::mutex> g(replies->lock);
      if (replies->awaited != serial || replies->arrived) return;  // late: its request gave up
      // A reply without data still counts as arrived, with no bytes.
      if (TMemoryStream* data = item.GetData()) replies->bytes = data->Bytes();
      replies->arrived = true;
    }
    // Sent after the lock is released, so the woken waiter can check the flag without blocking on
    // this handler.
    MessageLoop::WakeWaiters();
  });
  auto arrived = [&] {
    std::lock_guard<std::mutex> g(replies->lock);
    return replies->arrived;
  };
  const bool came = WaitPumping(arrived, timeoutMs) == TWaitEnd::Done;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> g(replies->lock);
    // Cleared after a timeout too, so that an answer arriving later is discarded.
    replies->awaited = 0;
    bytes.swap(replies->bytes);
  }
  if (!came) return false;
  TMemoryStream stream(std::move(bytes));
  // Parsed on the caller's side and outside the lock, so a parsing exception reaches the caller
  // and not the client's handler.
  reply.ReadFromStream(stream);
  return true;
}

// Fails in two ways: silence throws, while an error reported by the server is returned as text. An
// empty result means success.
std::string TProtocolClientStream::Open(const std::string& fileName) {
  auto request = std::make_unique<TProtoStreamData>();
  request->FileName = fileName;
  TProtoStreamData reply;
  if (!Request(SCMD_JPGS_OPENFILE, std::move(request), timeouts_.OpenMs, reply)) {
    throw Exception("The server did not answer the opening of \"" + fileName + "\" within " +
                    std::to_string(timeouts_.OpenMs) + " ms");
  }
  std::lock_guard<std::recursive_mutex> g(lock_);
  position_ = reply.Position;
  // A negative size would give Seek an inverted clamp range; with 0, Read ends at once.
  size_ = std::max<int64_t>(reply.FileSize, 0);
  // Bytes of a previously opened record must go, or Read would serve them for the same offsets.
  window_.clear();
  windowStart_ = windowEnd_ = 0;
  return BoundServerText(reply.ErrorText);
}

// Returns at once when the whole range is cached. With a window of 737856 to 1524288, 4096 bytes
// at 1520000 fit, but at 1521000 they would end at 1525096, so a new window is fetched from
// 1258856. The new window may still be shorter than asked, which Read has to check.
void TProtocolClientStream::UpdateBuffer(int64_t p, int64_t n) {
  TRemoteLoadEvent begin, end;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (windowStart_ <= p && p + n <= windowEnd_) return;
    begin = onLoadBegin_;
    end = onLoadEnd_;
  }
  if (begin) begin(*this);
  // The destructor pairs each completed begin call with an end call, also when a throw below
  // leaves the method. The end callback must not throw, since an exception escaping a destructor
  // terminates the program.
  struct EndCall {
    TRemoteLoadEvent& end;
    TProtocolClientStream& self;
    ~EndCall() {
      if (end) end(self);
    }
  } endCall{end, *this};
  int64_t size;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    size = size_;
  }
  const TRemoteReadWindow w = RemoteReadWindow(p, n, size);
  CheckPacketRange(w.Start, w.End - w.Start);
  auto request = std::make_unique<TProtoStreamData>();
  request->Offset = static_cast<int32_t>(w.Start);
  request->Length = static_cast<int32_t>(w.End - w.Start);
  TProtoStreamData reply;
  int timeoutMs;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Counts requests about to be sent, including those that later fail; reads served from the
    // window are not counted.
    ++requests_;
    timeoutMs = timeouts_.ReadMs;
  }
  if (!Request(SCMD_PROTOSTMREAD, std::move(request), timeoutMs, reply)) {
    throw Exception("TProtocolClientStream.updateBuffer: the server did not answer within " +
                    std::to_string(timeoutMs) + " ms");
  }
  if (!reply.ErrorText.empty())
    throw Exception("TProtocolClientStream.updateBuffer: " + BoundServerText(reply.ErrorText));
  if (reply.Offset != static_cast<int32_t>(w.Start)) {
    throw Exception("TProtocolClientStream.updateBuffer: the server answered another read");
  }
  // The window changes only after all checks have passed, so a failed read leaves the previous one
  // usable. This guard is destroyed before endCall, so it is already released when the end
  // callback runs.
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The window is what was received, whatever the reply claims besides.
  window_ = std::move(reply.Data.Bytes());
  windowStart_ = w.Start;
  windowEnd_ = w.Start + static_cast<int64_t>(window_.size());
}

// Returns fewer bytes than asked at the end of the record: 10 bytes wanted at 995 of 1000 give 5.
// The loop goes round again when the server sent a shorter window than requested. If UpdateBuffer
// throws, the position stays after the part already copied.
int64_t TProtocolClientStream::Read(void* buffer, int64_t count) {
  int64_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (done < count) {
    int64_t p;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      p = position_;
      if (p >= size_) break;
    }
    const int64_t want = std::min(count - done, std::max<int64_t>(size_ - p, 0));
    UpdateBuffer(p, want);
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Without this exit an empty answer would make the loop repeat the same request endlessly.
    if (p < windowStart_ || p >= windowEnd_) break;  // the server had nothing there
    const int64_t n = std::min(want, windowEnd_ - p);
    std::memcpy(out + done, window_.data() + (p - windowStart_), static_cast<size_t>(n));
    position_ = p + n;
    done += n;
  }
  return done;
}

// Reports zero bytes written, whereas SetSize throws.
int64_t TProtocolClientStream::Write(const void*, int64_t) { return 0; }

// Targets outside the record are clamped: with size 1000, 200 forward from 900 gives 1000. The
// window is kept, so moving within it costs no request.
int64_t TProtocolClientStream::Seek(int64_t offset, SeekOrigin origin) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  int64_t p = offset;
  if (origin == SeekOrigin::Current) p = position_ + offset;
  if (origin == SeekOrigin::End) p = size_ + offset;
  position_ = std::clamp<int64_t>(p, 0, size_);
  return position_;
}

int64_t TProtocolClientStream::GetSize() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return size_;
}

void TProtocolClientStream::SetSize(int64_t) { throw Exception("The remote record is read-only"); }

// Takes effect with the next fetch; one already running uses the copies it took.
void TProtocolClientStream::SetLoadCallbacks(TRemoteLoadEvent begin, TRemoteLoadEvent end) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  onLoadBegin_ = std::move(begin);
  onLoadEnd_ = std::move(end);
}

void TProtocolClientStream::SetTimeouts(TRemoteRecordTimeouts timeouts) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  timeouts_ = timeouts;
}

int64_t TProtocolClientStream::WindowStart() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return windowStart_;
}

int64_t TProtocolClientStream::WindowEnd() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return windowEnd_;
}

int TProtocolClientStream::RequestCount() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return requests_;
}

// ---- TRemoteFrameStream -------------------------------------------------------------------

TRemoteFrameStream::TRemoteFrameStream(TRwcClient& client, TRemoteLoadEvent loadBegin, TRemoteLoadEvent loadEnd,
                                       TRemoteRecordTimeouts timeouts)
    : client_(client), loadBegin_(std::move(loadBegin)), loadEnd_(std::move(loadEnd)), timeouts_(timeouts) {}

// An exception leaving a destructor would end the program, so failures of Close are dropped.
TRemoteFrameStream::~TRemoteFrameStream() {
  try {
    Close();
  } catch (...) {
  }
}

std::unique_ptr<TStream> TRemoteFrameStream::CreateStream(int mode) {
  if (mode != jsmRead) throw Exception("A remote record can only be read");
  auto stream = std::make_unique<TProtocolClientStream>(client_, timeouts_);
  stream->SetLoadCallbacks(loadBegin_, loadEnd_);
  const std::string error = stream->Open(fileName_);
  if (!error.empty()) throw Exception(error);
  // A plain observer pointer; ownership passes to the caller. It is set only after a successful
  // open, so a throw never leaves it pointing at a destroyed stream.
  protocolStream_ = stream.get();
  return stream;
}

void TRemoteFrameStream::CloseStream() {
  // Cleared first, so it cannot dangle once the base class lets go of the stream.
  protocolStream_ = nullptr;
  TFileJpegStream::CloseStream();
}

// ---- TViewerRemoteModule ------------------------------------------------------------------

struct TViewerRemoteModule::TListReply {
  std::mutex lock;
  uint64_t awaited = 0;
  bool received = false;
  // Set together with received, which lets the caller tell a damaged list from an empty one.
  bool unreadable = false;
  std::vector<std::string> names;
};

TViewerRemoteModule::TViewerRemoteModule(TRwcClient& client, const std::string& password, TMessageCallback onMessage,
                                         TRemoteLoadEvent loadBegin, TRemoteLoadEvent loadEnd,
                                         TRemoteRecordTimeouts timeouts)
    : TViewerModule("", password, std::move(onMessage)),
      client_(client),
      loadBegin_(std::move(loadBegin)),
      loadEnd_(std::move(loadEnd)),
      timeouts_(timeouts),
      list_(std::make_shared<TListReply>()) {}

// Done here while this class's members still exist; they are gone by the time the base destructor
// runs.
TViewerRemoteModule::~TViewerRemoteModule() { DetachPlayer(); }

void TViewerRemoteModule::WaitConnected() {
  if (client_.IsConnected()) return;
  client_.Connect();
  WaitPumping([&] { return client_.IsConnected(); }, timeouts_.ConnectMs, {.sliceMs = 20});
  // Asks the client again instead of relying on the wait's result, so a connection made at the
  // last moment still counts.
  if (!client_.IsConnected()) {
    throw Exception("No connection to the server " + client_.GetHost() + ":" + std::to_string(client_.GetPort()));
  }
}

std::unique_ptr<TIndexedFileJpegMultiFrameStream> TViewerRemoteModule::OpenStream(const std::string& fileName,
                                                                                  const std::string& password) {
  WaitConnected();
  auto stream = std::make_unique<TRemoteFrameStream>(client_, loadBegin_, loadEnd_, timeouts_);
  stream->Open(fileName, jsmRead, {}, password);
  return stream;
}

// The folder argument is ignored and cancelled stays false. Silence and a damaged list throw;
// false means that the server answered but no usable name remained.
bool TViewerRemoteModule::ListRecordFiles(const std::string&, TRecordFileList& list, bool& cancelled) {
  list.clear();
  cancelled = false;
  WaitConnected();
  static std::atomic<uint64_t> serials{0};
  const uint64_t serial = ++serials;
  std::shared_ptr<TListReply> reply = list_;
  {
    std::lock_guard<std::mutex> g(reply->lock);
    reply->awaited = serial;
    reply->received = false;
    reply->unreadable = false;
    reply->names.clear();
  }
  client_.SendPacketWithAnswer(SCMD_JPGS_LIST, nullptr, [reply, serial](tAnswList&, tAnswItem& item) {
    TVrmJpgsFileList names;
    bool unreadable = false;
    try {
      if (TMemoryStream* data = item.GetData()) {
        data->SetPosition(0);
        names.ReadFromStream(*data);
      }
    } catch (const std::exception&) {
      unreadable = true;
      // Names read before the failure are dropped, so a partial list is never delivered.
      names.Names.clear();
    }
    std::erase_if(names.Names, [](const std::string& name) { return !IsRecordName(name); });
    {
      std::lock_guard<std::mutex> g(reply->lock);
      if (reply->awaited != serial || reply->received) return;
      reply->names = std::move(names.Names);
      reply->unreadable = unreadable;
      reply->received = true;
    }
    MessageLoop::WakeWaiters();
  });
  auto received = [&] {
    std::lock_guard<std::mutex> g(reply->lock);
    return reply->received;
  };
  const bool came = WaitPumping(received, timeouts_.ListMs) == TWaitEnd::Done;
  std::vector<std::string> names;
  bool unreadable;
  {
    std::lock_guard<std::mutex> g(reply->lock);
    reply->awaited = 0;
    names.swap(reply->names);
    unreadable = reply->unreadable;
  }
  const std::string server = "The server " + BoundServerText(client_.GetHost());
  // Tested before the timeout, because a damaged list can arrive between the end of the wait and
  // the lock above.
  if (unreadable) throw Exception(server + " sent a list of records that cannot be read");
  if (!came) {
    // A server keeps silent to a request with a wrong login; one that is logged in
    // answers the smallest request at once.
    if (!ServerAnswers(timeouts_.ListMs))
      throw Exception(server + " refused the login (wrong user or password) or does not answer");
    throw Exception(server + " did not send its list of records within " + std::to_string(timeouts_.ListMs) + " ms");
  }
  for (auto& name : names) list.push_back({std::move(name), 0});
  return !list.empty();
}

// Any reply counts, even one carrying an error. The flag belongs to this call and is shared with
// the handler, so a late answer needs no serial. After a silent list request this adds a second
// wait: with 5000 ms each, the caller is held for up to about 10 seconds.
bool TViewerRemoteModule::ServerAnswers(int timeoutMs) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  client_.SendPacketWithAnswer(SCMD_PROTOSTMREAD, std::make_unique<TProtoStreamData>(),
                               [answered](tAnswList&, tAnswItem&) {
                                 *answered = true;
                                 MessageLoop::WakeWaiters();
                               });
  return WaitPumping([&] { return answered->load(); }, timeoutMs) == TWaitEnd::Done;
}

void TViewerRemoteModule::CopyFile(const std::string&, const std::string&) {
  throw Exception("Records of a server cannot be exported");
}

}  // namespace vistrel
