/*
 * Holds the entries of a camera log and their binary form. Each class writes its parent's part
 * first and then its own fields, and reads them back in the same order, so every writer and its
 * reader must change together. CreateLogInfo ties a kind number to a class; both cloning and list
 * reading depend on it, the list by storing a kind byte before each entry. A compact form blanks
 * the base fields but keeps those of the derived classes. Frame sequences pack all pictures into
 * one buffer and find them by offset.
 */
#include "core/records/BaseLogInfo.h"

#include <algorithm>
#include <limits>

#include "core/base/DateUtils.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

// The base, camera, motion and power parts report any failure of their own fields
// with the entry's stream error text.
template <class F>
void LogInfoIo(F&& body) {
  StreamIo("LogInfo - ", body);
}

// The list's own fields (the count and the kind bytes).
template <class F>
void LogInfoListIo(F&& body) {
  StreamIo("LogInfoList - ", body);
}

// Both compact paths divide this by 4 and pass 12 to the zero helpers; reader and writer have to
// agree on it, or the derived fields start at the wrong place.
constexpr int kCompactBaseBytes = 48;

}  // namespace

// ---- TBaseLogInfo -----------------------------------------------------------------

TBaseLogInfo::TBaseLogInfo(const std::string& text, TCameraLogAdvancedInfo kind)
    : text_(text), kind_(kind), time_(Now()) {}

TBaseLogInfo::~TBaseLogInfo() = default;

// The four public calls differ only in the compact flag. Derived classes override the two Parts
// methods, so one pair of methods serves both forms.
void TBaseLogInfo::WriteToStream(TStream& s) const { WriteParts(s, false); }
void TBaseLogInfo::ReadFromStream(TStream& s) { ReadParts(s, false); }
void TBaseLogInfo::WriteToStreamEx(TStream& s) const { WriteParts(s, true); }
void TBaseLogInfo::ReadFromStreamEx(TStream& s) { ReadParts(s, true); }

void TBaseLogInfo::WriteParts(TStream& s, bool compact) const {
  LogInfoIo([&] {
    // Text, kind, time and source are lost in the compact form; only the fields that derived
    // classes add after this block survive.
    if (compact) {
      WriteZeros(s, kCompactBaseBytes / 4);
      return;
    }
    WriteStr(s, text_);
    WriteInt32(s, kind_);
    WriteDouble(s, time_);
    WriteStr(s, source_);
    WriteZeros(s, 4);
  });
}

void TBaseLogInfo::ReadParts(TStream& s, bool compact) {
  LogInfoIo([&] {
    // The members keep their earlier values here, because the compact form has nothing to put in
    // them.
    if (compact) {
      SkipZeros(s, kCompactBaseBytes / 4);
      return;
    }
    // Fields are assigned as they arrive, so a failure at the time leaves the new text and kind
    // beside the old time and source.
    text_ = ReadStr(s);
    kind_ = LogKindFromInt(ReadInt32(s));
    time_ = ReadDouble(s);
    source_ = ReadStr(s);
    SkipZeros(s, 4);
  });
}

// An empty source drops out with its dash: "03.07.24 11:46:40:000 - text". Otherwise the source
// stands between the time and the text.
std::string TBaseLogInfo::GetDisplayText() const {
  std::string out = FormatDateTime("dd.mm.yy hh:nn:ss:zzz", time_) + " - ";
  const std::string source = GetSource();
  if (!source.empty()) out += source + " - ";
  return out + GetText();
}

int TBaseLogInfo::GetIcon() const {
  // The mask drops bit 7 and everything above it, so 0x81 gets the same icon as 0x01.
  switch (kind_ & 0x7F) {
    case claiWarning:
    case claiException:
    case claiStopException:
      return liWarning;
    case claiConnectionWarning:
      return liConnectionWarning;
    case claiInfo:
      return liInfo;
    default:
      return liNone;
  }
}

std::string TBaseLogInfo::GetKindName() const {
  switch (GetKind()) {
    case claiWarning:
      return GetVtsLangText(VTSLANG_CLAI_WARNING);
    case claiException:
      return GetVtsLangText(VTSLANG_CLAI_EXCEPTION);
    case claiMotion:
      return GetVtsLangText(VTSLANG_CLAI_MOTION);
    case claiStopException:
      return GetVtsLangText(VTSLANG_CLAI_STOPEXCEPTION);
    case claiPowerMessage:
      return GetVtsLangText(VTSLANG_CLAI_POWERMESSAGE);
    case claiCameraInfo:
      return GetVtsLangText(VTSLANG_CLAI_CAMERAINFO);
    case claiAlarm:
    case claiAlarmFrameSequence:
      return GetVtsLangText(VTSLANG_CLAI_ALARM);
    // Kinds without a name, such as claiInfo and claiConnectionWarning, give an empty string.
    default:
      return {};
  }
}

// Derived versions call this first and then copy their own fields only if the other entry is of
// their class too. The kind is copied as well, though the object's class cannot change.
void TBaseLogInfo::Assign(const TBaseLogInfo& other) {
  if (&other == this) return;
  text_ = other.text_;
  kind_ = other.kind_;
  time_ = other.time_;
  source_ = other.source_;
}

int64_t TBaseLogInfo::GetMemorySize() const {
  // An estimate: the fixed part is the size of TAlarmLogInfoFrameSequence whatever the class, so
  // overrides add only what their buffers and strings hold. Strings count by capacity, not length.
  return static_cast<int64_t>(sizeof(TAlarmLogInfoFrameSequence) + text_.capacity() + source_.capacity());
}

// The kind, not the actual class, selects the copy's class. A plain TBaseLogInfo with claiMotion
// therefore comes back as a TMotionLogInfo, and fields of a class that does not match its kind
// would be left behind.
std::unique_ptr<TBaseLogInfo> TBaseLogInfo::Clone() const {
  auto copy = CreateLogInfo(GetKind());
  copy->Assign(*this);
  return copy;
}

// ---- TCameraInfo ------------------------------------------------------------------

TCameraInfo::TCameraInfo() : TBaseLogInfo({}, claiCameraInfo) {}

TCameraInfo::TCameraInfo(const std::string& text, const std::string& cameraName, int32_t value, int32_t cameraUix)
    : TCameraInfo(claiCameraInfo, text, cameraName, value, cameraUix) {}

TCameraInfo::TCameraInfo(TCameraLogAdvancedInfo kind, const std::string& text, const std::string& cameraName,
                         int32_t value, int32_t cameraUix)
    : TBaseLogInfo(text, kind), cameraUix_(cameraUix), value_(value), cameraName_(cameraName) {
  // The camera name doubles as the source, which GetDisplayText puts in front of the text.
  SetSource(cameraName);
}

int TCameraInfo::GetIcon() const { return GetKind() == claiMotion ? liMotion : liInfo; }

void TCameraInfo::Assign(const TBaseLogInfo& other) {
  TBaseLogInfo::Assign(other);
  if (const auto* o = dynamic_cast<const TCameraInfo*>(&other); o && o != this) {
    cameraUix_ = o->cameraUix_;
    cameraName_ = o->cameraName_;
  }
}

void TCameraInfo::WriteParts(TStream& s, bool compact) const {
  // The parent's part runs outside this method's wrapper, so an error there passes through the
  // parent's wrapper alone.
  TBaseLogInfo::WriteParts(s, compact);
  LogInfoIo([&] {
    WriteInt32(s, cameraUix_);
    WriteInt32(s, value_);
    WriteStr(s, cameraName_);
    WriteZeros(s, 2);
  });
}

void TCameraInfo::ReadParts(TStream& s, bool compact) {
  TBaseLogInfo::ReadParts(s, compact);
  LogInfoIo([&] {
    cameraUix_ = ReadInt32(s);
    value_ = ReadInt32(s);
    cameraName_ = ReadStr(s);
    SkipZeros(s, 2);
  });
}

// ---- TMotionLogInfo ---------------------------------------------------------------

TMotionLogInfo::TMotionLogInfo() : TCameraInfo(claiMotion, {}, {}, 0, 0) {}

TMotionLogInfo::TMotionLogInfo(const std::string& text, const std::string& cameraName, const std::string& pictureName,
                               int32_t value, int32_t cameraUix, TStream* picture)
    : TCameraInfo(claiMotion, text, cameraName, value, cameraUix), pictureName_(pictureName) {
  // The entry fills a stream of its own and does not keep the pointer, so the caller still owns
  // the picture. Null simply means no picture.
  if (picture) {
    picture_ = std::make_unique<TMemoryStream>();
    picture_->CopyFrom(*picture, 0);
  }
}

int64_t TMotionLogInfo::GetMemorySize() const {
  return TCameraInfo::GetMemorySize() + (picture_ ? picture_->GetSize() : 0) +
         static_cast<int64_t>(pictureName_.capacity() + primaryRef_.capacity() + backupRef_.capacity());
}

void TMotionLogInfo::Assign(const TBaseLogInfo& other) {
  TCameraInfo::Assign(other);
  const auto* o = dynamic_cast<const TMotionLogInfo*>(&other);
  if (!o || o == this) return;
  if (o->picture_) {
    picture_ = std::make_unique<TMemoryStream>(o->picture_->Bytes());
    pictureName_ = o->pictureName_;
    SetValue(o->GetValue());
    primaryRef_ = o->primaryRef_;
    backupRef_ = o->backupRef_;
  } else {
    picture_.reset();
  }
}

void TMotionLogInfo::WriteParts(TStream& s, bool compact) const {
  TCameraInfo::WriteParts(s, compact);
  LogInfoIo([&] {
    const int64_t size = picture_ ? picture_->GetSize() : 0;
    // The length goes out as a signed 32-bit number, so a picture above 2147483647 bytes is
    // refused before its size is written.
    if (size > std::numeric_limits<int32_t>::max()) throw Exception("Stream I/O error");
    WriteInt32(s, static_cast<int32_t>(size));
    if (size > 0) WriteBuf(s, picture_->Memory(), size);
    // The compact form omits the name, so the reader must be called with the same flag or it would
    // take other bytes for a string.
    if (!compact) WriteStr(s, pictureName_);
    WriteZeros(s, 3);
  });
}

void TMotionLogInfo::ReadParts(TStream& s, bool compact) {
  TCameraInfo::ReadParts(s, compact);
  LogInfoIo([&] {
    const int32_t size = ReadInt32(s);
    // Zero and negative sizes both mean no picture, and an earlier one is dropped.
    if (size > 0) {
      // A size beyond the bytes present is a damaged entry: refuse it before
      // allocating anything.
      if (size > s.Remaining()) throw Exception("Stream I/O error");
      // The picture is filled in a local stream and moved in last, so a failed read leaves the
      // earlier picture in place.
      auto picture = std::make_unique<TMemoryStream>();
      picture->SetSize(size);
      ReadBuf(s, picture->Memory(), size);
      picture_ = std::move(picture);
    } else {
      picture_.reset();
    }
    if (!compact) pictureName_ = ReadStr(s);
    SkipZeros(s, 3);
  });
}

// ---- TPowerMessageLogInfo ---------------------------------------------------------

TPowerMessageLogInfo::TPowerMessageLogInfo() : TBaseLogInfo({}, claiPowerMessage) {}

TPowerMessageLogInfo::TPowerMessageLogInfo(const std::string& text, uint8_t powerType, uint8_t value)
    : TBaseLogInfo(text, claiPowerMessage), powerType_(powerType), value_(value) {}

int TPowerMessageLogInfo::GetIcon() const {
  switch (powerType_) {
    case ptBatteryLow:
      return liBatteryLow;
    case ptMainsLost:
      return liMainsLost;
    case ptMainsRestored:
      return liMainsRestored;
    case ptBatteryCritical:
      return liBatteryCritical;
    case ptOther:
      return liPowerOther;
    default:
      // A power type outside the list falls back to the icon chosen by kind.
      return TBaseLogInfo::GetIcon();
  }
}

void TPowerMessageLogInfo::Assign(const TBaseLogInfo& other) {
  TBaseLogInfo::Assign(other);
  if (const auto* o = dynamic_cast<const TPowerMessageLogInfo*>(&other); o && o != this) {
    powerType_ = o->powerType_;
    value_ = o->value_;
  }
}

void TPowerMessageLogInfo::WriteParts(TStream& s, bool compact) const {
  TBaseLogInfo::WriteParts(s, compact);
  LogInfoIo([&] {
    WriteInt32(s, powerType_);
    WriteInt32(s, value_);
    WriteZeros(s, 3);
  });
}

void TPowerMessageLogInfo::ReadParts(TStream& s, bool compact) {
  TBaseLogInfo::ReadParts(s, compact);
  LogInfoIo([&] {
    // Only the low 8 bits are kept: a stored 257 becomes 1.
    powerType_ = static_cast<uint8_t>(ReadInt32(s));
    value_ = ReadInt32(s);
    SkipZeros(s, 3);
  });
}

// ---- TAlarmLogInfo ----------------------------------------------------------------

TAlarmLogInfo::TAlarmLogInfo() : TBaseLogInfo("Alarm", claiAlarm) {}

// Lets a derived class pass its own kind while keeping the "Alarm" text;
// TAlarmLogInfoFrameSequence uses it.
TAlarmLogInfo::TAlarmLogInfo(TCameraLogAdvancedInfo kind) : TBaseLogInfo("Alarm", kind) {}

void TAlarmLogInfo::Assign(const TBaseLogInfo& other) {
  TBaseLogInfo::Assign(other);
  if (const auto* o = dynamic_cast<const TAlarmLogInfo*>(&other); o && o != this) alarmCode_ = o->alarmCode_;
}

void TAlarmLogInfo::WriteParts(TStream& s, bool compact) const {
  TBaseLogInfo::WriteParts(s, compact);
  // Not wrapped in LogInfoIo, unlike the base part above, so an error in these fields keeps the
  // text it was thrown with.
  WriteInt32(s, alarmCode_);
  WriteZeros(s, 4);
}

void TAlarmLogInfo::ReadParts(TStream& s, bool compact) {
  TBaseLogInfo::ReadParts(s, compact);
  alarmCode_ = ReadInt32(s);
  SkipZeros(s, 4);
}

// ---- TAlarmLogInfoFrameSequence ---------------------------------------------------

TAlarmLogInfoFrameSequence::TAlarmLogInfoFrameSequence() : TAlarmLogInfo(claiAlarmFrameSequence) {}

// The brackets stay even without a camera name, so the source is "[]" and never empty.
std::string TAlarmLogInfoFrameSequence::GetSource() const { return "[" + cameraName_ + "]"; }

int64_t TAlarmLogInfoFrameSequence::GetMemorySize() const {
  // Frame data counts by the bytes in use, so room set aside by ReserveFrames does not appear; the
  // offsets count by capacity.
  return TAlarmLogInfo::GetMemorySize() + static_cast<int64_t>(frames_.Bytes().size()) +
         static_cast<int64_t>(offsets_.capacity() * sizeof(int32_t) + cameraName_.capacity());
}

void TAlarmLogInfoFrameSequence::Assign(const TBaseLogInfo& other) {
  TAlarmLogInfo::Assign(other);
  const auto* o = dynamic_cast<const TAlarmLogInfoFrameSequence*>(&other);
  if (!o || o == this) return;
  frameCount_ = o->frameCount_;
  offsets_ = o->offsets_;
  frames_.Bytes() = o->frames_.Bytes();
  frames_.SetPosition(0);
  cameraName_ = o->cameraName_;
}

void TAlarmLogInfoFrameSequence::AddFrame(TStream& jpeg) {
  TMemoryStream copy;
  copy.CopyFrom(jpeg, 0);
  AddFrame(copy.Memory(), copy.GetSize());
}

// Appends one picture to the shared buffer and records where it starts. Frames of 100 and 50 bytes
// give offsets 0 and 100 with 150 bytes of data. An empty frame is allowed and still takes an
// index.
void TAlarmLogInfoFrameSequence::AddFrame(const void* data, int64_t size) {
  const int64_t end = frames_.GetSize();
  // Offsets are 32-bit on the wire.
  if (size < 0 || end + size > std::numeric_limits<int32_t>::max()) throw Exception("Stream write error");
  offsets_.push_back(static_cast<int32_t>(end));
  // The stream may stand elsewhere, for instance at 0 after Assign or ReadParts, and writing there
  // would overwrite the first frame.
  frames_.SetPosition(end);
  if (size > 0) frames_.WriteBuffer(data, size);
  ++frameCount_;
}

void TAlarmLogInfoFrameSequence::ReserveFrames(int64_t bytes) {
  // reserve expects a total, so the bytes already held are added: 100 held and 400 announced ask
  // for 500. No frame is added by this.
  if (bytes > 0) frames_.Bytes().reserve(frames_.Bytes().size() + static_cast<size_t>(bytes));
}

void TAlarmLogInfoFrameSequence::ClearFrames() {
  frameCount_ = 0;
  offsets_.clear();
  frames_.Clear();
}

// Finds the bytes of a frame, end excluded. A frame ends where the next one starts, and the last
// ends with the data: with offsets 0 and 100 and 150 bytes, index 1 gives 100 to 150.
bool TAlarmLogInfoFrameSequence::FrameSpan(int index, int64_t& begin, int64_t& end) const {
  if (index < 0 || index >= frameCount_ || index >= static_cast<int>(offsets_.size())) return false;
  begin = offsets_[index];
  end = index + 1 < static_cast<int>(offsets_.size()) ? offsets_[index + 1]
                                                      : static_cast<int64_t>(frames_.Bytes().size());
  // Guards the callers' pointer arithmetic against offsets that run backwards or past the data;
  // equal ends are valid and mean an empty frame.
  return begin >= 0 && begin <= end && end <= static_cast<int64_t>(frames_.Bytes().size());
}

// With a bad index the target stream is left untouched. Otherwise its old content is replaced and
// it is rewound, ready for reading from the start.
bool TAlarmLogInfoFrameSequence::GetFrameImage(int index, TStream& jpeg) const {
  int64_t begin = 0, end = 0;
  if (!FrameSpan(index, begin, end)) return false;
  jpeg.SetSize(0);
  jpeg.SetPosition(0);
  if (end > begin) jpeg.WriteBuffer(frames_.Memory() + begin, end - begin);
  jpeg.SetPosition(0);
  return true;
}

bool TAlarmLogInfoFrameSequence::SaveFrame(int index, const std::string& fileName) const {
  int64_t begin = 0, end = 0;
  if (!FrameSpan(index, begin, end)) return false;
  // The result tells only whether the frame exists; the outcome of writing the file does not enter
  // into it.
  SaveBufferToFile(frames_.Memory() + begin, end - begin, fileName);
  return true;
}

void TAlarmLogInfoFrameSequence::WriteParts(TStream& s, bool compact) const {
  TAlarmLogInfo::WriteParts(s, compact);
  WriteInt32(s, frameCount_);
  // Without frames the offsets, data size and data are all left out, and the camera name follows
  // the count directly.
  if (frameCount_ > 0) {
    for (int i = 0; i < frameCount_; ++i) WriteInt32(s, i < static_cast<int>(offsets_.size()) ? offsets_[i] : 0);
    // The cast fits because AddFrame and ReadParts both keep the data within 32 bits.
    WriteInt32(s, static_cast<int32_t>(static_cast<int64_t>(frames_.Bytes().size())));
    s.WriteBuffer(frames_.Memory(), static_cast<int64_t>(frames_.Bytes().size()));
  }
  WriteStr(s, cameraName_);
  WriteZeros(s, 4);
}

void TAlarmLogInfoFrameSequence::ReadParts(TStream& s, bool compact) {
  TAlarmLogInfo::ReadParts(s, compact);
  const int32_t count = ReadInt32(s);
  std::vector<int32_t> offsets;
  TMemoryStream frames;
  // A count of zero or less reads as no frames. With 20 bytes left, 4 belong to the data size, so
  // at most (20 - 4) / 4 = 4 offsets are accepted.
  if (count > 0) {
    // The count, the data size and every offset are checked against the bytes
    // present before anything is allocated or used: frame i must lie inside the
    // data, after frame i-1.
    if (count > (s.Remaining() - 4) / 4) throw Exception("Stream I/O error");
    offsets.resize(static_cast<size_t>(count));
    for (auto& offset : offsets) offset = ReadInt32(s);
    const int32_t size = ReadInt32(s);
    if (size < 0 || size > s.Remaining()) throw Exception("Stream I/O error");
    // Starting at 0 also refuses a negative first offset. For 150 bytes of data, 0, 100, 150
    // passes with an empty last frame, while 0, 100, 90 is refused.
    int32_t previous = 0;
    for (const int32_t offset : offsets) {
      if (offset < previous || offset > size) throw Exception("Stream I/O error");
      previous = offset;
    }
    frames.SetSize(size);
    ReadBuf(s, frames.Memory(), size);
  }
  std::string cameraName = ReadStr(s);
  SkipZeros(s, 4);
  // Nothing of this class changes until all reads have succeeded, so a damaged entry cannot leave
  // a count that disagrees with its offsets. The count comes from the vector, which turns a
  // negative stored count into 0.
  frameCount_ = static_cast<int32_t>(offsets.size());
  offsets_ = std::move(offsets);
  frames_.Bytes() = std::move(frames.Bytes());
  frames_.SetPosition(0);
  cameraName_ = std::move(cameraName);
}

// ---- Factory and list -------------------------------------------------------------

std::unique_ptr<TBaseLogInfo> CreateLogInfo(int kind) {
  switch (kind) {
    case claiMotion:
      return std::make_unique<TMotionLogInfo>();
    case claiPowerMessage:
      return std::make_unique<TPowerMessageLogInfo>();
    case claiCameraInfo:
      return std::make_unique<TCameraInfo>();
    case claiAlarm:
      return std::make_unique<TAlarmLogInfo>();
    case claiAlarmFrameSequence:
      return std::make_unique<TAlarmLogInfoFrameSequence>();
    default:
      // Other kinds become plain entries that keep the low 8 bits of the number, so an unfamiliar
      // kind is still accepted.
      return std::make_unique<TBaseLogInfo>(std::string(), static_cast<TCameraLogAdvancedInfo>(kind & 0xFF));
  }
}

// The list keeps ownership; an index out of range gives null.
TBaseLogInfo* TLogInfoList::GetItem(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

// The entry must not be null, because writing and sorting use each item without a check.
void TLogInfoList::Add(std::unique_ptr<TBaseLogInfo> entry) { items_.push_back(std::move(entry)); }

// Hands the entry to the caller and closes the gap, so later entries move down by one index.
std::unique_ptr<TBaseLogInfo> TLogInfoList::Extract(int index) {
  if (index < 0 || index >= Count()) return nullptr;
  auto entry = std::move(items_[static_cast<size_t>(index)]);
  items_.erase(items_.begin() + index);
  return entry;
}

// The returned pointer is dropped at once, which destroys the entry; a bad index does nothing.
void TLogInfoList::Delete(int index) { Extract(index); }

void TLogInfoList::WriteToStream(TStream& s) const {
  LogInfoListIo([&] { WriteInt32(s, Count()); });
  // Entries go out from last to first while ReadFromStream appends, so a list A, B, C is read back
  // as C, B, A.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    const uint8_t kind = (*it)->GetKind();
    LogInfoListIo([&] { WriteBuf(s, &kind, 1); });
    (*it)->WriteToStream(s);
  }
}

void TLogInfoList::ReadFromStream(TStream& s) {
  // The old entries go first. If a later entry fails, those already read stay in the list and the
  // unfinished one is destroyed.
  Clear();
  int32_t count = 0;
  LogInfoListIo([&] { count = ReadInt32(s); });
  // A negative count runs no rounds and gives an empty list.
  for (int32_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    LogInfoListIo([&] { ReadBuf(s, &kind, 1); });
    // The kind byte must come first, since it decides which class reads the bytes that follow.
    auto entry = CreateLogInfo(kind);
    entry->ReadFromStream(s);
    items_.push_back(std::move(entry));
  }
}

void SortLogInfoList(TLogInfoList& list, bool descending) {
  auto& items = list.Items();
  // Entries with equal times keep their present order in both directions, because the comparison
  // is strict and the sort is stable.
  std::stable_sort(items.begin(), items.end(), [descending](const auto& a, const auto& b) {
    return descending ? a->GetTime() > b->GetTime() : a->GetTime() < b->GetTime();
  });
}

}  // namespace vistrel
