/*
 * Turns typed packets into bytes and back. Each packet class writes its base class's part first,
 * then its own fields, and its reader takes them back in the same order, so the two methods of a
 * class must change together; the counts passed to WriteZeros and SkipZeros have to match as well.
 * The type number is not part of a packet's own bytes: whoever stores a packet writes the number
 * in front, and CreateVrmPacket turns it back into an object for ReadTypedVrmPacket,
 * CloneVrmPacket and the envelope TRwcPacket. TRlyTransportPacket can in turn carry such an
 * envelope. Counts and sizes taken from a stream are compared with the bytes remaining before
 * memory is reserved for them.
 */
#include "core/records/VrmPacket.h"

#include <algorithm>
#include <cmath>

#include "core/base/DateUtils.h"
#include "core/base/GatheredStream.h"
#include "core/base/Scrambler.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/base/StringTools.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

// The parts of the packet base, the result, the camera list, the camera, frame and
// frame-request parts, the log entry packet, the envelope and the relay packets
// report a failure with the packet's stream error text; the other parts keep the
// plain "Stream I/O error".
template <class F>
void PacketIo(F&& body) {
  StreamIo("VrmPacket - ", body);
}

// A flag takes a whole 32-bit integer. Reading accepts any positive value as true, so 2 reads as
// true while 0 and -1 read as false.
void WriteFlag(TStream& s, bool value) { WriteInt32(s, value ? 1 : 0); }
bool ReadFlag(TStream& s) { return ReadInt32(s) > 0; }

// Times travel as a 64-bit count of milliseconds, so anything finer than a millisecond is lost on
// the way.
void WriteTime(TStream& s, TDateTime value) { WriteInt64(s, DateTimeToMSecs(value)); }
TDateTime ReadTime(TStream& s) { return MSecsToDateTime(ReadInt64(s)); }

// A count read from a stream that announces at least `itemBytes` bytes per item.
bool CountFits(TStream& s, int64_t count, int64_t itemBytes) {
  // Dividing the remaining bytes, instead of multiplying the count, keeps a huge count from
  // overflowing. With 100 bytes left and 8 per item the limit is 12, so 13 is refused, and so is a
  // negative count.
  return count >= 0 && count <= s.Remaining() / itemBytes;
}

// The whole part of a TDateTime counts days and the fraction is the time of day. The absolute
// value keeps the fraction positive for dates before day zero: -1.25 gives 0.25, which is 06:00,
// just as 1.25 does.
double TimeOfDay(TDateTime value) {
  const double fraction = std::fabs(value - std::trunc(value));
  return fraction;
}

}  // namespace

// The value is clamped while still 64 bits wide and narrowed afterwards. Narrowed first,
// 4294967296 would become 0 and end at the minimum instead of the maximum.
int32_t ClampPictureQuality(int64_t quality) {
  return static_cast<int32_t>(std::clamp<int64_t>(quality, kMinPictureQuality, kMaxPictureQuality));
}

// ---- TEventCond -------------------------------------------------------------------------

void TEventCond::Assign(const TEventCond& other) {
  // Assigning an object to itself returns at once, so the lists are never copied onto themselves.
  if (&other == this) return;
  days_.Assign(other.days_);
  kinds_.Assign(other.kinds_);
  omitPictures_ = other.omitPictures_;
  timeFrom_ = other.timeFrom_;
  timeTo_ = other.timeTo_;
  useTimeOfDay_ = other.useTimeOfDay_;
  folderSelector_ = other.folderSelector_;
}

// Adds the day to those already chosen, and keeps only the time of day of both moments. An end
// earlier than the start is raised to the start: 22:00 to 06:00 becomes the single moment 22:00,
// not a range across midnight.
void TEventCond::SetTimeRange(int32_t day, TDateTime from, TDateTime to) {
  AddDay(day);
  timeFrom_ = TimeOfDay(from);
  timeTo_ = TimeOfDay(to);
  if (timeTo_ < timeFrom_) timeTo_ = timeFrom_;
  useTimeOfDay_ = true;
}

// Sets bit n for kind n, so kinds 1 and 3 give 2 + 8 = 10. Kinds outside 0 to 15 have no bit in
// the 16-bit mask and are left out; the range check also keeps the shift count valid.
uint16_t TEventCond::GetKindMask() const {
  uint16_t mask = 0;
  for (int32_t kind : kinds_.Items()) {
    if (kind >= 0 && kind < 16) mask = static_cast<uint16_t>(mask | (1u << kind));
  }
  return mask;
}

// Both lists are written as a count followed by the items. folderSelector_ is not part of the
// stream format, although Assign copies it, so a condition that is read back keeps whatever
// selector its object had before.
void TEventCond::WriteToStream(TStream& s) const {
  WriteInt32(s, days_.GetCount());
  for (int32_t day : days_.Items()) WriteInt32(s, day);
  WriteInt32(s, kinds_.GetCount());
  for (int32_t kind : kinds_.Items()) WriteInt32(s, kind);
  WriteFlag(s, omitPictures_);
  WriteDouble(s, timeFrom_);
  WriteDouble(s, timeTo_);
  WriteFlag(s, useTimeOfDay_);
  WriteZeros(s, 3);
}

void TEventCond::ReadFromStream(TStream& s) {
  days_.Clear();
  kinds_.Clear();
  const int32_t dayCount = ReadInt32(s);
  // Each day takes 4 bytes, so a count that the rest of the stream cannot hold is refused before
  // the loop starts. The lists were already cleared, so a failed read leaves the condition partly
  // filled rather than as it was.
  if (!CountFits(s, dayCount, 4)) throw Exception("Stream I/O error");
  for (int32_t i = 0; i < dayCount; ++i) days_.Add(ReadInt32(s));
  const int32_t kindCount = ReadInt32(s);
  if (!CountFits(s, kindCount, 4)) throw Exception("Stream I/O error");
  for (int32_t i = 0; i < kindCount; ++i) kinds_.Add(ReadInt32(s));
  omitPictures_ = ReadFlag(s);
  timeFrom_ = ReadDouble(s);
  timeTo_ = ReadDouble(s);
  useTimeOfDay_ = ReadFlag(s);
  SkipZeros(s, 3);
}

// ---- TThumbList ---------------------------------------------------------------------------

bool TThumbList::AddThumbnail(int32_t uix, TStream& thumbnail, const TCameraFrameInfo& info) {
  const int64_t size = thumbnail.GetSize();
  // An empty picture is not an error: it is refused with false and the list stays unchanged.
  if (size <= 0) return false;
  const int64_t offset = images_.GetSize();
  // Offsets and sizes are kept and written as 32-bit integers, so all pictures together must stay
  // within INT32_MAX bytes. The check precedes the first write, so a refused picture leaves the
  // list as it was.
  if (size > INT32_MAX || offset > INT32_MAX - size) throw Exception("Invalid TH list data");
  images_.SetPosition(offset);
  thumbnail.SetPosition(0);
  images_.CopyFrom(thumbnail, size);
  // The info records lie back to back in the order of the pictures, because GetByCamera finds
  // record i by multiplying i by the record size. Each one must therefore go to the very end.
  infos_.SetPosition(infos_.GetSize());
  info.SaveToStream(infos_);
  offsets_.Add(static_cast<int32_t>(offset));
  uixes_.Add(uix);
  sizes_.Add(static_cast<int32_t>(size));
  ++count_;
  return true;
}

// Searches from the front and takes the first entry with this uix, so a later thumbnail added for
// the same camera is not reached. The image is returned rewound to its start. When nothing
// matches, the image is empty and the info cleared, whatever they held before.
bool TThumbList::GetByCamera(int32_t uix, TStream& image, TCameraFrameInfo& info) const {
  image.SetSize(0);
  image.SetPosition(0);
  info.Clear();
  for (int i = 0; i < count_; ++i) {
    if (uixes_[i] != uix) continue;
    image.WriteBuffer(images_.Memory() + offsets_[i], sizes_[i]);
    image.SetPosition(0);
    info = TCameraFrameInfo::Read(infos_.Memory() + static_cast<size_t>(i) * TCameraFrameInfo::kSize);
    return true;
  }
  return false;
}

void TThumbList::Clear() {
  images_.Reset();
  infos_.Clear();
  offsets_.Clear();
  uixes_.Clear();
  sizes_.Clear();
  count_ = 0;
}

// The layout goes by column: after the header come all offsets, then all uixes, then all sizes,
// then the picture bytes in one block, and last the info records. The offsets count from the start
// of the picture block, not from the start of the stream.
void TThumbList::WriteToStream(TStream& s) const {
  WriteInt32B(s, kThumbListMagic);
  WriteInt32(s, static_cast<int32_t>(images_.Size()));
  WriteInt32(s, count_);
  WriteZeros(s, 4);
  for (int32_t v : offsets_.Items()) WriteInt32(s, v);
  for (int32_t v : uixes_.Items()) WriteInt32(s, v);
  for (int32_t v : sizes_.Items()) WriteInt32(s, v);
  if (images_.Size() > 0) WriteBuf(s, images_.Memory(), images_.Size());
  if (count_ > 0) WriteBuf(s, infos_.Memory(), static_cast<int64_t>(infos_.Bytes().size()));
}

void TThumbList::ReadFromStream(TStream& s) {
  Clear();
  if (ReadInt32B(s) != kThumbListMagic) throw Exception("Invalid TH list data");
  const int32_t dataSize = ReadInt32(s);
  const int32_t count = ReadInt32(s);
  SkipZeros(s, 4);
  // Every announced byte must be present before anything is allocated for it.
  const int64_t needed = 12LL * std::max(count, 0) + std::max(dataSize, 0) +
                         static_cast<int64_t>(TCameraFrameInfo::kSize) * std::max(count, 0);
  // The 12 bytes per thumbnail are its offset, uix and size, 4 bytes each. With 2 thumbnails and
  // 1000 picture bytes, 24 + 1000 plus two info records must remain. The sum is taken in 64 bits,
  // with negative values counted as 0 so that they cannot lower it; they are then refused here by
  // themselves.
  if (dataSize < 0 || count < 0 || needed > s.Remaining()) throw Exception("Invalid TH list data");
  for (int32_t i = 0; i < count; ++i) offsets_.Add(ReadInt32(s));
  for (int32_t i = 0; i < count; ++i) uixes_.Add(ReadInt32(s));
  for (int32_t i = 0; i < count; ++i) sizes_.Add(ReadInt32(s));
  // GetByCamera uses these offsets and sizes without a further check, so each picture must lie
  // inside the block. In a block of 100 bytes, offset 80 with size 30 ends at 110 and is refused.
  // The sum is 64-bit and cannot wrap.
  for (int32_t i = 0; i < count; ++i) {
    const int64_t offset = offsets_[i];
    const int64_t size = sizes_[i];
    if (offset < 0 || size < 0 || offset + size > dataSize) {
      Clear();
      throw Exception("Invalid TH list data");
    }
  }
  if (dataSize > 0) {
    images_.SetSize(dataSize);
    images_.SetPosition(0);
    ReadBuf(s, images_.Memory(), dataSize);
  }
  if (count > 0) {
    infos_.SetSize(static_cast<int64_t>(count) * TCameraFrameInfo::kSize);
    ReadBuf(s, infos_.Memory(), infos_.GetSize());
  }
  // Set last, so that a read that fails halfway leaves a count of 0 and GetByCamera finds nothing.
  count_ = count;
}

// ---- TVrmPacket ---------------------------------------------------------------------------

TVrmPacket::TVrmPacket() : created_(Now()) {}

// The header text is all the base part carries. The creation time is not written here;
// TVdsCameraPacket adds it to its own part.
void TVrmPacket::WriteToStream(TStream& s) const {
  PacketIo([&] { WriteRawStr(s, headerText_); });
}

void TVrmPacket::ReadFromStream(TStream& s) {
  PacketIo([&] { headerText_ = ReadRawStr(s); });
}

// These numbers belong to the stream format, so an existing one must keep its class, and each must
// agree with what that class returns from GetPacketType, or clones and envelopes would be rebuilt
// as the wrong class. A number without a case, such as 0 or 16, gives null. The envelope and the
// relay packets are not created here.
std::unique_ptr<TVrmPacket> CreateVrmPacket(int32_t type) {
  switch (type) {
    case 1:
      return std::make_unique<TVrmPacket>();
    case 2:
      return std::make_unique<TVrmPacketGetLogInfoList>();
    case 3:
      return std::make_unique<TVrmPacketGetLogInfoListRes>();
    case 4:
      return std::make_unique<TVrmResult>();
    case 5:
      return std::make_unique<TVdsPacket>();
    case 6:
      return std::make_unique<TVdsPacketCameraList>();
    case 7:
      return std::make_unique<TVdsCameraPacket>();
    case 8:
      return std::make_unique<TVdsFramePacket>();
    case 9:
      return std::make_unique<TVdsGetFramePacket>();
    case 10:
      return std::make_unique<TVrmPacketLogInfo>();
    case 11:
      return std::make_unique<TVdsCheckConnectionPacket>();
    case 12:
      return std::make_unique<TVdsCheckConnectionResultPacket>();
    case 13:
      return std::make_unique<TVdsCameraOptsPacket>();
    case 14:
      return std::make_unique<TVdsPacketThumbs>();
    case 15:
      return std::make_unique<TVdsAlarmPacket>();
    case 17:
      return std::make_unique<TVrmJpgsFileList>();
    case 18:
      return std::make_unique<TProtoStreamData>();
    default:
      return nullptr;
  }
}

// Expects the type number at the very start of the data, followed by the packet's own bytes, and
// rewinds the stream itself. Null means either an empty stream or a type that CreateVrmPacket does
// not know; damaged content throws instead.
std::unique_ptr<TVrmPacket> ReadTypedVrmPacket(TStream& data) {
  if (data.GetSize() == 0) return nullptr;
  data.SetPosition(0);
  int32_t type = 0;
  PacketIo([&] { type = ReadInt32(data); });
  std::unique_ptr<TVrmPacket> packet = CreateVrmPacket(type);
  if (packet) packet->ReadFromStream(data);
  return packet;
}

// Copies by writing the packet and reading it into a new object, so only what travels in the
// stream is copied. A plain TVrmPacket copy has a new creation time, for example, and a frame
// packet's shared picture becomes bytes of the copy's own.
std::unique_ptr<TVrmPacket> CloneVrmPacket(const TVrmPacket& packet) {
  TMemoryStream stream;
  packet.WriteToStream(stream);
  std::unique_ptr<TVrmPacket> copy = CreateVrmPacket(packet.GetPacketType());
  if (!copy) throw Exception("VrmPacket - unknown packet type");
  // Writing left the position at the end, so the stream must be rewound or the copy would find
  // nothing to read.
  stream.SetPosition(0);
  copy->ReadFromStream(stream);
  return copy;
}

// ---- Log query and results ------------------------------------------------------------------

void TVrmPacketGetLogInfoList::WriteToStream(TStream& s) const {
  TVrmPacket::WriteToStream(s);
  cond_.WriteToStream(s);
}

void TVrmPacketGetLogInfoList::ReadFromStream(TStream& s) {
  TVrmPacket::ReadFromStream(s);
  cond_.ReadFromStream(s);
}

TVrmResult::TVrmResult(bool ok, const std::string& message, int32_t code, const std::string& text)
    : Ok(ok), Message(message), Code(code), Text(text) {}

void TVrmResult::WriteToStream(TStream& s) const {
  TVrmPacket::WriteToStream(s);
  PacketIo([&] {
    WriteFlag(s, Ok);
    WriteStr(s, Message);
    WriteInt32(s, Code);
    WriteStr(s, Text);
    WriteZeros(s, 3);
  });
}

void TVrmResult::ReadFromStream(TStream& s) {
  TVrmPacket::ReadFromStream(s);
  PacketIo([&] {
    Ok = ReadFlag(s);
    Message = ReadStr(s);
    Code = ReadInt32(s);
    Text = ReadStr(s);
    SkipZeros(s, 3);
  });
}

void TVrmPacketGetLogInfoListRes::WriteToStream(TStream& s) const {
  TVrmResult::WriteToStream(s);
  if (list_) {
    list_->WriteToStream(s);
  } else {
    // The reader takes a list here unconditionally, so without one a single zero is written in its
    // place.
    WriteInt32(s, 0);
  }
}

void TVrmPacketGetLogInfoListRes::ReadFromStream(TStream& s) {
  TVrmResult::ReadFromStream(s);
  // The list is filled before it replaces the old one, so a failed read keeps the previous list
  // and frees the partial one.
  auto list = std::make_unique<TLogInfoList>();
  list->ReadFromStream(s);
  list_ = std::move(list);
}

// ---- Camera list ----------------------------------------------------------------------------

TVdsPacketCameraList::TVdsPacketCameraList(const std::vector<std::string>& names) {
  for (const auto& name : names) AddWithoutRecord(name);
}

void TVdsPacketCameraList::Add(const std::string& name, const TCameraStatusBytes& record) {
  entries_.push_back(Entry{name, true, record});
}

void TVdsPacketCameraList::AddWithoutRecord(const std::string& name) { entries_.push_back(Entry{name, false, {}}); }

// True says only that the index exists. An entry made by AddWithoutRecord also returns true, with
// zero-filled bytes.
bool TVdsPacketCameraList::GetRecord(int index, TCameraStatusBytes& record) const {
  if (index < 0 || index >= Count()) {
    record.fill(0);
    return false;
  }
  record = entries_[static_cast<size_t>(index)].record;
  return true;
}

// Looks for the Uix stored inside the record bytes, not for a position in the list, and the first
// match wins. Byte 0 of the returned copy is set to 1 whatever the entry holds; the entry itself
// is not changed. Without a match the record is filled with zeros.
bool TVdsPacketCameraList::FindByIndex(int32_t uix, TCameraStatusBytes& record) const {
  for (const auto& entry : entries_) {
    if (TCameraStatusRec::Read(entry.record.data()).Uix != uix) continue;
    record = entry.record;
    record[0] = 1;
    return true;
  }
  record.fill(0);
  return false;
}

// Both names are brought to upper case, so the comparison ignores ASCII case. Names are not
// checked for duplicates when added; the first of several equal ones is returned, and -1 when
// there is none.
int TVdsPacketCameraList::IndexOfName(const std::string& name) const {
  const std::string wanted = UpperCaseAscii(name);
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (UpperCaseAscii(entries_[i].name) == wanted) return static_cast<int>(i);
  }
  return -1;
}

void TVdsPacketCameraList::WriteToStream(TStream& s) const {
  TVdsPacket::WriteToStream(s);
  PacketIo([&] { WriteInt32(s, Count()); });
  for (const auto& entry : entries_) {
    PacketIo([&] {
      WriteStr(s, entry.name);
      WriteFlag(s, entry.hasRecord);
    });
    // The record has a fixed size and no length in front, so both sides must agree on the size of
    // TCameraStatusBytes. It is present only when the flag before it is set.
    if (entry.hasRecord) s.WriteBuffer(entry.record.data(), static_cast<int64_t>(entry.record.size()));
  }
  PacketIo([&] { WriteZeros(s, 2); });
}

void TVdsPacketCameraList::ReadFromStream(TStream& s) {
  TVdsPacket::ReadFromStream(s);
  entries_.clear();
  int32_t count = 0;
  // Each entry takes at least its name's length and its flag.
  PacketIo([&] {
    count = ReadInt32(s);
    // The 8 bytes are 4 for the length of the name and 4 for the flag, so 80 remaining bytes allow
    // at most 10 entries.
    if (!CountFits(s, count, 8)) throw Exception("Stream I/O error");
  });
  for (int32_t i = 0; i < count; ++i) {
    Entry entry;
    PacketIo([&] {
      entry.name = ReadStr(s);
      entry.hasRecord = ReadFlag(s);
    });
    if (entry.hasRecord) s.ReadBuffer(entry.record.data(), static_cast<int64_t>(entry.record.size()));
    entries_.push_back(std::move(entry));
  }
  PacketIo([&] { SkipZeros(s, 2); });
}

// ---- Camera, frame and frame request --------------------------------------------------------

TVdsCameraPacket::TVdsCameraPacket(const std::string& cameraName, int32_t uix)
    : CameraName(cameraName), CameraUix(uix) {}

void TVdsCameraPacket::WriteToStream(TStream& s) const {
  TVdsPacket::WriteToStream(s);
  PacketIo([&] {
    WriteStr(s, CameraName);
    WriteInt32(s, CameraUix);
    WriteTime(s, created_);
    WriteInt32(s, ActionCode);
    WriteZeros(s, 3);
  });
}

void TVdsCameraPacket::ReadFromStream(TStream& s) {
  TVdsPacket::ReadFromStream(s);
  PacketIo([&] {
    CameraName = ReadStr(s);
    CameraUix = ReadInt32(s);
    // Replaces the time set when this object was constructed with the one the writer stored.
    created_ = ReadTime(s);
    ActionCode = ReadInt32(s);
    SkipZeros(s, 3);
  });
}

TVdsFramePacket::TVdsFramePacket(int32_t uix, TStream& jpeg) {
  CameraUix = uix;
  SetFrame(jpeg);
}

// Keeps a reference to the caller's buffer instead of copying it. An empty buffer is dropped at
// once, so a set shared_ means there is a picture. The picture lies either in shared_ or in
// frame_, and the methods below look at shared_ first.
TVdsFramePacket::TVdsFramePacket(int32_t uix, TFrameBuffer jpeg) : shared_(std::move(jpeg)) {
  CameraUix = uix;
  if (FrameBufferSize(shared_) == 0) shared_.reset();
}

// Takes a copy of the stream's bytes into frame_ and lets go of a shared buffer, which would
// otherwise still win over the new picture. An empty stream leaves the packet without a picture.
void TVdsFramePacket::SetFrame(TStream& jpeg) {
  shared_.reset();
  frame_.Clear();
  const int64_t size = jpeg.GetSize();
  if (size > 0) frame_.CopyFrom(jpeg, 0);
  frame_.SetPosition(0);
}

int64_t TVdsFramePacket::FrameSize() const {
  return shared_ ? static_cast<int64_t>(shared_->size()) : static_cast<int64_t>(frame_.Bytes().size());
}

// Replaces the content of the target and rewinds it, and leaves the packet's picture in place,
// unlike TakeFrame.
void TVdsFramePacket::GetFrame(TStream& out) const {
  out.SetSize(0);
  out.SetPosition(0);
  if (shared_) {
    out.WriteBuffer(shared_->data(), static_cast<int64_t>(shared_->size()));
  } else {
    const auto& bytes = frame_.Bytes();
    if (!bytes.empty()) out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  out.SetPosition(0);
}

// Moves the picture out and leaves the packet without one. A shared buffer has to be copied, since
// others may still hold it; the packet's own bytes are swapped over without a copy.
void TVdsFramePacket::TakeFrame(TMemoryStream& out) {
  if (shared_) {
    out.Bytes().assign(shared_->begin(), shared_->end());
    shared_.reset();
  } else {
    out.Bytes().swap(frame_.Bytes());
  }
  out.SetPosition(0);
  // After the swap frame_ holds whatever the target contained before, and this discards it.
  frame_.Clear();
}

void TVdsFramePacket::WriteToStream(TStream& s) const {
  TVdsCameraPacket::WriteToStream(s);
  PacketIo([&] {
    const int64_t size = FrameSize();
    // The size travels as a 32-bit integer, so a larger picture is refused before its size is
    // written.
    if (size > INT32_MAX) throw Exception("Stream I/O error");
    WriteInt32(s, static_cast<int32_t>(size));
    if (size > 0 && shared_) {
      // Into a gathered stream the shared picture goes by reference.
      if (auto* gathered = dynamic_cast<TGatheredStream*>(&s))
        gathered->AppendShared(shared_);
      else
        WriteBuf(s, shared_->data(), size);
    } else if (size > 0) {
      WriteBuf(s, frame_.Memory(), size);
    }
    WriteFlag(s, DetectorOn);
    WriteFlag(s, Recording);
    WriteTime(s, SecondTime);
    WriteTime(s, FrameTime);
    WriteInt32(s, Width);
    WriteInt32(s, Height);
    // This constant and the one after HasPtz fill two places that ReadFromStream reads and drops.
    // They must stay, or the fields after them would be read from the wrong bytes.
    WriteInt32(s, 0);
    WriteInt32(s, JpegQuality);
    WriteFlag(s, HasPtz);
    WriteInt32(s, 0);
    WriteZeros(s, 3);
  });
}

void TVdsFramePacket::ReadFromStream(TStream& s) {
  TVdsCameraPacket::ReadFromStream(s);
  PacketIo([&] {
    const int32_t size = ReadInt32(s);
    frame_.Clear();
    shared_.reset();
    if (size > 0) {
      // Checked before the buffer is sized, so a damaged size cannot cause a huge allocation. A
      // size of 0 or below skips this block and means there is no picture.
      if (size > s.Remaining()) throw Exception("Stream I/O error");
      frame_.SetSize(size);
      ReadBuf(s, frame_.Memory(), size);
    }
    frame_.SetPosition(0);
    DetectorOn = ReadFlag(s);
    Recording = ReadFlag(s);
    SecondTime = ReadTime(s);
    FrameTime = ReadTime(s);
    Width = ReadInt32(s);
    Height = ReadInt32(s);
    ReadInt32(s);
    JpegQuality = ReadInt32(s);
    HasPtz = ReadFlag(s);
    ReadInt32(s);
    SkipZeros(s, 3);
  });
}

TVdsGetFramePacket::TVdsGetFramePacket(const std::string& cameraName, int32_t uix)
    : TVdsCameraPacket(cameraName, uix) {}

void TVdsGetFramePacket::WriteToStream(TStream& s) const {
  TVdsCameraPacket::WriteToStream(s);
  PacketIo([&] {
    WriteInt32(s, Values[0]);
    WriteInt32(s, Values[1]);
    WriteInt32(s, Values[2]);
    // The quality sits between the third and fourth of the Values in the stream, so the array
    // cannot be written or read as one block.
    WriteInt32(s, RequestedQuality);
    WriteInt32(s, Values[3]);
    WriteInt32(s, Values[4]);
    WriteInt32(s, Values[5]);
    WriteZeros(s, 3);
  });
}

void TVdsGetFramePacket::ReadFromStream(TStream& s) {
  TVdsCameraPacket::ReadFromStream(s);
  PacketIo([&] {
    Values[0] = ReadInt32(s);
    Values[1] = ReadInt32(s);
    Values[2] = ReadInt32(s);
    RequestedQuality = ReadInt32(s);
    Values[3] = ReadInt32(s);
    Values[4] = ReadInt32(s);
    Values[5] = ReadInt32(s);
    SkipZeros(s, 3);
  });
}

// ---- Log entry ------------------------------------------------------------------------------

void TVrmPacketLogInfo::WriteToStream(TStream& s) const {
  TVrmPacket::WriteToStream(s);
  PacketIo([&] {
    // The flag says whether an entry follows, and the kind comes before the entry's bytes because
    // the reader needs it to create the right class.
    WriteFlag(s, entry_ != nullptr);
    if (entry_) WriteInt32(s, entry_->GetKind());
  });
  if (entry_) entry_->WriteToStream(s);
}

void TVrmPacketLogInfo::ReadFromStream(TStream& s) {
  TVrmPacket::ReadFromStream(s);
  entry_.reset();
  bool has = false;
  int32_t kind = 0;
  PacketIo([&] {
    has = ReadFlag(s);
    if (has) kind = ReadInt32(s);
  });
  if (!has) return;
  // entry_ was emptied above and is set only after the whole entry was read, so a failure leaves
  // the packet without an entry instead of with a partial one.
  auto entry = CreateLogInfo(kind);
  entry->ReadFromStream(s);
  entry_ = std::move(entry);
}

// ---- Connection description and its result ----------------------------------------------------

void TVdsCheckConnectionPacket::SetKind0(const std::string& deviceName) {
  // Each SetKind method sets the kind and only the fields it takes as parameters. The others keep
  // their earlier values, and WriteToStream writes them too, so start from a new packet when old
  // values must not be carried along.
  Kind = ckLocalDevice;
  DeviceName = deviceName;
}

void TVdsCheckConnectionPacket::SetKind1(uint8_t driverCode, uint8_t modelCode, const std::string& commandText,
                                         const std::string& host, const std::string& user, const std::string& password,
                                         int32_t port) {
  Kind = ckIpCamera;
  DriverCode = driverCode;
  ModelCode = modelCode;
  CommandText = commandText;
  Host = host;
  User = user;
  Password = password;
  Port = port;
}

void TVdsCheckConnectionPacket::SetKind2(const std::string& host, const std::string& password, int32_t port) {
  Kind = ckCameraServer;
  Host = host;
  Password = password;
  Port = port;
}

void TVdsCheckConnectionPacket::SetKind3(const std::string& host, const std::string& user, const std::string& password,
                                         int32_t port) {
  Kind = ckRemoteConsole;
  Host = host;
  User = user;
  Password = password;
  Port = port;
}

void TVdsCheckConnectionPacket::SetKind4(const std::string& accountCode, const std::string& host,
                                         const std::string& user, const std::string& password,
                                         const std::string& serverName, const std::string& consoleLogin,
                                         const std::string& consolePassword, int32_t port) {
  Kind = ckRelay;
  AccountCode = accountCode;
  Host = host;
  User = user;
  Password = password;
  ServerName = serverName;
  ConsoleLogin = consoleLogin;
  ConsolePassword = consolePassword;
  Port = port;
}

// Works in place, and nothing in the packet records that it was done, so it belongs on a packet
// whose three fields are still scrambled. PlainCopy applies it to a fresh copy. User and the other
// fields are not touched.
void TVdsCheckConnectionPacket::UnscrambleCredentials() {
  Password = UnscrambleString(Password);
  ConsoleLogin = UnscrambleString(ConsoleLogin);
  ConsolePassword = UnscrambleString(ConsolePassword);
}

// Leaves this packet scrambled and returns a separate one with readable credentials. The cast
// relies on CreateVrmPacket building this very class for the packet's type number. As the clone
// passes through the stream, its Version is kVersion even when this packet was read from an older
// one.
std::unique_ptr<TVdsCheckConnectionPacket> TVdsCheckConnectionPacket::PlainCopy() const {
  std::unique_ptr<TVrmPacket> copy = CloneVrmPacket(*this);
  std::unique_ptr<TVdsCheckConnectionPacket> plain(static_cast<TVdsCheckConnectionPacket*>(copy.release()));
  plain->UnscrambleCredentials();
  return plain;
}

void TVdsCheckConnectionPacket::SetExtra(const std::string& left, const std::string& right, const std::string& down,
                                         const std::string& up) {
  PtzLeft = left;
  PtzRight = right;
  PtzDown = down;
  PtzUp = up;
}

void TVdsCheckConnectionPacket::WriteToStream(TStream& s) const {
  TVdsPacket::WriteToStream(s);
  WriteInt32(s, Kind);
  WriteStr(s, DeviceName);
  WriteInt32(s, DriverCode);
  WriteInt32(s, ModelCode);
  WriteStr(s, CommandText);
  WriteStr(s, Host);
  WriteStr(s, User);
  // The password, the console login and the console password go through the raw string calls,
  // unlike the other texts here, and ReadFromStream has to use the raw calls for the same three.
  WriteRawStr(s, Password);
  WriteInt32(s, Port);
  WriteInt32(s, Identifier);
  // Writes the constant, not the Version member, because all fields are always written, even for a
  // packet that came from an older stream.
  WriteInt32(s, kVersion);
  WriteZeros(s, 3);
  WriteStr(s, PtzLeft);
  WriteStr(s, PtzRight);
  WriteStr(s, PtzDown);
  WriteStr(s, PtzUp);
  WriteStr(s, AccountCode);
  WriteStr(s, ServerName);
  WriteRawStr(s, ConsoleLogin);
  WriteRawStr(s, ConsolePassword);
}

void TVdsCheckConnectionPacket::ReadFromStream(TStream& s) {
  TVdsPacket::ReadFromStream(s);
  Kind = ReadInt32(s);
  DeviceName = ReadStr(s);
  // Stored as 32 bits but kept as a byte, so only the low 8 bits survive: 257 would read as 1.
  DriverCode = static_cast<uint8_t>(ReadInt32(s));
  ModelCode = static_cast<uint8_t>(ReadInt32(s));
  CommandText = ReadStr(s);
  Host = ReadStr(s);
  User = ReadStr(s);
  Password = ReadRawStr(s);
  Port = ReadInt32(s);
  Identifier = ReadInt32(s);
  Version = ReadInt32(s);
  SkipZeros(s, 3);
  // Cleared first, because an older stream does not contain these fields and a reused object would
  // otherwise keep its previous values.
  PtzLeft = PtzRight = PtzDown = PtzUp = "";
  AccountCode = ServerName = ConsoleLogin = ConsolePassword = "";
  // Later fields were placed after the zeros and are read by version: 0 ends here, 1 adds the four
  // PTZ texts, and 2 or more adds the account and console fields as well. A new field belongs at
  // the end, under a higher version.
  if (Version >= 1) {
    PtzLeft = ReadStr(s);
    PtzRight = ReadStr(s);
    PtzDown = ReadStr(s);
    PtzUp = ReadStr(s);
  }
  if (Version >= 2) {
    AccountCode = ReadStr(s);
    ServerName = ReadStr(s);
    ConsoleLogin = ReadRawStr(s);
    ConsolePassword = ReadRawStr(s);
  }
}

void TVdsCheckConnectionResultPacket::WriteToStream(TStream& s) const {
  TVdsPacket::WriteToStream(s);
  WriteInt32(s, Identifier);
  WriteStr(s, ErrorText);
  WriteFlag(s, Success);
  WriteZeros(s, 4);
}

void TVdsCheckConnectionResultPacket::ReadFromStream(TStream& s) {
  TVdsPacket::ReadFromStream(s);
  Identifier = ReadInt32(s);
  ErrorText = ReadStr(s);
  Success = ReadFlag(s);
  SkipZeros(s, 4);
}

// ---- Camera options, thumbnails, alarm ----------------------------------------------------------

void TVdsCameraOptsPacket::WriteToStream(TStream& s) const {
  TVdsPacket::WriteToStream(s);
  // Both blocks are written without a length, so reader and writer must use the same array sizes.
  WriteBuf(s, status_.data(), static_cast<int64_t>(status_.size()));
  WriteBuf(s, settings_.data(), static_cast<int64_t>(settings_.size()));
  WriteZeros(s, 4);
}

void TVdsCameraOptsPacket::ReadFromStream(TStream& s) {
  TVdsPacket::ReadFromStream(s);
  ReadBuf(s, status_.data(), static_cast<int64_t>(status_.size()));
  ReadBuf(s, settings_.data(), static_cast<int64_t>(settings_.size()));
  SkipZeros(s, 4);
}

void TVdsPacketThumbs::WriteToStream(TStream& s) const {
  TVdsPacket::WriteToStream(s);
  list_.WriteToStream(s);
}

void TVdsPacketThumbs::ReadFromStream(TStream& s) {
  TVdsPacket::ReadFromStream(s);
  list_.ReadFromStream(s);
}

TVdsAlarmPacket::TVdsAlarmPacket(const TAlarmLogInfo& alarm) {
  // The packet owns a copy of its own, so the caller's alarm may change or go away afterwards.
  auto copy = alarm.Clone();
  alarm_.reset(static_cast<TAlarmLogInfo*>(copy.release()));
}

void TVdsAlarmPacket::WriteToStream(TStream& s) const {
  TVdsPacket::WriteToStream(s);
  if (alarm_) {
    WriteInt32(s, alarm_->GetKind());
    alarm_->WriteToStream(s);
  } else {
    // An alarm packet without an entry carries an empty alarm, so readers always find one.
    TAlarmLogInfo empty;
    WriteInt32(s, empty.GetKind());
    empty.WriteToStream(s);
  }
  WriteZeros(s, 4);
}

void TVdsAlarmPacket::ReadFromStream(TStream& s) {
  TVdsPacket::ReadFromStream(s);
  alarm_.reset();
  int32_t kind = ReadInt32(s);
  // A kind outside the known range is read as a plain alarm, so CreateLogInfo only receives values
  // from 0 to claiAlarmFrameSequence.
  if (kind < 0 || kind > claiAlarmFrameSequence) kind = claiAlarm;
  auto entry = CreateLogInfo(kind);
  entry->ReadFromStream(s);
  // Kinds within the range need not be alarms. The static_cast below does no check of its own, so
  // other entries must be refused here; alarm_ then stays empty.
  if (entry->GetKind() != claiAlarm && entry->GetKind() != claiAlarmFrameSequence) {
    throw Exception("Invalid class typecast");
  }
  alarm_.reset(static_cast<TAlarmLogInfo*>(entry.release()));
  SkipZeros(s, 4);
}

// ---- File names and stream data ----------------------------------------------------------------

void TVrmJpgsFileList::WriteToStream(TStream& s) const {
  TVrmPacket::WriteToStream(s);
  WriteInt32(s, static_cast<int32_t>(Names.size()));
  for (const auto& name : Names) WriteStr(s, name);
  WriteZeros(s, 4);
}

void TVrmJpgsFileList::ReadFromStream(TStream& s) {
  TVrmPacket::ReadFromStream(s);
  Names.clear();
  const int32_t count = ReadInt32(s);
  // Even an empty name takes 4 bytes for its length, so 40 remaining bytes allow at most 10 names.
  if (!CountFits(s, count, 4)) throw Exception("Stream I/O error");
  for (int32_t i = 0; i < count; ++i) Names.push_back(ReadStr(s));
  SkipZeros(s, 4);
}

void TProtoStreamData::WriteToStream(TStream& s) const {
  TVrmPacket::WriteToStream(s);
  const int64_t size = static_cast<int64_t>(Data.Bytes().size());
  // The size is written as a 32-bit integer, so larger data is refused before the size goes out,
  // although the base part is already written by then.
  if (size > INT32_MAX) throw Exception("Stream I/O error");
  WriteInt32(s, static_cast<int32_t>(size));
  if (size > 0) WriteBuf(s, Data.Memory(), size);
  WriteInt32(s, Length);
  WriteInt32(s, FileSize);
  WriteInt32(s, Offset);
  WriteInt32(s, Position);
  WriteStr(s, ErrorText);
  WriteStr(s, FileName);
  WriteZeros(s, 4);
}

void TProtoStreamData::ReadFromStream(TStream& s) {
  TVrmPacket::ReadFromStream(s);
  Data.Clear();
  const int32_t size = ReadInt32(s);
  // A size of 0 or below leaves Data empty, and reading goes on with the fields after it.
  if (size > 0) {
    if (size > s.Remaining()) throw Exception("Stream read error");
    Data.SetSize(size);
    ReadBuf(s, Data.Memory(), size);
  }
  Data.SetPosition(0);
  Length = ReadInt32(s);
  FileSize = ReadInt32(s);
  Offset = ReadInt32(s);
  Position = ReadInt32(s);
  ErrorText = ReadStr(s);
  FileName = ReadStr(s);
  SkipZeros(s, 4);
}

// ---- Envelope ---------------------------------------------------------------------------------

TRwcPacket::TRwcPacket() : inner_(std::make_unique<TVrmPacket>()), innerType_(1) {}

// A null inner packet is replaced by an empty TVrmPacket, so a constructed envelope has something
// to write. innerType_ is taken from inner_ in the body, because the parameter has been moved from
// by then.
TRwcPacket::TRwcPacket(const std::string& sender, std::unique_ptr<TVrmPacket> inner, int32_t code, int32_t kind,
                       const std::string& headerText)
    : inner_(inner ? std::move(inner) : std::make_unique<TVrmPacket>()), code_(code), sender_(sender), kind_(kind) {
  headerText_ = headerText;
  innerType_ = inner_->GetPacketType();
}

void TRwcPacket::WriteToStream(TStream& s) const {
  TVrmPacket::WriteToStream(s);
  // Type 0 stands for no inner packet. CreateVrmPacket returns null for it, so the reader goes
  // straight on to the code.
  const int32_t type = inner_ ? inner_->GetPacketType() : 0;
  PacketIo([&] { WriteInt32(s, type); });
  if (inner_) inner_->WriteToStream(s);
  PacketIo([&] {
    WriteInt32(s, code_);
    WriteRawStr(s, sender_);
    WriteInt32(s, kind_);
    WriteZeros(s, 3);
  });
}

void TRwcPacket::ReadFromStream(TStream& s) {
  TVrmPacket::ReadFromStream(s);
  PacketIo([&] { innerType_ = ReadInt32(s); });
  // innerType_ keeps the number read even when no packet is created for it. As the factory makes
  // no envelopes, an envelope read from a stream does not nest another one.
  inner_ = CreateVrmPacket(innerType_);
  if (inner_) inner_->ReadFromStream(s);
  PacketIo([&] {
    code_ = ReadInt32(s);
    sender_ = ReadRawStr(s);
    kind_ = ReadInt32(s);
    SkipZeros(s, 3);
  });
}

// ---- Relay packets ------------------------------------------------------------------------------

void TRlyPacket::WriteToStream(TStream& s) const {
  TVrmPacket::WriteToStream(s);
  PacketIo([&] {
    WriteStr(s, AccountCode);
    WriteStr(s, User);
    WriteInt32(s, Value);
    WriteZeros(s, 3);
  });
}

void TRlyPacket::ReadFromStream(TStream& s) {
  TVrmPacket::ReadFromStream(s);
  PacketIo([&] {
    AccountCode = ReadStr(s);
    User = ReadStr(s);
    Value = ReadInt32(s);
    SkipZeros(s, 3);
  });
}

void TRlyClientAccount::WriteToStream(TStream& s) const {
  TRlyPacket::WriteToStream(s);
  PacketIo([&] {
    WriteStr(s, AccountAccountCode);
    WriteStr(s, AccountUser);
    WriteRawStr(s, AccountPassword);
    WriteFlag(s, Flag);
    WriteZeros(s, 3);
  });
}

void TRlyClientAccount::ReadFromStream(TStream& s) {
  TRlyPacket::ReadFromStream(s);
  PacketIo([&] {
    AccountAccountCode = ReadStr(s);
    AccountUser = ReadStr(s);
    AccountPassword = ReadRawStr(s);
    Flag = ReadFlag(s);
    SkipZeros(s, 3);
  });
}

void TRlyClientAccountGen::WriteToStream(TStream& s) const {
  TRlyClientAccount::WriteToStream(s);
  // Comes after the complete TRlyClientAccount part, including that part's closing zeros, since
  // each class level ends with zeros of its own.
  WriteRawStr(s, ConsolePassword);
  WriteZeros(s, 4);
}

void TRlyClientAccountGen::ReadFromStream(TStream& s) {
  TRlyClientAccount::ReadFromStream(s);
  ConsolePassword = ReadRawStr(s);
  SkipZeros(s, 4);
}

void TRlyResult::WriteToStream(TStream& s) const {
  TRlyPacket::WriteToStream(s);
  PacketIo([&] {
    WriteFlag(s, Ok);
    WriteStr(s, Message);
    WriteZeros(s, 3);
  });
}

void TRlyResult::ReadFromStream(TStream& s) {
  TRlyPacket::ReadFromStream(s);
  PacketIo([&] {
    Ok = ReadFlag(s);
    Message = ReadStr(s);
    SkipZeros(s, 3);
  });
}

void TRlyTransportPacket::WriteToStream(TStream& s) const {
  TRlyResult::WriteToStream(s);
  PacketIo([&] {
    // InnerType is written as it was set; it is not taken from the envelope, so whoever fills the
    // packet has to keep the two in step.
    WriteInt32(s, InnerType);
    WriteFlag(s, TransportFlag);
    WriteInt32(s, TransportValue);
    // A block of fixed size without a length; it is read back into the same array, so its content
    // survives being passed on.
    WriteBuf(s, Reserved.data(), static_cast<int64_t>(Reserved.size()));
    WriteStr(s, PeerName);
    WriteInt32(s, Reserved2);
    WriteFlag(s, envelope_ != nullptr);
  });
  if (envelope_) envelope_->WriteToStream(s);
  // The zeros close the packet after the envelope, not before it, so they are written even when
  // there is none.
  PacketIo([&] { WriteZeros(s, 3); });
}

void TRlyTransportPacket::ReadFromStream(TStream& s) {
  TRlyResult::ReadFromStream(s);
  bool has = false;
  PacketIo([&] {
    InnerType = ReadInt32(s);
    TransportFlag = ReadFlag(s);
    TransportValue = ReadInt32(s);
    ReadBuf(s, Reserved.data(), static_cast<int64_t>(Reserved.size()));
    PeerName = ReadStr(s);
    Reserved2 = ReadInt32(s);
    has = ReadFlag(s);
  });
  // The old envelope goes first, so a packet without one ends up with null. A new one is stored
  // only after it was read completely.
  envelope_.reset();
  if (has) {
    auto envelope = std::make_unique<TRwcPacket>();
    envelope->ReadFromStream(s);
    envelope_ = std::move(envelope);
  }
  PacketIo([&] { SkipZeros(s, 3); });
}

}  // namespace vistrel
