#pragma once
// Items of the text filters: a text, date or picture with its font and colours,
// placed in a corner of a camera picture or in the caption band of a live tile.
// Items are kept, stored with the camera settings and exchanged; the system
// draws none of them.
//
// Classes: TTextImageItem <- TStaticTextImageItem <- TCameraTextImageItem (a
// camera's text overlay), TCameraThumbFilterItem (caption band of a live tile).
// Stored items are created by id through the item class registry: 1 static
// text, 2 camera item. Thumbnail items (id 3) are built in code only and are not
// registered.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "core/base/DateUtils.h"
#include "core/media/Picture.h"
#include "core/platform/Stream.h"

namespace vistrel {

class TCommonCamera;

// The font of an item's text.
struct TTextFont {
  std::string Name = "Tahoma";  // the windows' default font
  int32_t Size = 8;
  bool Bold = false;
  bool Italic = false;
  uint32_t Color = 0x000000;  // 0x00BBGGRR
  bool operator==(const TTextFont&) const = default;
};

// Corners of the camera items.
enum TTextImageItemPosition : int32_t { tipTopLeft = 0, tipBottomLeft = 1, tipTopRight = 2, tipBottomRight = 3 };
// Kinds of the camera and thumbnail items.
enum TTextImageItemKind : int32_t {
  tikDateTime = 0,
  tikDate = 1,
  tikTime = 2,
  tikText = 3,
  tikPicture = 4,
  tikCaption = 5,
};

class TTextImageItem {
 public:
  explicit TTextImageItem(TCommonCamera* owner) : owner_(owner) {}
  virtual ~TTextImageItem() = default;

  // Stream form of this class (fields after the item id):
  //   font name (string), i32 font size, bool16 bold, bool16 italic, u32 font colour,
  //   i32 value A, i32 value B, bool16 visible, bool16 transparent, u32 colour
  virtual void LoadFromStream(TStream& stream);
  virtual void SaveToStream(TStream& stream) const;
  virtual std::string GetText() const { return {}; }
  virtual int32_t GetItemId() const = 0;

  // A registered item of the id, loaded from the stream; an id without a
  // registered class raises "Text image item class not found".
  static std::unique_ptr<TTextImageItem> Create(int32_t id, TStream& stream, TCommonCamera* owner);
  // A copy made through the stream form (the item's id must be registered).
  std::unique_ptr<TTextImageItem> Copy() const;

  TTextFont Font;
  int32_t ValueA = 0;  // stored, not used in drawing
  int32_t ValueB = 0;
  bool Visible = false;
  bool Transparent = false;
  uint32_t Color = 0xFFFFFF;  // background, or the transparent colour when transparent

  TCommonCamera* GetOwner() const { return owner_; }
  void SetOwner(TCommonCamera* owner) { owner_ = owner; }

 private:
  TCommonCamera* owner_;
};

class TStaticTextImageItem : public TTextImageItem {
 public:
  using TTextImageItem::TTextImageItem;
  // Adds: text (string).
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  // The text with one blank on each side.
  std::string GetText() const override { return " " + Text + " "; }
  int32_t GetItemId() const override { return 1; }

  std::string Text;
};

class TCameraTextImageItem : public TStaticTextImageItem {
 public:
  // The date-time starts at the time of creation.
  explicit TCameraTextImageItem(TCommonCamera* owner);
  // Adds: i32 position, i32 kind, i32 whole days of the date-time (truncated),
  // string of the fraction's decimal digits, bool16 picture empty, the picture
  // as a BMP file image when it is not empty.
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  // By kind: the date and time, the date or the time of the date-time (blank
  // on each side, empty for a date-time of 0 or less), the text, or nothing.
  std::string GetText() const override;
  int32_t GetItemId() const override { return 2; }

  int32_t Position = tipTopLeft;
  int32_t Kind = tikText;
  TDateTime DateTime;
  TPicture Picture;
};

class TCameraThumbFilterItem : public TStaticTextImageItem {
 public:
  explicit TCameraThumbFilterItem(TCommonCamera* owner);
  // Adds: i32 position, i32 kind, the date-time as the camera items store it. The level is not stored.
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  std::string GetText() const override;
  int32_t GetItemId() const override { return 3; }

  int32_t Position = tipTopLeft;  // 0 top band, 1 bottom band
  int32_t Kind = tikText;
  TDateTime DateTime;
  int32_t Level = 0;  // percentage of the band shading
};

// ---- Item class registry --------------------------------------------------------------

using TTextImageItemFactory = std::function<std::unique_ptr<TTextImageItem>(TCommonCamera* owner)>;

// Registering a class or an id a second time raises "Duplicate text image item class registration".
void RegisterTextImageItemClass(int32_t id, const std::type_info& itemClass, TTextImageItemFactory factory);
// Raises "Text image item class not found" for an id that is not registered.
const TTextImageItemFactory& FindTextImageItemClass(int32_t id);

// ---- Date-time in the item stream -----------------------------------------------------

// The whole days (truncated) and the decimal digits of the fraction, written with
// "." whatever the locale, never with an exponent ("" for a whole value):
// 45000.25 gives 45000 and "25".
void WriteItemDateTime(TStream& stream, TDateTime value);
// Reads them back as the decimal number "<whole>.<digits>" whatever the locale.
// Digits that still carry their separator ("0.25" or "0,25", from a writer that
// kept it) count from after it. Text that is no number raises
// "'<text>' is not a valid floating point value".
TDateTime ReadItemDateTime(TStream& stream);

}  // namespace vistrel
