/*
 * Saves and loads text items as binary records and composes the text that dated items show. The
 * records carry no field names, so each class lets its base class read or write first and then
 * handles its own fields in the same order both ways. A registry maps an id to a factory; creating
 * an item looks up the factory, builds the item for its owner and lets it load itself. The id is
 * not part of what the items write here, so whoever stores a record must keep the id beside it.
 */
#include "core/media/TextImageItem.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/base/ClassRegistry.h"
#include "core/base/DateUtils.h"
#include "core/base/StreamEncoding.h"

namespace vistrel {

namespace {

// True is stored as -1 in 16 bits; on reading, any value other than 0 counts as true.
void WriteBool16(TStream& s, bool value) { WriteInt16(s, value ? -1 : 0); }
bool ReadBool16(TStream& s) { return ReadInt16(s) != 0; }

// ---- Registry ----

TClassRegistry<TTextImageItemFactory>& Registry() {
  // Built on first use, so registrations that run during program start find it ready whatever the
  // order in which source files are initialised.
  static TClassRegistry<TTextImageItemFactory> registry("Duplicate text image item class registration",
                                                        "Text image item class not found");
  return registry;
}

// The stored item classes, registered when the program starts.
const bool kRegistered = [] {
  RegisterTextImageItemClass(1, typeid(TStaticTextImageItem),
                             [](TCommonCamera* owner) { return std::make_unique<TStaticTextImageItem>(owner); });
  RegisterTextImageItemClass(2, typeid(TCameraTextImageItem),
                             [](TCommonCamera* owner) { return std::make_unique<TCameraTextImageItem>(owner); });
  return true;
}();

// The date kinds ignore the text and give an empty string for a date-time of 0 or less. The text
// kinds ignore the date-time and add their blanks even around an empty text, which then yields two
// blanks.
std::string DateTimeText(int32_t kind, TDateTime dt, const std::string& text) {
  switch (kind) {
    case tikDateTime:
      return dt > 0 ? " " + FormatDateTime("dd.mm.yy hh:nn:ss:zzz", dt) + " " : std::string();
    case tikDate:
      return dt > 0 ? " " + FormatDateTime("dd.mm.yy", dt) + " " : std::string();
    case tikTime:
      return dt > 0 ? " " + FormatDateTime("hh:nn:ss", dt) + " " : std::string();
    case tikText:
    case tikCaption:
      return " " + text + " ";
    default:  // a picture, or a kind this program does not know
      return {};
  }
}

// Corner, kind and date-time: what camera and thumbnail items add to the text.
void LoadPlacement(TStream& s, int32_t& position, int32_t& kind, TDateTime& dateTime) {
  // SavePlacement writes these three in the same order; change both together, or stored items can
  // no longer be read.
  position = ReadInt32(s);
  kind = ReadInt32(s);
  dateTime = ReadItemDateTime(s);
}

void SavePlacement(TStream& s, int32_t position, int32_t kind, TDateTime dateTime) {
  WriteInt32(s, position);
  WriteInt32(s, kind);
  WriteItemDateTime(s, dateTime);
}

}  // namespace

void RegisterTextImageItemClass(int32_t id, const std::type_info& itemClass, TTextImageItemFactory factory) {
  Registry().Register(id, itemClass, std::move(factory));
}

const TTextImageItemFactory& FindTextImageItemClass(int32_t id) {
  (void)kRegistered;
  return Registry().Find(id);
}

// ---- Date-time ----

void WriteItemDateTime(TStream& stream, TDateTime value) {
  // The value is split into whole days and the decimal digits of the fraction: 45000.25 is stored
  // as 45000 and "25". Infinite values and NaN skip the split and are stored as 0 without digits.
  int32_t whole = 0;
  std::string digits;
  if (std::isfinite(value)) {
    const double days = std::trunc(value);
    // Converting a double outside the 32-bit range to an integer is undefined, hence the clamp
    // first.
    whole = static_cast<int32_t>(std::clamp(days, -2147483648.0, 2147483647.0));
    const double fraction = std::fabs(value - days);
    if (fraction > 0) {
      // The shortest text that reads back as the same fraction, in plain decimal
      // notation: no exponent, "." as the separator.
      char buffer[512];
      // Fixed notation can get long for tiny fractions: 5e-324 takes 326 characters, which the
      // buffer still holds.
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, fraction, std::chars_format::fixed);
      const std::string text(buffer, result.ptr);
      // The fraction is below 1, so what stands before the point is just "0" and can be dropped.
      const size_t point = text.find('.');
      if (point != std::string::npos) digits = text.substr(point + 1);
    }
  }
  WriteInt32(stream, whole);
  WriteStr(stream, digits);
}

TDateTime ReadItemDateTime(TStream& stream) {
  const int32_t whole = ReadInt32(stream);
  std::string digits = ReadStr(stream);
  // Accepts digits stored with a prefix and either separator: "0,25" and "0.25" both become "25".
  const size_t separator = digits.find_last_of(".,");
  if (separator != std::string::npos) digits.erase(0, separator + 1);
  if (digits.empty()) return whole;
  // Joining the parts as text keeps leading zeros in their place: 45000 with "05" reads as
  // 45000.05.
  const std::string text = std::to_string(whole) + "." + digits;
  // The number parser alone would also accept an exponent, as in "5e3", so the digits are tested
  // separately.
  const bool onlyDigits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (!onlyDigits || result.ec != std::errc() || result.ptr != text.data() + text.size())
    throw Exception("'" + text + "' is not a valid floating point value");
  return value;
}

// ---- TTextImageItem ----

void TTextImageItem::LoadFromStream(TStream& stream) {
  // Everything is read into locals and assigned at the end, so a read that raises leaves these
  // base fields unchanged. The derived classes assign their own fields as they read.
  TTextFont font;
  font.Name = ReadStr(stream);
  font.Size = ReadInt32(stream);
  font.Bold = ReadBool16(stream);
  font.Italic = ReadBool16(stream);
  font.Color = ReadInt32B(stream);
  const int32_t valueA = ReadInt32(stream);
  const int32_t valueB = ReadInt32(stream);
  const bool visible = ReadBool16(stream);
  const bool transparent = ReadBool16(stream);
  const uint32_t color = ReadInt32B(stream);
  Font = font;
  ValueA = valueA;
  ValueB = valueB;
  Visible = visible;
  Transparent = transparent;
  Color = color;
}

// Order and widths must match LoadFromStream field by field, including the separate Int32B calls
// for the two colours.
void TTextImageItem::SaveToStream(TStream& stream) const {
  WriteStr(stream, Font.Name);
  WriteInt32(stream, Font.Size);
  WriteBool16(stream, Font.Bold);
  WriteBool16(stream, Font.Italic);
  WriteInt32B(stream, Font.Color);
  WriteInt32(stream, ValueA);
  WriteInt32(stream, ValueB);
  WriteBool16(stream, Visible);
  WriteBool16(stream, Transparent);
  WriteInt32B(stream, Color);
}

std::unique_ptr<TTextImageItem> TTextImageItem::Create(int32_t id, TStream& stream, TCommonCamera* owner) {
  // The id is resolved before anything is read from the stream. If loading raises, the half-loaded
  // item is freed with its pointer.
  std::unique_ptr<TTextImageItem> item = FindTextImageItemClass(id)(owner);
  item->LoadFromStream(stream);
  return item;
}

std::unique_ptr<TTextImageItem> TTextImageItem::Copy() const {
  // A copy is a round trip through the stream format, so a field that SaveToStream leaves out does
  // not reach the copy. The copy gets the same owner.
  TMemoryStream stream;
  SaveToStream(stream);
  // Writing leaves the position at the end; loading has to start at the beginning again.
  stream.SetPosition(0);
  return Create(GetItemId(), stream, owner_);
}

// ---- TStaticTextImageItem ----

void TStaticTextImageItem::LoadFromStream(TStream& stream) {
  TTextImageItem::LoadFromStream(stream);
  // The text follows directly behind the base record, and the classes derived from this one append
  // their fields after it.
  Text = ReadStr(stream);
}

void TStaticTextImageItem::SaveToStream(TStream& stream) const {
  TTextImageItem::SaveToStream(stream);
  WriteStr(stream, Text);
}

// ---- TCameraTextImageItem ----

TCameraTextImageItem::TCameraTextImageItem(TCommonCamera* owner) : TStaticTextImageItem(owner), DateTime(Now()) {}

void TCameraTextImageItem::LoadFromStream(TStream& stream) {
  TStaticTextImageItem::LoadFromStream(stream);
  LoadPlacement(stream, Position, Kind, DateTime);
  // The flag says that the picture is missing: any value but 0 means no image follows, 0 means a
  // BMP file image comes next. That image carries its own length, so no separate size is stored.
  if (ReadInt16(stream) != 0) {
    Picture.Clear();
  } else {
    Picture.LoadBmpFromStream(stream);
  }
}

void TCameraTextImageItem::SaveToStream(TStream& stream) const {
  TStaticTextImageItem::SaveToStream(stream);
  SavePlacement(stream, Position, Kind, DateTime);
  // Must be written even without a picture, because the loader expects the flag in each record.
  WriteBool16(stream, Picture.Empty());
  if (!Picture.Empty()) Picture.SaveBmpToStream(stream);
}

std::string TCameraTextImageItem::GetText() const { return DateTimeText(Kind, DateTime, Text); }

// ---- TCameraThumbFilterItem ----

TCameraThumbFilterItem::TCameraThumbFilterItem(TCommonCamera* owner) : TStaticTextImageItem(owner), DateTime(Now()) {}

// Reads the same placement fields as the camera item but no picture flag, so the two record
// layouts are not interchangeable.
void TCameraThumbFilterItem::LoadFromStream(TStream& stream) {
  TStaticTextImageItem::LoadFromStream(stream);
  LoadPlacement(stream, Position, Kind, DateTime);
}

void TCameraThumbFilterItem::SaveToStream(TStream& stream) const {
  TStaticTextImageItem::SaveToStream(stream);
  SavePlacement(stream, Position, Kind, DateTime);
}

std::string TCameraThumbFilterItem::GetText() const { return DateTimeText(Kind, DateTime, Text); }

}  // namespace vistrel
