// Image filters and their items: the overlay stream against bytes laid out by
// hand, the registries, item texts, the zoom state.
#include "core/media/CommonImgFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "core/base/DateUtils.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::Bytes;

namespace {

// These addresses belong to no camera and may only be stored and compared, never followed. Two
// different values let a test see which owner a filter or an item ended up with.
TCommonCamera* const kCamera = reinterpret_cast<TCommonCamera*>(0x1000);
TCommonCamera* const kOtherCamera = reinterpret_cast<TCommonCamera*>(0x2000);

// The filter's stream form as a string, for comparing with bytes laid out by hand.
std::string Saved(const TCommonImgFilter& f) {
  TMemoryStream s;
  f.SaveToStream(s);
  return {s.Bytes().begin(), s.Bytes().end()};
}

// The item part that every item starts with.
Bytes& ItemBase(Bytes& b, const std::string& font, int size, bool bold, bool italic, uint32_t fontColor, int a,
                int bValue, bool visible, bool transparent, uint32_t color) {
  // A bool16 that is true is stored as -1, both bytes FF, not as 1. The order of the fields is the
  // stream form of the base item class, and the fields of derived classes are appended by the
  // caller.
  return b.str(font)
      .i32(size)
      .i16(bold ? -1 : 0)
      .i16(italic ? -1 : 0)
      .u32(fontColor)
      .i32(a)
      .i32(bValue)
      .i16(visible ? -1 : 0)
      .i16(transparent ? -1 : 0)
      .u32(color);
}

// Two items: a static text and a camera date item without picture.
std::string TwoItemOverlay() {
  // The count comes first, then for each item its id and its fields. The id has to precede the
  // fields, since the reader needs it to choose the class that reads them. The bytes serve both
  // the writing and the reading tests.
  Bytes b;
  b.i32(2);
  b.i32(1);
  ItemBase(b, "Arial", 10, true, false, 0x0000FF, 5, -6, true, false, 0xFFFFFF).str("Vchod");
  b.i32(2);
  ItemBase(b, "Tahoma", 8, false, true, 0, 0, 0, false, true, 0x00FF00)
      .str("")
      .i32(3)      // bottom right
      .i32(0)      // date and time
      .i32(45000)  // whole days
      .str("25")   // the fraction's digits
      .i16(-1);    // no picture
  return b.data();
}

}  // namespace

// Fields that are not set here count on their defaults: the date item's values, visibility and
// text must come out as 0, false and "", as the expected bytes have them.
TEST(CameraTextIntoImage, OverlayStreamLayout) {
  TCameraTextIntoImage overlay(kCamera);
  auto text = std::make_unique<TStaticTextImageItem>(nullptr);
  text->Font = {"Arial", 10, true, false, 0x0000FF};
  text->ValueA = 5;
  text->ValueB = -6;
  text->Visible = true;
  text->Text = "Vchod";
  overlay.AddItem(std::move(text));
  auto date = std::make_unique<TCameraTextImageItem>(nullptr);
  date->Font = {"Tahoma", 8, false, true, 0};
  date->Transparent = true;
  date->Color = 0x00FF00;
  date->Position = tipBottomRight;
  date->Kind = tikDateTime;
  // Stored as the whole days 45000 and the digits "25".
  date->DateTime = 45000.25;
  overlay.AddItem(std::move(date));
  EXPECT_EQ(Saved(overlay), TwoItemOverlay());
}

TEST(CameraTextIntoImage, OverlayStreamReadsBackEveryField) {
  // The four extra bytes show that loading stops right after the last item and leaves what follows
  // in the stream to the next reader.
  const std::string bytes = TwoItemOverlay() + std::string("tail");
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto overlay = TCameraTextIntoImage::Create(s, kCamera);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(bytes.size() - 4));
  ASSERT_EQ(overlay->ItemCount(), 2);
  auto* text = dynamic_cast<TStaticTextImageItem*>(overlay->GetItem(0));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->GetItemId(), 1);
  EXPECT_EQ(text->Font, (TTextFont{"Arial", 10, true, false, 0x0000FF}));
  EXPECT_EQ(text->ValueA, 5);
  EXPECT_EQ(text->ValueB, -6);
  EXPECT_TRUE(text->Visible);
  EXPECT_FALSE(text->Transparent);
  EXPECT_EQ(text->Color, 0xFFFFFFu);
  EXPECT_EQ(text->Text, "Vchod");
  // The stream holds no owner. The item gets the one that was passed to Create.
  EXPECT_EQ(text->GetOwner(), kCamera);
  auto* date = dynamic_cast<TCameraTextImageItem*>(overlay->GetItem(1));
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(date->Position, 3);
  EXPECT_EQ(date->Kind, 0);
  EXPECT_EQ(date->DateTime, 45000.25);
  EXPECT_TRUE(date->Picture.Empty());
  EXPECT_TRUE(date->Transparent);
  // Saving again must give the same bytes, which also covers fields that are not compared one by
  // one above.
  EXPECT_EQ(Saved(*overlay), TwoItemOverlay());
}

// The BMP image is complete with its own headers: 14 bytes of file header, 40 of info header and 4
// of pixels make the 58 given as its size, and the pixels start at 54. The single pixel of 3 bytes
// is padded to a row of 4.
TEST(CameraTextIntoImage, PictureItemCarriesABmpImage) {
  Bytes b;
  b.i32(1).i32(2);
  ItemBase(b, "Arial", 8, false, false, 0, 0, 0, true, true, 0xFF00FF)
      .str("")
      .i32(0)
      .i32(4)  // picture
      .i32(0)
      .str("")
      .i16(0)  // picture present
      .raw("BM")
      .u32(58)
      .u32(0)
      .u32(54)
      .u32(40)
      .i32(1)
      .i32(1)
      .i16(1)
      .i16(24)
      .u32(0)
      .u32(4)
      .zeros(16)
      .raw({10, 20, 30, 0});
  const std::string bytes = b.data();
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto overlay = TCameraTextIntoImage::Create(s, nullptr);
  auto* item = dynamic_cast<TCameraTextImageItem*>(overlay->GetItem(0));
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->Picture.Width(), 1);
  // The pixel is blue 10, green 20, red 30, so index 2 is red.
  EXPECT_EQ(item->Picture.ScanLine(0)[2], 30);
  // Whole days 0 with empty digits read as 0, not as an error.
  EXPECT_EQ(item->DateTime, 0);
  EXPECT_EQ(item->GetText(), "");
  // The headers must be rebuilt byte for byte, with the image size of 4 and the zeros in the last
  // 16 header bytes.
  EXPECT_EQ(Saved(*overlay), bytes);
}

// The whole part is cut towards zero, so -1.25 gives -1 and the digits carry no sign. Leading
// zeros of the digits count: without them 45000.00001 would read back as about 45000.1.
TEST(CameraTextIntoImage, DateTimeFractionIsPlainDigits) {
  struct Case {
    double value;
    int32_t whole;
    const char* digits;
  } cases[] = {
      {45000.25, 45000, "25"},
      {45000.0, 45000, ""},
      {0.5, 0, "5"},
      {-1.25, -1, "25"},
      {45000.00001, 45000, "000010000003385357559"},  // the double nearest 45000.00001, no exponent
      {44927.123456789, 44927, "12345678899873747"},  // the fraction of the stored double
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TMemoryStream s;
    WriteItemDateTime(s, c.value);
    EXPECT_EQ(std::string(s.Bytes().begin(), s.Bytes().end()), Bytes().i32(c.whole).str(c.digits).data());
    s.SetPosition(0);
    // Compared exactly: the digits must be enough to give the same double again, not just a near
    // one.
    EXPECT_EQ(ReadItemDateTime(s), c.value);
  }
}

// The digits are a fraction, not a number of their own: "5" means .5 and "25" means .25. With a
// separator in the text, what stands before it is left out, so "0,25" is also .25.
TEST(CameraTextIntoImage, DateTimeReadsWhateverTheSeparator) {
  struct Case {
    const char* digits;
    double value;
  } cases[] = {{"25", 45000.25}, {"", 45000}, {"0,25", 45000.25}, {"0.25", 45000.25}, {"5", 45000.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    const std::string bytes = Bytes().i32(45000).str(c.digits).data();
    TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(ReadItemDateTime(s), c.value);
  }
  // A sign, an exponent or a leading blank is what a general number parser might let through, so
  // they are tried here along with a stray letter. The message shows the joined text, with the
  // whole days and the point in front.
  for (const char* bad : {"2x", "-5", "25e3", " 25"}) {
    SCOPED_TRACE(bad);
    const std::string bytes = Bytes().i32(45000).str(bad).data();
    TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    try {
      ReadItemDateTime(s);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "'45000." + std::string(bad) + "' is not a valid floating point value");
    }
  }
}

// A load that fails must not change the overlay. It starts with the four default items, and they
// must still be there after an unknown id, a count with no items behind it or an item that ends
// too early. The new items therefore may replace the old ones only after the last has been read.
TEST(CameraTextIntoImage, StreamErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"thumbnail item id 3 is not registered", Bytes().i32(1).i32(3).zeros(64).data(),
       "Text image item class not found"},
      {"unknown item id", Bytes().i32(1).i32(99).data(), "Text image item class not found"},
      {"count larger than the items present", Bytes().i32(1000000).data(), "Stream I/O error"},
      {"item cut short", TwoItemOverlay().substr(0, 30), "Stream I/O error"},
      {"no count", "", "Stream I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCameraTextIntoImage overlay(nullptr);
    overlay.SetDefaultItems();
    TReadOnlyMemoryStream s(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
    try {
      overlay.LoadFromStream(s);
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(overlay.ItemCount(), 4);  // the old items stay
  }
}

// The items come in the order of the position values, so index and corner agree: 0 top left, 1
// bottom left, 2 top right, 3 bottom right.
TEST(CameraTextIntoImage, DefaultItemsAreFourHiddenCornerTexts) {
  TCameraTextIntoImage overlay(kCamera);
  overlay.SetDefaultItems();
  ASSERT_EQ(overlay.ItemCount(), 4);
  for (int i = 0; i < 4; ++i) {
    auto* item = dynamic_cast<TCameraTextImageItem*>(overlay.GetItem(i));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Position, i);
    EXPECT_EQ(item->Kind, tikText);
    EXPECT_EQ(item->Text, "");
    EXPECT_FALSE(item->Visible);
    EXPECT_EQ(item->Color, 0xFFFFFFu);
    EXPECT_EQ(item->GetOwner(), kCamera);
    EXPECT_GT(item->DateTime, 40000);  // the time of creation
  }
  EXPECT_EQ(overlay.GetFilterId(), 2);
}

// A copy must share nothing with its source: the items are different objects with equal bytes, and
// a later change to the source's text does not reach the copy. The picture is set so that the copy
// is also tried with image data in the stream.
TEST(CameraTextIntoImage, AssignCopiesItemsThroughTheirStreamForm) {
  TCameraTextIntoImage source(kCamera);
  source.SetDefaultItems();
  dynamic_cast<TCameraTextImageItem*>(source.GetItem(2))->Text = "Brána";
  dynamic_cast<TCameraTextImageItem*>(source.GetItem(2))->Picture.SetSize(2, 1);
  dynamic_cast<TCameraTextImageItem*>(source.GetItem(2))->Picture.Fill(1, 2, 3);
  TCameraTextIntoImage copy(kOtherCamera);
  copy.Assign(source);
  // The source's owner replaces the one given to the copy at its creation.
  EXPECT_EQ(copy.GetOwner(), kCamera);
  ASSERT_EQ(copy.ItemCount(), 4);
  EXPECT_NE(copy.GetItem(2), source.GetItem(2));
  EXPECT_EQ(Saved(copy), Saved(source));
  dynamic_cast<TCameraTextImageItem*>(source.GetItem(2))->Text = "changed";
  EXPECT_EQ(dynamic_cast<TCameraTextImageItem*>(copy.GetItem(2))->Text, "Brána");
  // Changing the filter's owner must pass the new one on to its items.
  copy.SetOwner(kOtherCamera);
  EXPECT_EQ(copy.GetItem(3)->GetOwner(), kOtherCamera);
  // From a filter that is no text filter only the owner comes over.
  TZoomImage zoom(nullptr);
  // The zoom filter's owner is null, and that is taken over as well, while the four items stay.
  copy.Assign(zoom);
  EXPECT_EQ(copy.GetOwner(), nullptr);
  EXPECT_EQ(copy.ItemCount(), 4);
}

// Camera and thumbnail items must give the same texts, so both run through the same table. A date
// that is 0 or negative empties the three date kinds only, and an unknown kind such as 9 gives an
// empty text.
TEST(TextImageItem, TextsByKind) {
  // The milliseconds are set because the combined kind shows them, as ":123", and the plain time
  // does not.
  const TDateTime dt = EncodeDateTime(2023, 3, 17, 14, 5, 9, 123);
  struct Case {
    int32_t kind;
    TDateTime dt;
    const char* text;
  } cases[] = {
      {tikDateTime, dt, " 17.03.23 14:05:09:123 "},
      {tikDate, dt, " 17.03.23 "},
      {tikTime, dt, " 14:05:09 "},
      {tikText, dt, " Dvůr "},
      {tikPicture, dt, ""},
      {tikCaption, dt, " Dvůr "},
      {9, dt, ""},
      {tikDateTime, 0, ""},
      {tikDate, -1.5, ""},
      {tikTime, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.dt));
    TCameraTextImageItem item(nullptr);
    item.Kind = c.kind;
    item.DateTime = c.dt;
    item.Text = "Dvůr";
    EXPECT_EQ(item.GetText(), c.text);
    TCameraThumbFilterItem thumb(nullptr);
    thumb.Kind = c.kind;
    thumb.DateTime = c.dt;
    thumb.Text = "Dvůr";
    EXPECT_EQ(thumb.GetText(), c.text);
  }
  TStaticTextImageItem plain(nullptr);
  plain.Text = "x";
  EXPECT_EQ(plain.GetText(), " x ");
  EXPECT_EQ(plain.GetItemId(), 1);
}

// A registration is refused when either the class or the id is already taken, so the cases vary
// one while the other is free: a known class under the new id 77, and the unregistered zoom class
// under the taken id 3. The factories may be null, since these calls must raise and leave the
// registry as it was.
TEST(ImgFilterRegistry, DuplicatesAndLookups) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"filter class again", [] { RegisterImgFilterClass(2, typeid(TCameraTextIntoImage), nullptr); },
       "Duplicate image filter class registration"},
      {"filter class under a new id", [] { RegisterImgFilterClass(77, typeid(TTextIntoImage), nullptr); },
       "Duplicate image filter class registration"},
      {"another class under a taken id", [] { RegisterImgFilterClass(3, typeid(TZoomImage), nullptr); },
       "Duplicate image filter class registration"},
      {"item class again", [] { RegisterTextImageItemClass(1, typeid(TStaticTextImageItem), nullptr); },
       "Duplicate text image item class registration"},
      {"item class under a taken id", [] { RegisterTextImageItemClass(2, typeid(TCameraThumbFilterItem), nullptr); },
       "Duplicate text image item class registration"},
      {"zoom is not registered", [] { FindImgFilterClass(4); }, "Image filter class not found"},
      {"thumbnail item is not registered", [] { FindTextImageItemClass(3); }, "Text image item class not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      FAIL();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A filter must report the id it is registered under, or its saved form would be created again
  // as another class.
  for (int32_t id : {1, 2, 3}) {
    auto filter = FindImgFilterClass(id)(kCamera);
    EXPECT_EQ(filter->GetFilterId(), id);
    EXPECT_EQ(filter->GetOwner(), kCamera);
  }
  // The filter id is passed as an argument and is not in the stream, which starts with the item
  // count.
  const std::string bytes = TwoItemOverlay();
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto filter = CreateImgFilter(2, s, nullptr);
  EXPECT_EQ(dynamic_cast<TTextIntoImage&>(*filter).ItemCount(), 2);
}

// The caption is set first, since the default items take their text from it when they are made.
// Their index is their band: 0 the top one, 1 the bottom one.
TEST(CameraThumbFilter, DefaultItemsCarryTheCaption) {
  TCameraThumbFilter thumb(kCamera);
  thumb.SetCaption("Sklad");
  thumb.SetDefaultItems();
  ASSERT_EQ(thumb.ItemCount(), 2);
  for (int i = 0; i < 2; ++i) {
    auto* item = dynamic_cast<TCameraThumbFilterItem*>(thumb.GetItem(i));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Position, i);
    EXPECT_EQ(item->Text, "Sklad");
    EXPECT_EQ(item->GetItemId(), 3);
  }
  // GetMark returns whether the mark is on and gives its colour through the argument. The red mark
  // is separate, and setting it must not turn on the yellow or green one.
  thumb.SetMark(true, 0xFFFFFF);
  thumb.SetRedMark(true);
  uint32_t color = 0;
  EXPECT_TRUE(thumb.GetMark(color));
  EXPECT_EQ(color, 0xFFFFFFu);
  EXPECT_TRUE(thumb.GetRedMark());
  EXPECT_FALSE(thumb.GetYellowMark());
  EXPECT_FALSE(thumb.GetGreenMark());
}

// Loading takes 4 bytes and no more: the 42 behind them stays unread.
TEST(CommonImgFilter, BaseStreamFormIsOneInteger) {
  TZoomImage zoom(nullptr);
  EXPECT_EQ(Saved(zoom), Bytes().i32(1).data());
  const std::string bytes = Bytes().i32(1).i32(42).data();
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  zoom.LoadFromStream(s);
  EXPECT_EQ(s.GetPosition(), 4);
}

// Values outside the range go to the nearer limit, negative ones included, and the limits
// themselves are kept.
TEST(ZoomImage, ZoomIsClampedTo100Through400) {
  struct Case {
    int32_t set, zoom;
  } cases[] = {{50, 100}, {1000, 400}, {100, 100}, {250, 250}, {400, 400}, {-5, 100}};
  for (const auto& c : cases) {
    TZoomImage zoom(nullptr);
    zoom.SetZoom(c.set);
    EXPECT_EQ(zoom.GetZoom(), c.zoom) << c.set;
  }
}

// Steps and centre depend on the last picture drawn, so moves made before the first Apply have no
// effect. The variables start at -1 to show that GetCentre really writes the zeros.
TEST(ZoomImage, StepsComeFromTheDrawnView) {
  TZoomImage zoom(nullptr);
  zoom.SetZoom(200);
  zoom.MoveLeft();
  zoom.MoveDown();
  int32_t x = -1, y = -1;
  zoom.GetCentre(x, y);
  EXPECT_EQ(x, 0);  // no picture drawn: steps 0
  EXPECT_EQ(y, 0);
  EXPECT_EQ(zoom.GetHorizontalStep(), 0);

  TPicture picture(640, 480);
  picture.Fill(1, 2, 3);
  EXPECT_TRUE(zoom.Apply(picture));
  // At zoom 200 the view is half the picture on each side, 320 x 240 around the centre (320, 240).
  // The steps are a quarter of the view, 80 and 60.
  EXPECT_EQ(zoom.GetView(), (TRect{160, 120, 480, 360}));
  EXPECT_EQ(zoom.GetHorizontalStep(), 80);
  EXPECT_EQ(zoom.GetVerticalStep(), 60);
  zoom.MoveRight();
  zoom.MoveUp();
  zoom.GetCentre(x, y);
  // One step right is 320 + 80 and one step up is 240 - 60.
  EXPECT_EQ(x, 400);
  EXPECT_EQ(y, 180);
  // Pushed back inside at the edges, the centre with it.
  for (int i = 0; i < 5; ++i) zoom.MoveRight();
  zoom.Apply(picture);
  // Five more steps would put the centre at 400 + 5 * 80 = 800. The view is stopped at the right
  // edge of 640, so it starts at 320 and its centre is 480.
  EXPECT_EQ(zoom.GetView(), (TRect{320, 60, 640, 300}));
  zoom.GetCentre(x, y);
  EXPECT_EQ(x, 480);
  zoom.Reset();
  EXPECT_EQ(zoom.GetZoom(), 100);
  // Reset goes back to the middle of the last picture without another Apply.
  zoom.GetCentre(x, y);
  EXPECT_EQ(x, 320);
  EXPECT_EQ(y, 240);
}

TEST(ZoomImage, ApplyStretchesTheViewOverThePicture) {
  TPicture picture(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // Blue holds ten times the column plus the row, so a value tells where its pixel came from:
      // 21 is column 2, row 1.
      picture.ScanLine(y)[3 * x] = static_cast<uint8_t>(10 * x + y);
      picture.ScanLine(y)[3 * x + 1] = picture.ScanLine(y)[3 * x + 2] = 0;
    }
  TZoomImage zoom(nullptr);
  TPicture same = picture;
  zoom.Apply(same);  // zoom 100: nothing
  EXPECT_EQ(std::memcmp(same.Bits(), picture.Bits(), picture.ByteSize()), 0);
  zoom.SetZoom(200);
  zoom.Apply(picture);  // view (1,1)-(3,3) doubled
  // The four pixels of the view, 11 and 21 over 12 and 22, are each repeated twice across and
  // twice down, without mixing.
  const int expected[4][4] = {{11, 11, 21, 21}, {11, 11, 21, 21}, {12, 12, 22, 22}, {12, 12, 22, 22}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(picture.ScanLine(y)[3 * x], expected[y][x]) << x << "," << y;
  // An empty picture is no failure, even with the zoom at 200.
  TPicture empty;
  EXPECT_TRUE(zoom.Apply(empty));
}
