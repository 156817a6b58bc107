#pragma once
// Picture filters: a camera's text overlay (TCameraTextIntoImage), the caption
// band and status marks of a live tile (TCameraThumbFilter) and the digital zoom
// of the live view (TZoomImage). Their settings are kept, stored with the camera
// settings and exchanged; the system draws no picture through the text filters
// (their Apply leaves the picture as it is). The zoom keeps its view and centre
// and Apply shows that view over the whole picture.
//
// Classes: TCommonImgFilter <- TTextIntoImage <- TCameraTextIntoImage,
// TCameraThumbFilter; TCommonImgFilter <- TZoomImage. Ids: 1 text filter,
// 2 camera overlay, 3 thumbnail filter, 4 zoom; the filter class registry holds 1 to 3.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/media/Picture.h"
#include "core/media/TextImageItem.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

class TCommonCamera;

class TCommonImgFilter {
 public:
  explicit TCommonImgFilter(TCommonCamera* owner) : owner_(owner) {}
  virtual ~TCommonImgFilter() = default;
  TCommonImgFilter(const TCommonImgFilter&) = delete;
  TCommonImgFilter& operator=(const TCommonImgFilter&) = delete;

  // The base stream form: one i32, 1.
  virtual void LoadFromStream(TStream& stream);
  virtual bool Apply(TPicture& /*picture*/) { return true; }
  virtual void SetOwner(TCommonCamera* owner);
  virtual void SaveToStream(TStream& stream) const;
  // Takes the source's settings; the base copies the owner.
  virtual void Assign(const TCommonImgFilter& source);
  virtual int32_t GetFilterId() const = 0;

  TCommonCamera* GetOwner() const;

 protected:
  mutable TCriticalSection lock_;
  TPicture workBitmap_;
  TCommonCamera* owner_;
};

class TTextIntoImage : public TCommonImgFilter {
 public:
  using TCommonImgFilter::TCommonImgFilter;
  // Stream form (the overlay stream of the camera settings):
  //   i32 item count, then per item: i32 item id and the item's stream form.
  // Items are created by id through the item class registry.
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  // Also sets every item's owner.
  void SetOwner(TCommonCamera* owner) override;
  // Copies the owner; from a text filter also the items, each copied through its
  // stream form and created anew by its id.
  void Assign(const TCommonImgFilter& source) override;
  int32_t GetFilterId() const override { return 1; }

  // The item stays owned by the filter.
  TTextImageItem* GetItem(int index) const;
  int ItemCount() const;
  void AddItem(std::unique_ptr<TTextImageItem> item);
  void ClearItems();

  static std::unique_ptr<TTextIntoImage> Create(TStream& stream, TCommonCamera* owner);

 protected:
  std::vector<std::unique_ptr<TTextImageItem>> items_;
};

class TCameraTextIntoImage : public TTextIntoImage {
 public:
  using TTextIntoImage::TTextIntoImage;
  int32_t GetFilterId() const override { return 2; }
  // Four camera items at the corners 0 to 3: text kind, empty, not visible, white.
  void SetDefaultItems();
  static std::unique_ptr<TCameraTextIntoImage> Create(TStream& stream, TCommonCamera* owner);
};

class TCameraThumbFilter : public TTextIntoImage {
 public:
  using TTextIntoImage::TTextIntoImage;
  int32_t GetFilterId() const override { return 3; }
  // Two thumbnail items, top and bottom band, both with the caption.
  void SetDefaultItems();

  std::string GetCaption() const;
  void SetCaption(const std::string& caption);
  // The border mark.
  void SetMark(bool enabled, uint32_t color);
  bool GetMark(uint32_t& color) const;
  // Status squares, drawn from the right in this order.
  void SetRedMark(bool on);
  void SetYellowMark(bool on);
  void SetGreenMark(bool on);
  bool GetRedMark() const;
  bool GetYellowMark() const;
  bool GetGreenMark() const;

 private:
  std::string caption_;
  bool mark_ = false;
  uint32_t markColor_ = 0;
  bool red_ = false;
  bool yellow_ = false;
  bool green_ = false;
};

class TZoomImage : public TCommonImgFilter {
 public:
  explicit TZoomImage(TCommonCamera* owner) : TCommonImgFilter(owner) {}
  int32_t GetFilterId() const override { return 4; }
  void Assign(const TCommonImgFilter& source) override;

  int32_t GetZoom() const;
  // 100 (none) to GetMaxZoom().
  void SetZoom(int32_t percent);
  void MoveLeft();
  void MoveRight();
  void MoveUp();
  void MoveDown();
  // Zoom 100, the centre in the middle of the last picture drawn ((0, 0) before any).
  void Reset();
  // Shows the view (the picture's size × 100 / zoom around the centre, pushed
  // back inside the picture) stretched over the whole picture. Nothing at zoom
  // 100 or for an empty picture.
  bool Apply(TPicture& picture) override;

  virtual int32_t GetMaxZoom() const { return 400; }
  // A quarter of the view; 0 before a picture was drawn.
  virtual int32_t GetVerticalStep() const;
  virtual int32_t GetHorizontalStep() const;

  void GetCentre(int32_t& x, int32_t& y) const;
  TRect GetView() const;

 private:
  int32_t zoom_ = 100;
  int32_t centreX_ = 0;
  int32_t centreY_ = 0;
  TRect view_;
  int32_t sourceWidth_ = 0;
  int32_t sourceHeight_ = 0;
};

// ---- Filter class registry -----------------------------------------------------------

using TImgFilterFactory = std::function<std::unique_ptr<TCommonImgFilter>(TCommonCamera* owner)>;

// Registering a class or an id a second time raises "Duplicate image filter class registration".
void RegisterImgFilterClass(int32_t id, const std::type_info& filterClass, TImgFilterFactory factory);
// Raises "Image filter class not found" for an id that is not registered.
const TImgFilterFactory& FindImgFilterClass(int32_t id);
// A registered filter of the id, loaded from the stream.
std::unique_ptr<TCommonImgFilter> CreateImgFilter(int32_t id, TStream& stream, TCommonCamera* owner);

}  // namespace vistrel
