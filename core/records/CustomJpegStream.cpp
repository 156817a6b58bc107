#include "core/records/CustomJpegStream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/base/Checksum.h"
#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/base/StreamEncoding.h"
#include "core/media/Jpeg.h"
#include "core/media/MotionDetector.h"
#include "core/platform/Cp1250.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"
#include "core/platform/Stream.h"
#include "core/records/StoredPassword.h"
#include "core/records/WriteFailureRun.h"

namespace vistrel {

namespace {

[[noreturn]] void Fail(const char* message) { throw Exception(message); }

// The fields after the extension length: previous and next offset, frame number,
// camera-key length.
constexpr int kExtensionFixed = 8 + 8 + 4 + 4;
// The smallest camera of a list: two offsets, a name length and an index count.
constexpr int kCameraMinSize = 8 + 8 + 4 + 4;
constexpr int kIndexEntrySize = 4 + 8;
// Where the next offset of a frame lies: frame header, extension length, previous offset.
constexpr int kNextLinkOffset = kJpegFrameHeaderSize + 4 + 8;
// And the previous offset, right after the extension length.
constexpr int kPrevLinkOffset = kJpegFrameHeaderSize + 4;

template <class T>
T GetLE(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void PutLE(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

[[noreturn]] void FailInUse(const std::string& fileName) {
  throw Exception("Cannot open file \"" + fileName +
                  "\". The process cannot access the file because it is being used by another process");
}

bool ParseKey(const std::string& text, int32_t& key) {
  if (text.empty() || text.size() > 9) return false;
  int32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  key = v;
  return true;
}

void ReadMaskStream(TStream* mask, std::string& out) {
  out.clear();
  if (!mask) return;
  const int64_t size = mask->GetSize();
  if (size <= 0) return;
  out.resize(static_cast<size_t>(size));
  mask->SetPosition(0);
  ReadBuf(*mask, out.data(), size);
}

}  // namespace

// ---- TCustomJpegStream --------------------------------------------------------------

TCustomJpegStream::TCustomJpegStream() = default;

TCustomJpegStream::~TCustomJpegStream() {
  try {
    Close();
  } catch (...) {
  }
}

void TCustomJpegStream::Open(const std::string& fileName, int mode, TProgressCallback progress,
                             const std::string& password) {
  // Refused before anything is touched: the file could not be opened with it again.
  if (mode == jsmCreate) CheckStorablePassword(password);
  Close();
  fileName_ = fileName;
  password_ = password;
  framesWritten_ = 0;
  headersRead_ = 0;
  position_ = 0;
  frameOffset_ = -1;
  if (mode == jsmCreate) {
    mode_ = jsmCreate;
    hasPassword_ = !password.empty();
    stream_ = CreateStream(jsmCreate);
    try {
      WriteHeader();
      dataStart_ = stream_->GetPosition();
      writeEnd_ = dataStart_;
      position_ = dataStart_;
    } catch (...) {
      // The system's reason (a full disk) goes with the error.
      const auto* f = dynamic_cast<const TFileStream*>(stream_.get());
      const int code = f ? f->LastError() : 0;
      CloseStream();
      RemoveFile(fileName_);
      if (code != 0) throw EStreamIOError(code);
      throw;
    }
    return;
  }
  if (mode == jsmRepair) {
    mode_ = jsmRepair;
    stream_ = CreateStream(jsmRepair);
    try {
      ReadHeader();
      ReadPasswordBlock(nullptr);
      if (cameraListOffset_ == 0 || cameraListOffset_ >= FileSize()) {
        inRepair_ = true;
        Repair(progress);
        inRepair_ = false;
      }
    } catch (...) {
      inRepair_ = false;
      CloseStream();
      throw;
    }
    CloseStream();
  }
  mode_ = mode == jsmRepair ? jsmRepair : jsmRead;
  stream_ = CreateStream(jsmRead);
  try {
    ReadHeader();
    ReadPasswordBlock(&password);
    ReadCameraListFromFile();
    position_ = dataStart_;
  } catch (...) {
    CloseStream();
    throw;
  }
}

void TCustomJpegStream::Close() {
  if (!stream_) return;
  if (mode_ == jsmCreate) {
    const bool empty = framesWritten_ == 0;
    try {
      if (!empty) Complete();
    } catch (...) {
      CloseStream();
      throw;
    }
    // A file that received no frame is not kept; it goes while we still hold it.
    if (empty && !fileName_.empty()) RemoveFile(fileName_);
  }
  CloseStream();
}

void TCustomJpegStream::CloseStream() { stream_.reset(); }

int64_t TCustomJpegStream::FileSize() { return stream_->GetSize(); }

double TCustomJpegStream::FrameDateTime() const { return MSecsToDateTime(frameTime_); }

std::string TCustomJpegStream::FrameJpeg() const {
  return std::string(reinterpret_cast<const char*>(buffer_.Memory()), static_cast<size_t>(buffer_.Size()));
}

void TCustomJpegStream::DecodeFrame(TPicture& picture) const {
  DecodeJpeg(buffer_.Memory(), static_cast<size_t>(buffer_.Size()), picture);
}

int TCustomJpegStream::GetVersion() { return 1; }

void TCustomJpegStream::ReadHeader() {
  uint8_t h[kJpegStreamHeaderSizeV1];
  stream_->SetPosition(0);
  ReadBuf(*stream_, h, sizeof h);
  if (GetLE<uint32_t>(h) != kJpegStreamMagic || GetLE<uint16_t>(h + 4) != GetVersion()) Fail("Invalid stream header");
  hasPassword_ = false;
  cameraListOffset_ = 0;
}

void TCustomJpegStream::WriteHeader() {
  uint8_t h[kJpegStreamHeaderSizeV1] = {};
  PutLE<uint32_t>(h, kJpegStreamMagic);
  PutLE<uint16_t>(h + 4, static_cast<uint16_t>(GetVersion()));
  stream_->SetPosition(0);
  WriteBuf(*stream_, h, sizeof h);
}

void TCustomJpegStream::ReadPasswordBlock(const std::string* password) {
  if (hasPassword_) {
    const int32_t n = ReadInt32(*stream_);
    if (n > 0) {
      if (n > stream_->Remaining()) Fail("Stream I/O error");
      std::string scrambled(static_cast<size_t>(n), '\0');
      ReadBuf(*stream_, scrambled.data(), n);
      if (password && UnscrambleString(scrambled) != *password) Fail("Stream login error");
    }
  }
  dataStart_ = stream_->GetPosition();
}

void TCustomJpegStream::WriteHeaderAt0(int64_t cameraListOffset) {
  // The header's camera-list offset is the only field that changes when a file is
  // completed; everything else stays as written.
  uint8_t h[kJpegStreamHeaderSize];
  stream_->SetPosition(0);
  ReadBuf(*stream_, h, sizeof h);
  PutLE<int64_t>(h + 6, cameraListOffset);
  stream_->SetPosition(0);
  WriteBuf(*stream_, h, sizeof h);
}

void TCustomJpegStream::WriteFrameHeader(TStream& out, int64_t timeMs, uint16_t checksum, int32_t length) {
  uint8_t h[kJpegFrameHeaderSize] = {};
  PutLE<uint32_t>(h, kJpegFrameMagic);
  PutLE<int64_t>(h + 4, timeMs);
  PutLE<uint16_t>(h + 12, checksum);
  PutLE<int32_t>(h + 14, length);
  WriteBuf(out, h, sizeof h);
}

void TCustomJpegStream::ReadFrameHeader() {
  uint8_t h[kJpegFrameHeaderSize];
  ReadBuf(*in_, h, sizeof h);
  if (GetLE<uint32_t>(h) != kJpegFrameMagic) Fail("Invalid frame");
  frameTime_ = GetLE<int64_t>(h + 4);
  frameChecksum_ = GetLE<uint16_t>(h + 12);
  frameLength_ = GetLE<int32_t>(h + 14);
}

void TCustomJpegStream::WriteFrameExtension(TStream&) {}

void TCustomJpegStream::ReadFrameExtension() {
  extensionLength_ = 0;
  framePrev_ = -1;
  frameNext_ = -1;
  frameNumber_ = 0;
  frameKey_ = -1;
  frameKeyText_.clear();
}

int64_t TCustomJpegStream::GetDataEnd() { return cameraListOffset_ > 0 ? cameraListOffset_ : FileSize(); }

bool TCustomJpegStream::AcceptFrame() { return true; }

void TCustomJpegStream::Complete() {}

void TCustomJpegStream::ReadAt(int64_t offset, void* buffer, int64_t count) {
  if (ReadUpTo(offset, buffer, count) != count) Fail("Stream I/O error");
}

int64_t TCustomJpegStream::ReadUpTo(int64_t offset, void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (auto* f = dynamic_cast<TFileStream*>(stream_.get())) {
    try {
      return f->File().ReadAt(buffer, count, offset);
    } catch (const EOSError&) {
      Fail("Stream I/O error");
    }
  }
  stream_->SetPosition(offset);
  return stream_->Read(buffer, count);
}

int64_t TCustomJpegStream::InPosition() { return inBase_ + in_->GetPosition(); }

void TCustomJpegStream::NeedHead(int64_t count) {
  // The head was read with a guess at its size; a longer extension is read whole.
  const int64_t at = in_->GetPosition();
  if (at + count <= static_cast<int64_t>(headBytes_)) return;
  const size_t need = static_cast<size_t>(at + count);
  head_.resize(need);
  ReadAt(inBase_, head_.data(), static_cast<int64_t>(need));
  headBytes_ = need;
  headView_ = TReadOnlyMemoryStream(head_.data(), static_cast<int64_t>(need));
  headView_.SetPosition(at);
}

void TCustomJpegStream::ReadFrameHead(int64_t offset) {
  const int64_t dataEnd = GetDataEnd();
  if (offset < dataStart_ || offset > dataEnd - kJpegFrameHeaderSize) Fail("Stream consistency error");
  ++headersRead_;
  // One read for the header and a usual extension; the rest is parsed in memory.
  constexpr int64_t kHeadGuess = kJpegFrameHeaderSize + 4 + 24 + 4 + 16;
  if (head_.size() < static_cast<size_t>(kHeadGuess)) head_.resize(kHeadGuess);
  const int64_t n = ReadUpTo(offset, head_.data(), std::min<int64_t>(kHeadGuess, dataEnd - offset));
  if (n < kJpegFrameHeaderSize) Fail("Stream I/O error");
  headBytes_ = static_cast<size_t>(n);
  headView_ = TReadOnlyMemoryStream(head_.data(), n);
  inBase_ = offset;
  in_ = &headView_;
  try {
    ReadFrameHeader();
    ReadFrameExtension();
  } catch (...) {
    in_ = stream_.get();
    inBase_ = 0;
    throw;
  }
  const int64_t body = InPosition();
  in_ = stream_.get();
  inBase_ = 0;
  // A length that does not fit in the frame data is a damaged frame; refuse it
  // before anything is allocated for it.
  if (frameLength_ < 0 || frameLength_ > dataEnd - body) Fail("Invalid frame");
  frameOffset_ = offset;
  frameBody_ = body;
  frameEnd_ = body + frameLength_;
}

void TCustomJpegStream::ReadFrameBody() {
  buffer_.SetSize(frameLength_);
  ReadAt(frameBody_, buffer_.Memory(), frameLength_);
  if (CalcChecksum(buffer_.Memory(), static_cast<size_t>(frameLength_)) != frameChecksum_) Fail("Invalid frame");
}

void TCustomJpegStream::CallFrameCallback() {
  if (onFrame_ && !inRepair_) onFrame_(*this);
}

void TCustomJpegStream::ReadFrom(int64_t position) {
  position_ = position;
  const int64_t end = GetDataEnd();
  while (position_ < end) {
    ReadFrameHead(position_);
    ReadFrameBody();
    if (AcceptFrame()) {
      CallFrameCallback();
      return;
    }
    position_ = frameEnd_;
  }
  position_ = end;
}

void TCustomJpegStream::First() { ReadFrom(dataStart_); }

void TCustomJpegStream::Next() {
  if (Eof()) return;
  ReadFrom(frameOffset_ == position_ ? frameEnd_ : position_);
}

void TCustomJpegStream::Seek(int) { First(); }

bool TCustomJpegStream::Eof() { return !stream_ || position_ >= GetDataEnd(); }

namespace {
// The bytes of a stream held in memory, so that a frame is written straight from
// the caller's buffer; null for other streams.
const uint8_t* MemoryOf(TStream& s) {
  if (auto* m = dynamic_cast<TReadOnlyMemoryStream*>(&s)) return m->Memory();
  if (auto* m = dynamic_cast<TMemoryStream*>(&s)) return m->Memory();
  if (auto* m = dynamic_cast<TGlobalMemoryStream*>(&s)) return m->Memory();
  return nullptr;
}
}  // namespace

void TCustomJpegStream::AppendFrame(TStream& jpeg, int64_t timeMs) {
  if (!stream_ || mode_ != jsmCreate) Fail("Stream I/O error");
  const int64_t length = jpeg.GetSize();
  if (length < 0 || length > INT32_MAX) Fail("Stream I/O error");
  const uint8_t* picture = MemoryOf(jpeg);
  if (!picture && length > 0) {
    // A stream of another kind is read once into the work buffer.
    pictureCopy_.SetSize(length);
    jpeg.SetPosition(0);
    ReadBuf(jpeg, pictureCopy_.Memory(), length);
    picture = pictureCopy_.Memory();
  }
  outBuffer_.Reset();
  WriteFrameHeader(outBuffer_, timeMs, 0, static_cast<int32_t>(length));
  WriteFrameExtension(outBuffer_);
  PutLE<uint16_t>(outBuffer_.Memory() + 12, CalcChecksum(picture, static_cast<size_t>(length)));
  appendedSize_ = outBuffer_.Size() + length;
  // One write per frame: header, extension and picture land together, the picture
  // straight from the caller's bytes.
  if (auto* f = dynamic_cast<TFileStream*>(stream_.get())) {
    const TFileSlice slices[2] = {{outBuffer_.Memory(), static_cast<size_t>(outBuffer_.Size())},
                                  {picture, static_cast<size_t>(length)}};
    try {
      f->File().WriteAt(slices, 2, writeEnd_);
    } catch (const EOSError& e) {
      throw EStreamIOError(e.Code());
    }
    return;
  }
  stream_->SetPosition(writeEnd_);
  WriteBuf(*stream_, outBuffer_.Memory(), outBuffer_.Size());
  WriteBuf(*stream_, picture, length);
}

void TCustomJpegStream::FrameWritten() {
  if (!flushEachFrame_) {
    unflushed_ = true;
    return;
  }
  ++flushes_;
  FlushFrames();
}

void TCustomJpegStream::Flush() {
  if (!unflushed_ || !stream_) return;
  ++flushes_;
  FlushFrames();
  unflushed_ = false;
}

void TCustomJpegStream::WriteFrame(TStream& jpeg, int64_t timeMs) {
  AppendFrame(jpeg, timeMs);
  FrameWritten();
  writeEnd_ += appendedSize_;
  ++framesWritten_;
}

// ---- TFileJpegStream -----------------------------------------------------------------

TFileJpegStream::~TFileJpegStream() {
  try {
    Close();
  } catch (...) {
  }
}

std::unique_ptr<TStream> TFileJpegStream::CreateStream(int mode) {
  if (fileName_.empty()) {
    auto m = std::make_unique<TMemoryStream>();
    if (mode != jsmCreate) m->Bytes() = memoryImage_;
    return m;
  }
  if (mode == jsmCreate) {
    // The file is replaced only once we hold it: creating with truncation first would
    // cut a file that another writer still holds.
    // A file that carries a scrambled password is for its owner only.
    TFile::Open(fileName_, kFileWrite | kFileCreate, password_.empty() ? 0644 : 0600,
                "Cannot create file \"" + fileName_ + "\"");
    auto f = std::make_unique<TFileStream>(fileName_, fmOpenReadWrite);
    if (!f->File().TryLock(TFileLockKind::Exclusive)) FailInUse(fileName_);
    f->SetSize(0);
    return f;
  }
  if (mode == jsmRepair) {
    auto f = std::make_unique<TFileStream>(fileName_, fmOpenReadWrite);
    if (!f->File().TryLock(TFileLockKind::Exclusive)) FailInUse(fileName_);
    return f;
  }
  auto f = std::make_unique<TFileStream>(fileName_, fmOpenRead);
  // Readers keep repairs away. A file that a writer still holds is read without the
  // lock: its header then tells that it is not complete.
  f->File().TryLock(TFileLockKind::Shared);
  return f;
}

void TFileJpegStream::FlushFrames() {
  if (auto* f = dynamic_cast<TFileStream*>(stream_.get())) f->FlushData();
}

void TFileJpegStream::CloseStream() {
  if (fileName_.empty() && stream_ && mode_ != jsmRead) {
    if (auto* m = dynamic_cast<TMemoryStream*>(stream_.get())) memoryImage_ = m->Bytes();
  }
  stream_.reset();
}

void TFileJpegStream::WriteFrame(TStream& jpeg, int64_t timeMs) { TCustomJpegStream::WriteFrame(jpeg, timeMs); }

// ---- TFileJpegMultiFrameStream -------------------------------------------------------

TFileJpegMultiFrameStream::~TFileJpegMultiFrameStream() {
  try {
    Close();
  } catch (...) {
  }
}

void TFileJpegMultiFrameStream::ReadHeader() {
  uint8_t h[kJpegStreamHeaderSize];
  stream_->SetPosition(0);
  ReadBuf(*stream_, h, sizeof h);
  if (GetLE<uint32_t>(h) != kJpegStreamMagic || GetLE<uint16_t>(h + 4) != GetVersion()) Fail("Invalid stream header");
  cameraListOffset_ = GetLE<int64_t>(h + 6);
  hasPassword_ = h[14] == 1;
}

void TFileJpegMultiFrameStream::WriteHeader() {
  uint8_t h[kJpegStreamHeaderSize] = {};
  PutLE<uint32_t>(h, kJpegStreamMagic);
  PutLE<uint16_t>(h + 4, static_cast<uint16_t>(GetVersion()));
  PutLE<int64_t>(h + 6, 0);
  h[14] = hasPassword_ ? 1 : 0;
  stream_->SetPosition(0);
  WriteBuf(*stream_, h, sizeof h);
  if (hasPassword_) WriteRawStr(*stream_, ScrambleString(password_));
  names_.clear();
  cameras_.clear();
  selected_ = -1;
  hasMask_ = false;
}

void TFileJpegMultiFrameStream::WriteFrameExtension(TStream& out) {
  const std::string key = std::to_string(pendingKey_);
  WriteInt32(out, static_cast<int32_t>(4 + key.size()));
  WriteRawStr(out, key);
}

void TFileJpegMultiFrameStream::ReadFrameExtension() {
  TCustomJpegStream::ReadFrameExtension();
  const int32_t e = ReadInt32(*in_);
  if (e == 0) return;
  if (e < 4 || e > GetDataEnd() - InPosition()) Fail("Invalid frame");
  NeedHead(e);
  std::string ext(static_cast<size_t>(e), '\0');
  ReadBuf(*in_, ext.data(), e);
  const int32_t n = GetLE<int32_t>(reinterpret_cast<const uint8_t*>(ext.data()));
  if (n < 0 || n > e - 4) Fail("Invalid frame");
  extensionLength_ = e;
  frameKeyText_ = ext.substr(4, static_cast<size_t>(n));
  if (!ParseKey(frameKeyText_, frameKey_)) frameKey_ = -1;
}

bool TFileJpegMultiFrameStream::AcceptFrame() { return selected_ >= 0 && frameKey_ == selected_; }

void TFileJpegMultiFrameStream::SelectCamera(int index) {
  selected_ = index >= 0 && index < CameraCount() ? index : -1;
  hasMask_ = selected_ >= 0 && !cameras_[static_cast<size_t>(selected_)].Mask.empty();
}

std::string TFileJpegMultiFrameStream::MaskSettings() const {
  if (!hasMask_) return {};
  return cameras_[static_cast<size_t>(selected_)].Mask.substr(1);
}

void TFileJpegMultiFrameStream::LoadMotionMask(TMotionDetector& detector) const {
  if (hasMask_) {
    const std::string settings = MaskSettings();
    TReadOnlyMemoryStream s(settings.data(), static_cast<int64_t>(settings.size()));
    detector.LoadFromStream(s);
  } else {
    detector.SetDefaults();
  }
  detector.Enable();
}

void TFileJpegMultiFrameStream::GetCameraNames(std::vector<std::string>& names) {
  names.clear();
  for (const auto& c : cameras_) names.push_back(c.Name);
}

int TFileJpegMultiFrameStream::CameraKeyFor(const std::string& cameraName) {
  size_t key = 0;
  while (key < names_.size() && names_[key] != cameraName) ++key;
  if (key == names_.size()) names_.push_back(cameraName);
  while (cameras_.size() <= key) cameras_.emplace_back();
  if (cameras_[key].Name.empty()) cameras_[key].Name = cameraName;
  return static_cast<int>(key);
}

void TFileJpegMultiFrameStream::WriteCameraFrame(TStream& jpeg, const std::string& cameraName, TStream* mask,
                                                 int64_t timeMs) {
  const int key = CameraKeyFor(cameraName);
  ReadMaskStream(mask, cameras_[static_cast<size_t>(key)].Mask);
  pendingKey_ = key;
  WriteFrame(jpeg, timeMs);
  ++cameras_[static_cast<size_t>(key)].FrameCount;
}

void TFileJpegMultiFrameStream::Complete() {
  const int64_t listOffset = writeEnd_;
  stream_->SetPosition(listOffset);
  WriteCameraList();
  // Bytes of a write that failed earlier may lie beyond the list; they go.
  stream_->SetSize(stream_->GetPosition());
  FlushFrames();
  WriteHeaderAt0(listOffset);
  FlushFrames();
  cameraListOffset_ = listOffset;
}

void TFileJpegMultiFrameStream::WriteCameraList() {
  std::string text;
  for (const auto& n : names_) text += Utf8ToCp1250(n) + "\r\n";
  WriteBuf(*stream_, text.data(), static_cast<int64_t>(text.size()));
}

void TFileJpegMultiFrameStream::ReadCameraList() {
  if (cameraListOffset_ < dataStart_) Fail("Stream consistency error");
  const int64_t size = FileSize();
  if (cameraListOffset_ > size) Fail("Stream consistency error");
  std::string text(static_cast<size_t>(size - cameraListOffset_), '\0');
  stream_->SetPosition(cameraListOffset_);
  ReadBuf(*stream_, text.data(), static_cast<int64_t>(text.size()));
  names_.clear();
  cameras_.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    names_.push_back(Cp1250ToUtf8(line));
    TCameraListItem item;
    item.Name = names_.back();
    cameras_.push_back(std::move(item));
    start = end + 1;
  }
  SelectCamera(selected_);
  stream_->SetPosition(dataStart_);
}

// ---- TIndexedFileJpegMultiFrameStream -------------------------------------------------

TIndexedFileJpegMultiFrameStream::~TIndexedFileJpegMultiFrameStream() {
  try {
    Close();
  } catch (...) {
  }
}

void TIndexedFileJpegMultiFrameStream::WriteFrameExtension(TStream& out) {
  const std::string key = std::to_string(pendingKey_);
  WriteInt32(out, static_cast<int32_t>(kExtensionFixed + key.size()));
  WriteInt64(out, pendingPrev_);
  WriteInt64(out, pendingNext_);
  WriteInt32(out, pendingNumber_);
  WriteRawStr(out, key);
}

void TIndexedFileJpegMultiFrameStream::ReadFrameExtension() {
  // Its extension has a layout of its own: only the common reset is shared.
  TCustomJpegStream::ReadFrameExtension();  // NOLINT(bugprone-parent-virtual-call)
  const int32_t e = ReadInt32(*in_);
  if (e == 0) return;
  if (e < kExtensionFixed || e > GetDataEnd() - InPosition()) Fail("Invalid frame");
  NeedHead(e);
  uint8_t fixed[kExtensionFixed];
  ReadBuf(*in_, fixed, sizeof fixed);
  const int32_t n = GetLE<int32_t>(fixed + 20);
  if (n < 0 || n > e - kExtensionFixed) Fail("Invalid frame");
  extensionLength_ = e;
  framePrev_ = GetLE<int64_t>(fixed);
  frameNext_ = GetLE<int64_t>(fixed + 8);
  frameNumber_ = GetLE<int32_t>(fixed + 16);
  // Frame numbers count from 0; one past the 32-bit range could not be counted on.
  if (frameNumber_ < 0 || frameNumber_ == INT32_MAX) Fail("Invalid frame");
  frameKeyText_.resize(static_cast<size_t>(n));
  ReadBuf(*in_, frameKeyText_.data(), n);
  if (!ParseKey(frameKeyText_, frameKey_)) frameKey_ = -1;
  // Bytes of the extension after the key belong to later versions; skip them.
  if (e > kExtensionFixed + n) in_->Seek(e - kExtensionFixed - n, SeekOrigin::Current);
}

void TIndexedFileJpegMultiFrameStream::WriteNextLink(int64_t frameOffset, int64_t next) {
  stream_->SetPosition(frameOffset + kNextLinkOffset);
  WriteInt64(*stream_, next);
}

void TIndexedFileJpegMultiFrameStream::WriteCameraFrame(TStream& jpeg, const std::string& cameraName, TStream* mask,
                                                        int64_t timeMs) {
  const int key = CameraKeyFor(cameraName);
  TCameraListItem& entry = cameras_[static_cast<size_t>(key)];
  ReadMaskStream(mask, entry.Mask);
  const int64_t p = writeEnd_;
  pendingKey_ = key;
  pendingPrev_ = entry.LastFrame;
  pendingNext_ = -1;
  pendingNumber_ = entry.FrameCount;
  AppendFrame(jpeg, timeMs);
  // The predecessor learns its successor only after the frame is whole in the file,
  // so a crash never leaves a link to a frame that is not there.
  try {
    if (pendingPrev_ > 0) WriteNextLink(pendingPrev_, p);
    FrameWritten();
  } catch (...) {
    // The frame is not committed: the next frame, perhaps another camera's, takes
    // its place, and the predecessor must not point there.
    if (pendingPrev_ > 0) {
      try {
        WriteNextLink(pendingPrev_, -1);
      } catch (...) {
      }
    }
    throw;
  }
  // Committed only now: after a failure the next frame goes to the same place.
  if (entry.FirstFrame < 0) entry.FirstFrame = p;
  entry.LastFrame = p;
  if (pendingNumber_ > 0 && pendingNumber_ % kCameraIndexStep == 0) entry.Index.push_back({pendingNumber_, p});
  writeEnd_ += appendedSize_;
  ++framesWritten_;
  ++entry.FrameCount;
}

void TIndexedFileJpegMultiFrameStream::WriteCameraList() {
  TMemoryStream payload;
  WriteInt32(payload, static_cast<int32_t>(cameras_.size()));
  for (const auto& c : cameras_) {
    WriteInt64(payload, c.FirstFrame);
    WriteInt64(payload, c.LastFrame);
    WriteStr(payload, c.Name);
    WriteInt32(payload, static_cast<int32_t>(c.Index.size()));
    for (const auto& i : c.Index) {
      WriteInt32(payload, i.FrameNumber);
      WriteInt64(payload, i.Offset);
    }
    WriteRawStr(payload, c.Mask);
  }
  const auto& bytes = payload.Bytes();
  WriteInt32B(*stream_, kCameraListMagic);
  WriteInt32B(*stream_, CalcChecksum(bytes.data(), bytes.size()));
  WriteInt32(*stream_, static_cast<int32_t>(bytes.size()));
  WriteBuf(*stream_, bytes.data(), static_cast<int64_t>(bytes.size()));
}

void TIndexedFileJpegMultiFrameStream::ReadCameraList() {
  listLoadedAt_ = -1;
  // A file that is still being written (or was left open by a crash) has no list yet.
  if (cameraListOffset_ < dataStart_) Fail("Stream consistency error");
  stream_->SetPosition(cameraListOffset_);
  const uint32_t magic = ReadInt32B(*stream_);
  if (magic != kCameraListMagic && magic != kCameraListMagicOld) Fail("Invalid camera list header");
  const uint32_t checksum = ReadInt32B(*stream_);
  const int32_t length = ReadInt32(*stream_);
  if (length < 4 || length > stream_->Remaining()) Fail("Stream I/O error");
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  ReadBuf(*stream_, bytes.data(), length);
  if (CalcChecksum(bytes.data(), bytes.size()) != checksum) Fail("Camera list checksum error");

  // Everything the list says is checked against the file before it is used: counts
  // against the bytes left, offsets against the frame data.
  const int64_t lastFramePos = cameraListOffset_ - kJpegFrameHeaderSize;
  auto checkOffset = [&](int64_t off, bool allowNone) {
    if (off == -1 && allowNone) return;
    if (off < dataStart_ || off > lastFramePos) Fail("Stream consistency error");
  };
  TReadOnlyMemoryStream s(bytes.data(), length);
  const int32_t count = ReadInt32(s);
  if (count < 0 || count > s.Remaining() / kCameraMinSize) Fail("Stream I/O error");
  std::vector<std::string> names;
  std::vector<TCameraListItem> cameras;
  names.reserve(static_cast<size_t>(count));
  cameras.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TCameraListItem c;
    c.FirstFrame = ReadInt64(s);
    c.LastFrame = ReadInt64(s);
    checkOffset(c.FirstFrame, true);
    checkOffset(c.LastFrame, true);
    c.Name = ReadStr(s);
    if (c.Name.empty()) c.Name = "[Unknown]";
    const int32_t n = ReadInt32(s);
    if (n < 0 || n > s.Remaining() / kIndexEntrySize) Fail("Stream I/O error");
    c.Index.resize(static_cast<size_t>(n));
    for (auto& e : c.Index) {
      e.FrameNumber = ReadInt32(s);
      e.Offset = ReadInt64(s);
      checkOffset(e.Offset, false);
    }
    c.IndexSorted =
        std::is_sorted(c.Index.begin(), c.Index.end(),
                       [](const TIndexListItem& a, const TIndexListItem& b) { return a.FrameNumber < b.FrameNumber; });
    if (magic == kCameraListMagic) c.Mask = ReadRawStr(s);
    names.push_back(c.Name);
    cameras.push_back(std::move(c));
  }
  names_ = std::move(names);
  cameras_ = std::move(cameras);
  SelectCamera(selected_);
  stream_->SetPosition(dataStart_);
}

void TIndexedFileJpegMultiFrameStream::SelectCamera(int index) { TFileJpegMultiFrameStream::SelectCamera(index); }

void TIndexedFileJpegMultiFrameStream::Reload() {
  if (!stream_) Fail("Stream I/O error");
  // The header says where the list lies; a list already read from there is the one
  // on the disk (a completed file is not rewritten while readers hold it: a repair
  // needs the write lock), so navigation does not parse it again (its cost grows
  // with the file).
  const int64_t loaded = listLoadedAt_;
  if (loaded >= 0) {
    uint8_t h[kJpegStreamHeaderSize];
    ReadAt(0, h, sizeof h);
    if (GetLE<uint32_t>(h) == kJpegStreamMagic && GetLE<uint16_t>(h + 4) == GetVersion() &&
        GetLE<int64_t>(h + 6) == loaded && (h[14] == 1) == hasPassword_)
      return;
  }
  ReadHeader();
  listLoadedAt_ = -1;
  ReadPasswordBlock(nullptr);
  ReadCameraList();
  listLoadedAt_ = cameraListOffset_;
}

void TIndexedFileJpegMultiFrameStream::LearnEnds() {
  // The ends of a camera change only with its list.
  if (listLoadedAt_ >= 0 && endsListAt_ == listLoadedAt_ && endsCamera_ == selected_) return;
  endsListAt_ = -1;
  firstTime_ = lastTime_ = 0;
  firstNumber_ = lastNumber_ = 0;
  if (selected_ < 0) return;
  const auto& c = cameras_[static_cast<size_t>(selected_)];
  if (c.LastFrame >= 0) {
    ReadFrameHead(c.LastFrame);
    lastTime_ = frameTime_;
    lastNumber_ = frameNumber_;
  }
  if (c.FirstFrame >= 0) {
    ReadFrameHead(c.FirstFrame);
    firstTime_ = frameTime_;
    firstNumber_ = frameNumber_;
  }
  endsListAt_ = listLoadedAt_;
  endsCamera_ = selected_;
}

void TIndexedFileJpegMultiFrameStream::First() {
  Reload();
  LearnEnds();
  const int64_t first = GetFirstFrameOffset();
  if (first < 0) {
    position_ = GetDataEnd();
    return;
  }
  ReadFrameHead(first);
  ReadFrameBody();
  position_ = first;
  CallFrameCallback();
}

void TIndexedFileJpegMultiFrameStream::Next() {
  if (Eof()) return;
  if (frameOffset_ != position_) {
    ReadFrameHead(position_);
  }
  if (frameNext_ < 0) {
    position_ = GetDataEnd();
    return;
  }
  // Links lead forwards only, so walking a chain always ends.
  if (frameNext_ <= position_) Fail("Stream consistency error");
  const int64_t next = frameNext_;
  ReadFrameHead(next);
  ReadFrameBody();
  position_ = next;
  CallFrameCallback();
}

void TIndexedFileJpegMultiFrameStream::Seek(int) { First(); }

bool TIndexedFileJpegMultiFrameStream::Eof() {
  if (!stream_ || selected_ < 0) return true;
  const auto& c = cameras_[static_cast<size_t>(selected_)];
  return position_ >= GetDataEnd() || c.LastFrame < 0 || position_ > c.LastFrame;
}

bool TIndexedFileJpegMultiFrameStream::Bof() {
  if (selected_ < 0) return true;
  return position_ <= cameras_[static_cast<size_t>(selected_)].FirstFrame;
}

void TIndexedFileJpegMultiFrameStream::ReadFrameData(int64_t& prevOffset, int64_t& nextOffset, TStream* jpeg) {
  ReadFrameHead(position_);
  if (jpeg) {
    ReadFrameBody();
    WriteBuf(*jpeg, buffer_.Memory(), buffer_.Size());
  }
  prevOffset = framePrev_;
  nextOffset = frameNext_;
}

void TIndexedFileJpegMultiFrameStream::ReadFrameData(int64_t& prevOffset, int64_t& nextOffset, std::string& jpeg) {
  ReadFrameHead(position_);
  ReadFrameBody();
  jpeg.assign(reinterpret_cast<const char*>(buffer_.Memory()), static_cast<size_t>(buffer_.Size()));
  prevOffset = framePrev_;
  nextOffset = frameNext_;
}

bool TIndexedFileJpegMultiFrameStream::ReadFirstFrame(int64_t& prevOffset, int64_t& nextOffset, TStream* jpeg) {
  Reload();
  LearnEnds();
  prevOffset = nextOffset = -1;
  const int64_t first = GetFirstFrameOffset();
  if (first < 0) return false;
  position_ = first;
  ReadFrameData(prevOffset, nextOffset, jpeg);
  return true;
}

bool TIndexedFileJpegMultiFrameStream::ReadLastFrame(int64_t& prevOffset, int64_t& nextOffset, TStream* jpeg) {
  Reload();
  LearnEnds();
  prevOffset = nextOffset = -1;
  if (selected_ < 0 || cameras_[static_cast<size_t>(selected_)].LastFrame < 0) return false;
  position_ = cameras_[static_cast<size_t>(selected_)].LastFrame;
  ReadFrameData(prevOffset, nextOffset, jpeg);
  return true;
}

int64_t TIndexedFileJpegMultiFrameStream::GetFirstFrameOffset() const {
  return selected_ >= 0 ? cameras_[static_cast<size_t>(selected_)].FirstFrame : -1;
}

int64_t TIndexedFileJpegMultiFrameStream::FindIndexOffset(int32_t frameNumber) const {
  if (selected_ < 0) return -1;
  const auto& index = cameras_[static_cast<size_t>(selected_)].Index;
  if (cameras_[static_cast<size_t>(selected_)].IndexSorted) {
    // By halves: the first entry of the largest number at or below the one asked for.
    auto byNumber = [](const TIndexListItem& a, const TIndexListItem& b) { return a.FrameNumber < b.FrameNumber; };
    auto it = std::upper_bound(index.begin(), index.end(), TIndexListItem{frameNumber, -1}, byNumber);
    if (it == index.begin()) return -1;
    const int32_t best = std::prev(it)->FrameNumber;
    if (best < 0) return -1;
    return std::lower_bound(index.begin(), it, TIndexListItem{best, -1}, byNumber)->Offset;
  }
  // A list written by something else may hold its index in any order.
  int64_t offset = -1;
  int32_t best = -1;
  for (const auto& e : index) {
    if (e.FrameNumber <= frameNumber && e.FrameNumber > best) {
      best = e.FrameNumber;
      offset = e.Offset;
    }
  }
  return offset;
}

bool TIndexedFileJpegMultiFrameStream::LocateFrame(int32_t frameNumber) {
  int64_t off = FindIndexOffset(frameNumber);
  if (off < 0) off = GetFirstFrameOffset();
  if (off < 0) return false;
  ReadFrameHead(off);
  while (frameNumber_ < frameNumber) {
    if (frameNext_ < 0) {
      position_ = GetDataEnd();
      return false;
    }
    if (frameNext_ <= off) Fail("Stream consistency error");
    off = frameNext_;
    ReadFrameHead(off);
  }
  ReadFrameBody();
  position_ = off;
  return true;
}

bool TIndexedFileJpegMultiFrameStream::ReadWholeFrame(int64_t offset) {
  try {
    ReadFrameHead(offset);
    if (extensionLength_ == 0) return false;
    ReadFrameBody();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

int64_t TIndexedFileJpegMultiFrameStream::FindFrameAfter(int64_t damaged, int64_t size) {
  // The damaged frame's own length is the first guess: only its picture may be hit.
  try {
    ReadFrameHead(damaged);
    const int64_t end = frameEnd_;
    if (end < size && ReadWholeFrame(end)) return end;
  } catch (const Exception&) {
  }
  // Otherwise the next frame magic from which a whole frame reads.
  const uint8_t magic[4] = {static_cast<uint8_t>(kJpegFrameMagic), static_cast<uint8_t>(kJpegFrameMagic >> 8),
                            static_cast<uint8_t>(kJpegFrameMagic >> 16), static_cast<uint8_t>(kJpegFrameMagic >> 24)};
  constexpr int64_t kChunk = 1 << 20;
  std::vector<uint8_t> chunk;
  int64_t at = damaged + 1;
  while (at <= size - kJpegFrameHeaderSize) {
    const int64_t n = std::min<int64_t>(kChunk + 3, size - at);
    chunk.resize(static_cast<size_t>(n));
    stream_->SetPosition(at);
    ReadBuf(*stream_, chunk.data(), n);
    for (int64_t i = 0; i + 4 <= n; ++i) {
      if (chunk[static_cast<size_t>(i)] != magic[0] || std::memcmp(chunk.data() + i, magic, 4) != 0) continue;
      if (ReadWholeFrame(at + i)) return at + i;
    }
    at += std::max<int64_t>(n - 3, 1);
  }
  return -1;
}

void TIndexedFileJpegMultiFrameStream::Repair(TProgressCallback& progress) {
  const int64_t size = FileSize();
  // While scanning, the frame data reaches to the end of the file.
  cameraListOffset_ = size;
  names_.clear();
  cameras_.clear();
  selected_ = -1;
  hasMask_ = false;
  std::vector<int64_t> storedNext;  // the next link each camera's last frame carries in the file
  // Links to rewrite (where, value), written only once the whole scan has succeeded,
  // so that a failed repair leaves the file as it was.
  std::vector<std::pair<int64_t, int64_t>> links;
  int64_t pos = dataStart_;
  int frames = 0;
  int64_t sinceRest = 0;  // bytes read since the last pause
  try {
    while (pos < size) {
      if (!ReadWholeFrame(pos)) {
        // A frame that cannot be read. When readable frames follow it, it is left out
        // of every chain and they are kept; when nothing readable follows it is the
        // frame torn by a crash (or the start of an older list): the list goes there.
        const int64_t next = FindFrameAfter(pos, size);
        if (next < 0) break;
        pos = next;
        if (!ReadWholeFrame(pos)) Fail("Invalid frame");
      }
      ++frames;
      if (progress) progress(*this, std::to_string(frames));
      size_t i = 0;
      while (i < cameras_.size() && cameras_[i].Name != frameKeyText_) ++i;
      const int64_t expectedPrev = i < cameras_.size() ? cameras_[i].LastFrame : -1;
      // A frame whose predecessor was left out points back at it: it points at the
      // last frame kept instead.
      if (framePrev_ != expectedPrev) links.emplace_back(pos + kPrevLinkOffset, expectedPrev);
      if (i < cameras_.size()) {
        auto& c = cameras_[i];
        // Relink the predecessor: a crash between writing a frame and linking it, or
        // a frame left out, would otherwise leave the frame out of its camera's chain.
        if (storedNext[i] != pos) links.emplace_back(c.LastFrame + kNextLinkOffset, pos);
        c.LastFrame = pos;
        c.FrameCount = frameNumber_ + 1;
        storedNext[i] = frameNext_;
      } else {
        TCameraListItem c;
        c.Name = frameKeyText_;
        c.FirstFrame = c.LastFrame = pos;
        c.FrameCount = frameNumber_;
        names_.push_back(c.Name);
        cameras_.push_back(std::move(c));
        storedNext.push_back(frameNext_);
        i = cameras_.size() - 1;
      }
      if (frameNumber_ > 0 && frameNumber_ % kCameraIndexStep == 0) cameras_[i].Index.push_back({frameNumber_, pos});
      sinceRest += frameEnd_ - pos;
      pos = frameEnd_;
      if (pos < size && repairPauseMs_ > 0 && sinceRest >= repairPauseBytes_) {
        sinceRest = 0;
        if (repairSleep_) {
          repairSleep_(repairPauseMs_);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(repairPauseMs_));
        }
      }
    }
    for (auto& c : cameras_)
      c.IndexSorted = std::is_sorted(
          c.Index.begin(), c.Index.end(),
          [](const TIndexListItem& a, const TIndexListItem& b) { return a.FrameNumber < b.FrameNumber; });
    // Each chain ends at the last frame found.
    for (size_t i = 0; i < cameras_.size(); ++i) {
      if (storedNext[i] != -1) links.emplace_back(cameras_[i].LastFrame + kNextLinkOffset, -1);
    }
    for (const auto& [at, value] : links) {
      stream_->SetPosition(at);
      WriteInt64(*stream_, value);
    }
    stream_->SetPosition(pos);
    WriteCameraList();
    stream_->SetSize(stream_->GetPosition());
    FlushFrames();
    WriteHeaderAt0(pos);
    FlushFrames();
  } catch (...) {
    names_.clear();
    cameras_.clear();
    throw;
  }
  cameraListOffset_ = pos;
}

}  // namespace vistrel
