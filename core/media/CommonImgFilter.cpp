/*
 * Keeps the settings of the picture filters, moves them to and from streams, and cuts out and
 * enlarges the zoomed part of a picture. A filter is made through the registry: the id picks a
 * factory, the factory gets the owner, and the new filter then loads itself from the stream. Text
 * filters hold a list of items that follow the filter's owner, while the zoom filter holds a
 * centre that moves shift and that drawing corrects. State is guarded by each filter's own lock,
 * which some methods take again while holding it, so the lock must be re-entrant.
 */
#include "core/media/CommonImgFilter.h"

#include <algorithm>
#include <cstring>

#include "core/base/ClassRegistry.h"
#include "core/base/Rounding.h"
#include "core/base/StreamEncoding.h"
#include "core/media/ThumbnailData.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {

TClassRegistry<TImgFilterFactory>& Registry() {
  // Built on first use, so the registrations below can run during static initialisation whatever
  // the order of other static objects.
  static TClassRegistry<TImgFilterFactory> registry("Duplicate image filter class registration",
                                                    "Image filter class not found");
  return registry;
}

// The filter classes that can be stored, registered when the program starts.
const bool kRegistered = [] {
  // Each id here equals the GetFilterId() of its class. Change both together, or a stored id would
  // create a different class.
  RegisterImgFilterClass(1, typeid(TTextIntoImage),
                         [](TCommonCamera* owner) { return std::make_unique<TTextIntoImage>(owner); });
  RegisterImgFilterClass(2, typeid(TCameraTextIntoImage),
                         [](TCommonCamera* owner) { return std::make_unique<TCameraTextIntoImage>(owner); });
  RegisterImgFilterClass(3, typeid(TCameraThumbFilter),
                         [](TCommonCamera* owner) { return std::make_unique<TCameraThumbFilter>(owner); });
  return true;
}();

}  // namespace

void RegisterImgFilterClass(int32_t id, const std::type_info& filterClass, TImgFilterFactory factory) {
  Registry().Register(id, filterClass, std::move(factory));
}

const TImgFilterFactory& FindImgFilterClass(int32_t id) {
  (void)kRegistered;
  return Registry().Find(id);
}

// The caller has already taken the id; the stream must stand at the start of the filter's own
// data. If loading throws, the half-loaded filter is freed.
std::unique_ptr<TCommonImgFilter> CreateImgFilter(int32_t id, TStream& stream, TCommonCamera* owner) {
  std::unique_ptr<TCommonImgFilter> filter = FindImgFilterClass(id)(owner);
  filter->LoadFromStream(stream);
  return filter;
}

// ---- TCommonImgFilter ----

void TCommonImgFilter::LoadFromStream(TStream& stream) {
  TLockGuard guard(lock_);
  // The value is read only to move the stream past it, matching the single number that
  // SaveToStream writes.
  ReadInt32(stream);
}

void TCommonImgFilter::SaveToStream(TStream& stream) const {
  TLockGuard guard(lock_);
  WriteInt32(stream, 1);
}

// The filter keeps a plain pointer and does not delete the owner.
void TCommonImgFilter::SetOwner(TCommonCamera* owner) {
  TLockGuard guard(lock_);
  owner_ = owner;
}

TCommonCamera* TCommonImgFilter::GetOwner() const {
  TLockGuard guard(lock_);
  return owner_;
}

void TCommonImgFilter::Assign(const TCommonImgFilter& source) {
  if (&source == this) return;
  // SetOwner is virtual, so a text filter passes the new owner on to its items here as well. The
  // source's lock is released before ours is taken.
  SetOwner(source.GetOwner());
}

// ---- TTextIntoImage ----

void TTextIntoImage::LoadFromStream(TStream& stream) {
  TLockGuard guard(lock_);
  // Items are added one by one as they are read, so a count that the stream
  // cannot hold ends in "Stream I/O error", not in a large reservation.
  const int32_t count = ReadInt32(stream);
  // Filled apart from items_, so a read that throws midway leaves the current items untouched. A
  // count of zero or less gives an empty list.
  std::vector<std::unique_ptr<TTextImageItem>> items;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t id = ReadInt32(stream);
    items.push_back(TTextImageItem::Create(id, stream, owner_));
  }
  items_ = std::move(items);
}

void TTextIntoImage::SaveToStream(TStream& stream) const {
  TLockGuard guard(lock_);
  WriteInt32(stream, static_cast<int32_t>(items_.size()));
  for (const auto& item : items_) {
    // The id goes first because loading needs it to choose the item's class before reading the
    // rest.
    WriteInt32(stream, item->GetItemId());
    item->SaveToStream(stream);
  }
}

void TTextIntoImage::SetOwner(TCommonCamera* owner) {
  TLockGuard guard(lock_);
  owner_ = owner;
  for (auto& item : items_) item->SetOwner(owner);
}

void TTextIntoImage::Assign(const TCommonImgFilter& source) {
  if (&source == this) return;
  TCommonImgFilter::Assign(source);
  // A source that is not a text filter hands over just its owner, and the items here stay.
  const auto* text = dynamic_cast<const TTextIntoImage*>(&source);
  if (text == nullptr) return;
  // Copy the source's items under its lock, then replace ours under our lock.
  std::vector<std::unique_ptr<TTextImageItem>> copies;
  {
    // The two locks are held one after the other, never together, so two filters assigned to each
    // other from two threads cannot deadlock.
    TLockGuard guard(text->lock_);
    for (const auto& item : text->items_) copies.push_back(item->Copy());
  }
  TLockGuard guard(lock_);
  for (auto& item : copies) item->SetOwner(owner_);
  items_ = std::move(copies);
}

// The lock covers the lookup, not later use of the pointer. It dangles once the items are cleared,
// loaded, assigned or reset to defaults.
TTextImageItem* TTextIntoImage::GetItem(int index) const {
  TLockGuard guard(lock_);
  if (index < 0 || index >= static_cast<int>(items_.size()))
    throw Exception("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<size_t>(index)].get();
}

int TTextIntoImage::ItemCount() const {
  TLockGuard guard(lock_);
  return static_cast<int>(items_.size());
}

// The item must not be null. It takes this filter's owner, replacing its own.
void TTextIntoImage::AddItem(std::unique_ptr<TTextImageItem> item) {
  TLockGuard guard(lock_);
  item->SetOwner(owner_);
  items_.push_back(std::move(item));
}

void TTextIntoImage::ClearItems() {
  TLockGuard guard(lock_);
  items_.clear();
}

std::unique_ptr<TTextIntoImage> TTextIntoImage::Create(TStream& stream, TCommonCamera* owner) {
  auto filter = std::make_unique<TTextIntoImage>(owner);
  filter->LoadFromStream(stream);
  return filter;
}

// ---- TCameraTextIntoImage ----

void TCameraTextIntoImage::SetDefaultItems() {
  TLockGuard guard(lock_);
  items_.clear();
  for (int32_t position = tipTopLeft; position <= tipBottomRight; ++position) {
    auto item = std::make_unique<TCameraTextImageItem>(owner_);
    item->Position = position;
    item->Kind = tikText;
    item->Visible = false;
    item->Color = 0xFFFFFF;
    items_.push_back(std::move(item));
  }
}

std::unique_ptr<TCameraTextIntoImage> TCameraTextIntoImage::Create(TStream& stream, TCommonCamera* owner) {
  auto filter = std::make_unique<TCameraTextIntoImage>(owner);
  filter->LoadFromStream(stream);
  return filter;
}

// ---- TCameraThumbFilter ----

void TCameraThumbFilter::SetDefaultItems() {
  TLockGuard guard(lock_);
  items_.clear();
  for (int32_t position = 0; position <= 1; ++position) {
    auto item = std::make_unique<TCameraThumbFilterItem>(owner_);
    item->Position = position;
    // The caption is copied at this moment, so call SetCaption first; a later change does not
    // reach items already made.
    item->Text = caption_;
    items_.push_back(std::move(item));
  }
}

std::string TCameraThumbFilter::GetCaption() const {
  TLockGuard guard(lock_);
  return caption_;
}

void TCameraThumbFilter::SetCaption(const std::string& caption) {
  TLockGuard guard(lock_);
  caption_ = caption;
}

void TCameraThumbFilter::SetMark(bool enabled, uint32_t color) {
  TLockGuard guard(lock_);
  mark_ = enabled;
  markColor_ = color;
}

// Flag and colour are read under one lock, so they belong to the same SetMark call. The colour is
// filled in even when the mark is off.
bool TCameraThumbFilter::GetMark(uint32_t& color) const {
  TLockGuard guard(lock_);
  color = markColor_;
  return mark_;
}

void TCameraThumbFilter::SetRedMark(bool on) {
  TLockGuard guard(lock_);
  red_ = on;
}

void TCameraThumbFilter::SetYellowMark(bool on) {
  TLockGuard guard(lock_);
  yellow_ = on;
}

void TCameraThumbFilter::SetGreenMark(bool on) {
  TLockGuard guard(lock_);
  green_ = on;
}

bool TCameraThumbFilter::GetRedMark() const {
  TLockGuard guard(lock_);
  return red_;
}

bool TCameraThumbFilter::GetYellowMark() const {
  TLockGuard guard(lock_);
  return yellow_;
}

bool TCameraThumbFilter::GetGreenMark() const {
  TLockGuard guard(lock_);
  return green_;
}

// ---- TZoomImage ----

void TZoomImage::Assign(const TCommonImgFilter& source) {
  if (&source == this) return;
  TCommonImgFilter::Assign(source);
  const auto* zoom = dynamic_cast<const TZoomImage*>(&source);
  if (zoom == nullptr) return;
  // Copied through locals so that only one filter's lock is held at a time.
  int32_t z, cx, cy, sw, sh;
  TRect view;
  {
    TLockGuard guard(zoom->lock_);
    z = zoom->zoom_;
    cx = zoom->centreX_;
    cy = zoom->centreY_;
    view = zoom->view_;
    sw = zoom->sourceWidth_;
    sh = zoom->sourceHeight_;
  }
  TLockGuard guard(lock_);
  zoom_ = z;
  centreX_ = cx;
  centreY_ = cy;
  view_ = view;
  sourceWidth_ = sw;
  sourceHeight_ = sh;
}

int32_t TZoomImage::GetZoom() const {
  TLockGuard guard(lock_);
  return zoom_;
}

void TZoomImage::SetZoom(int32_t percent) {
  const int32_t maxZoom = GetMaxZoom();
  TLockGuard guard(lock_);
  // With the default maximum of 400, a request for 50 becomes 100 and one for 900 becomes 400.
  zoom_ = std::max(100, std::min(maxZoom, percent));
}

int32_t TZoomImage::GetHorizontalStep() const {
  TLockGuard guard(lock_);
  // A view 320 wide gives a step of 80; one narrower than 4 gives 0.
  return view_.Width() / 4;
}

int32_t TZoomImage::GetVerticalStep() const {
  TLockGuard guard(lock_);
  return view_.Height() / 4;
}

void TZoomImage::MoveLeft() {
  TLockGuard guard(lock_);
  // The centre may leave the picture here; the next Apply that draws a zoomed view pulls it back.
  centreX_ -= GetHorizontalStep();
}

void TZoomImage::MoveRight() {
  TLockGuard guard(lock_);
  centreX_ += GetHorizontalStep();
}

void TZoomImage::MoveUp() {
  TLockGuard guard(lock_);
  centreY_ -= GetVerticalStep();
}

void TZoomImage::MoveDown() {
  TLockGuard guard(lock_);
  centreY_ += GetVerticalStep();
}

void TZoomImage::Reset() {
  TLockGuard guard(lock_);
  zoom_ = 100;
  // Before any zoomed drawing the sizes are 0, giving (0, 0), which Apply takes as no centre
  // chosen yet.
  centreX_ = sourceWidth_ / 2;
  centreY_ = sourceHeight_ / 2;
}

void TZoomImage::GetCentre(int32_t& x, int32_t& y) const {
  TLockGuard guard(lock_);
  x = centreX_;
  y = centreY_;
}

TRect TZoomImage::GetView() const {
  TLockGuard guard(lock_);
  return view_;
}

bool TZoomImage::Apply(TPicture& picture) {
  TLockGuard guard(lock_);
  // Leaving here keeps the view and source size of the last zoomed picture, and the steps and
  // Reset go on using them.
  if (zoom_ == 100 || picture.Empty()) return true;
  const int32_t width = picture.Width(), height = picture.Height();
  // The product is 64-bit so that it cannot overflow. At zoom 200 a 640 × 480 picture gives a 320
  // × 240 view. The cap at the picture's size keeps the upper limits of the clamps below from
  // going negative.
  const int32_t viewWidth = static_cast<int32_t>(std::min<int64_t>(RoundRatio(int64_t{width} * 100, zoom_), width));
  const int32_t viewHeight = static_cast<int32_t>(std::min<int64_t>(RoundRatio(int64_t{height} * 100, zoom_), height));
  if (centreX_ == 0 && centreY_ == 0) {
    centreX_ = width / 2;
    centreY_ = height / 2;
  }
  // With width 640, view 320 and centre 600, left would be 440; it is clamped to 320 and the
  // centre becomes 480. Storing the corrected centre lets the next move the other way take effect
  // at once.
  int32_t left = centreX_ - viewWidth / 2;
  int32_t top = centreY_ - viewHeight / 2;
  left = std::clamp(left, 0, width - viewWidth);  // pushed back inside, the centre with it
  top = std::clamp(top, 0, height - viewHeight);
  centreX_ = left + viewWidth / 2;
  centreY_ = top + viewHeight / 2;
  view_ = {left, top, left + viewWidth, top + viewHeight};
  sourceWidth_ = width;
  sourceHeight_ = height;

  // The view is copied out first because the stretch overwrites the same picture it would
  // otherwise be reading. Pixels take 3 bytes, hence the factor in the offset and the length.
  workBitmap_.SetSize(viewWidth, viewHeight);
  for (int32_t y = 0; y < viewHeight; ++y)
    std::memcpy(workBitmap_.ScanLine(y), picture.ScanLine(top + y) + 3 * left, static_cast<size_t>(viewWidth) * 3);
  StretchDraw(picture, {0, 0, width, height}, workBitmap_, {0, 0, viewWidth, viewHeight});
  return true;
}

}  // namespace vistrel
