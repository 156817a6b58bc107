// The picture control with a crop frame: fitting, rescaling the crop rectangle,
// dragging and clamping its edges, and when OnClipChanged is reported.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>

#include "core/media/Picture.h"
#include "ui/CropImage.h"
#include "ui/CropImageModel.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::PixelAt;
using testing::Render;

// Both sizes are set before UpdateLayout, so callers can read the picture rectangle and the scale
// at once. A test that changes the client size later has to lay the model out again itself.
TCropImageModel Model(int pw, int ph, int cw, int ch) {
  TCropImageModel m;
  m.SetPictureSize(pw, ph);
  m.SetClientSize(cw, ch);
  m.UpdateLayout();
  return m;
}

// The expected scale is the mean of the two axis ratios, because cutting the fitted size to whole
// pixels makes them differ. For 100x333 in 100x100 the width becomes 30, so the ratios are 0.3 and
// about 0.3003 and the scale lies between them.
struct FitCase {
  int pw, ph, cw, ch;
  int fw, fh;
  double scale;
};

TEST(CropImageModel, FitsLargePicturesKeepingTheAspectRatio) {
  const FitCase cases[] = {
      {640, 480, 320, 320, 320, 240, 0.5},  // wide: to the width
      {640, 480, 480, 480, 480, 360, 0.75},
      {640, 480, 400, 150, 200, 150, (200.0 / 640 + 150.0 / 480) / 2},  // wide, still too high
      {300, 600, 320, 320, 160, 320, (160.0 / 300 + 320.0 / 600) / 2},  // tall: to the height
      {300, 600, 100, 320, 100, 200, (100.0 / 300 + 200.0 / 600) / 2},  // tall, still too wide
      {100, 333, 100, 100, 30, 100, (30.0 / 100 + 100.0 / 333) / 2},    // 100 * 100 / 333 truncated
      {50, 40, 320, 320, 50, 40, 1.0},                                  // smaller: its own size
  };
  for (const auto& c : cases) {
    TCropImageModel m = Model(c.pw, c.ph, c.cw, c.ch);
    EXPECT_EQ(m.PictureRect(), (TIntRect{0, 0, c.fw, c.fh})) << c.pw << "x" << c.ph << " in " << c.cw << "x" << c.ch;
    EXPECT_DOUBLE_EQ(m.Scale(), c.scale);
  }
}

// The border is taken off on both sides: 326 - 2 * 3 leaves 320, which fits 640x480 to 320x240
// just as a borderless client of 320 does. The rectangle still starts at 0,0, so it is counted
// from inside the border.
TEST(CropImageModel, BorderShrinksTheClient) {
  TCropImageModel m;
  m.SetPictureSize(640, 480);
  m.SetClientSize(326, 326);
  m.SetBorder(true, 3);
  m.UpdateLayout();
  EXPECT_EQ(m.PictureRect(), (TIntRect{0, 0, 320, 240}));
}

// One missing dimension is enough to count as no picture. The scale is then 0, and
// ClipRectInPicture has to answer with an empty rectangle, since dividing by that scale would give
// no usable coordinates.
TEST(CropImageModel, NoPictureAndPictureWithoutSizeTakeTheClientAndScaleZero) {
  for (auto [w, h] : {std::pair{0, 0}, std::pair{640, 0}, std::pair{0, 480}}) {
    TCropImageModel m = Model(w, h, 200, 150);
    EXPECT_FALSE(m.HasPicture());
    EXPECT_EQ(m.PictureRect(), (TIntRect{0, 0, 200, 150}));
    EXPECT_EQ(m.Scale(), 0.0);
    EXPECT_EQ(m.ClipRectInPicture(), TIntRect{});
  }
}

TEST(CropImageModel, GrowingTheControlScalesTheCropRectangle) {
  // The picture is fitted to 320x240 at first (scale 0.5) and to 480x360 after the resize (scale
  // 0.75), hence the factor of 1.5 for the rectangle.
  TCropImageModel m = Model(640, 480, 320, 320);
  m.SetClipRect({10, 21, 101, 200});
  m.SetClientSize(480, 480);
  m.UpdateLayout();
  // Times 1.5, rounded halves to even: 31.5 -> 32, 151.5 -> 152.
  EXPECT_EQ(m.ClipRect(), (TIntRect{15, 32, 152, 300}));
  // The division starts from the rounded control rectangle and is rounded again: 32 / 0.75 = 42.67
  // gives 43, where the unrounded 31.5 would have given 42.
  EXPECT_EQ(m.ClipRectInPicture(), (TIntRect{20, 43, 203, 400}));  // divided by 0.75
}

TEST(CropImageModel, ResetAndNormalise) {
  TCropImageModel m = Model(640, 480, 320, 320);
  m.ResetClipRect();
  // Right and bottom name the last pixel inside the picture, not the one after it, so a fitted
  // picture of 320x240 ends at 319 and 239.
  EXPECT_EQ(m.ClipRect(), (TIntRect{0, 0, 319, 239}));
  // Both axes are in the wrong order here. Swapping gives -5..300 and 10..200, and limiting to the
  // picture then lifts the -5 to 0.
  m.SetClipRect({300, 200, -5, 10});
  m.Normalize();
  EXPECT_EQ(m.ClipRect(), (TIntRect{0, 10, 300, 200}));
  m.SetClipRect({-3, -3, 400, 400});
  m.Normalize();
  EXPECT_EQ(m.ClipRect(), (TIntRect{0, 0, 319, 239}));
}

TEST(CropImageModel, EdgeFlagsAndCursors) {
  TCropImageModel m = Model(640, 480, 320, 320);
  m.SetClipRect({50, 50, 150, 150});
  // x = 52 is within reach of the left edge at 50, so the 0 comes from the hidden tool alone and
  // not from the distance.
  m.MouseMove(52, 100);
  EXPECT_EQ(m.EdgesUnderMouse(), 0);  // tool hidden: no edges
  m.SetToolVisible(true);
  struct Case {
    int x, y, edges;
    TCropCursor cursor;
  } cases[] = {
      {53, 100, ceLeft, TCropCursor::SizeWE},
      {46, 100, 0, TCropCursor::Default},
      {147, 100, ceRight, TCropCursor::SizeWE},
      {100, 47, ceTop, TCropCursor::SizeNS},
      {100, 153, ceBottom, TCropCursor::SizeNS},
      {51, 49, ceLeft | ceTop, TCropCursor::SizeNWSE},
      {150, 150, ceRight | ceBottom, TCropCursor::SizeNWSE},
      {150, 50, ceRight | ceTop, TCropCursor::SizeNESW},
      {50, 150, ceLeft | ceBottom, TCropCursor::SizeNESW},
      {100, 100, 0, TCropCursor::Default},
  };
  // The frame runs from 50 to 150 on both axes. A distance of 3 pixels still catches an edge,
  // inside or outside (53, 47, 147, 153), while 4 does not (46). Near a corner two flags are
  // combined, and the pair decides which diagonal the cursor shows.
  for (const auto& c : cases) {
    const auto r = m.MouseMove(c.x, c.y);
    EXPECT_EQ(m.EdgesUnderMouse(), c.edges) << c.x << "," << c.y;
    EXPECT_EQ(r.cursor, c.cursor) << c.x << "," << c.y;
  }
}

TEST(CropImageModel, DraggingClampsToThePictureAndSwapsOnRelease) {
  TCropImageModel m = Model(640, 480, 320, 320);
  m.SetToolVisible(true);
  m.SetClipRect({50, 50, 150, 150});
  // MouseDown takes no position: it grabs the edges found by the last MouseMove. Each drag
  // therefore needs a move onto the edge before the press.
  m.MouseMove(150, 100);
  m.MouseDown();
  ASSERT_TRUE(m.Dragging());
  m.MouseMove(500, 100);
  EXPECT_EQ(m.ClipRect().right, 319);  // the picture's right - 1
  m.MouseUp();
  EXPECT_EQ(m.ClipRect(), (TIntRect{50, 50, 319, 150}));

  m.MouseMove(50, 100);
  m.MouseDown();
  m.MouseMove(-20, 100);
  EXPECT_EQ(m.ClipRect().left, 0);
  // While dragging, an edge may cross its opposite one, and the left edge is not held at the
  // picture's right side either: it follows the mouse to 400, although the picture ends at 319.
  m.MouseMove(400, 100);  // the left edge past the right one
  EXPECT_EQ(m.ClipRect().left, 400);
  m.MouseUp();
  // Release first orders 400 and 319 into 319..400 and then limits the right side to 319, which
  // leaves left and right on the same pixel.
  EXPECT_EQ(m.ClipRect(), (TIntRect{319, 50, 319, 150}));  // swapped, then kept on the picture
  EXPECT_FALSE(m.Dragging());
  EXPECT_EQ(m.EdgesUnderMouse(), 0);
}

TEST(CropImageModel, WithoutAPictureTheFrameCannotBeDragged) {
  TCropImageModel m = Model(0, 0, 320, 320);
  m.SetToolVisible(true);
  m.SetClipRect({50, 50, 150, 150});
  // The mouse is exactly on the left edge with the tool visible, so only the missing picture can
  // keep the press from starting a drag.
  m.MouseMove(50, 100);
  m.MouseDown();
  EXPECT_FALSE(m.Dragging());
  m.MouseMove(10, 100);
  EXPECT_EQ(m.ClipRect().left, 50);
}

TEST(CropImageModel, ClipChangedOnlyWhenTheRectangleChanged) {
  TCropImageModel m = Model(640, 480, 320, 320);
  int reports = 0;
  m.OnClipChanged = [&] { ++reports; };
  m.SetClipRect({50, 50, 150, 150});
  EXPECT_EQ(reports, 1);
  // Neither setting an equal rectangle nor a layout that moves nothing counts as a change, so the
  // counter stays at 1.
  m.SetClipRect({50, 50, 150, 150});
  m.UpdateLayout();
  EXPECT_EQ(reports, 1);
  m.SetToolVisible(true);
  m.MouseMove(150, 100);
  m.MouseDown();
  m.MouseMove(160, 100);  // live while dragging
  EXPECT_EQ(reports, 2);
  // Only the right edge is held, so a purely vertical move leaves the rectangle as it was and
  // reports nothing.
  m.MouseMove(160, 120);
  EXPECT_EQ(reports, 2);
  m.MouseUp();
  EXPECT_EQ(reports, 2);
  m.SetClientSize(480, 480);
  m.UpdateLayout(false);  // what painting does: no report
  EXPECT_EQ(reports, 2);
  // The silent layout before this must not swallow the change: the next ordinary layout still has
  // to report that the rectangle was rescaled.
  m.UpdateLayout();
  EXPECT_EQ(reports, 3);
}

// Both ends of each range are tried together with their neighbours outside. ADD_FAILURE is reached
// only if the check lets a bad width through. For the tool, 2 and 4 fail for being even and 7 for
// being too large.
TEST(CropImageModel, WidthChecks) {
  for (int w : {3, 10}) EXPECT_NO_THROW(TCropImageModel::CheckBorderWidth(w));
  for (int w : {2, 11}) {
    try {
      TCropImageModel::CheckBorderWidth(w);
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Border width should have value between three and ten.");
    }
  }
  for (int w : {1, 3, 5}) EXPECT_NO_THROW(TCropImageModel::CheckToolWidth(w));
  for (int w : {0, 2, 4, 7}) {
    try {
      TCropImageModel::CheckToolWidth(w);
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Crop tool width must have odd value between one and five.");
    }
  }
}

// ---- The control ----

QImage Solid(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(c);
  return img;
}

// The event is delivered synchronously, so the control's state can be checked right after the
// call. A move has no causing button, and `buttons` is the state after the event: a release passes
// NoButton there.
void Mouse(QWidget& w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
  QMouseEvent e(type, QPointF(pos), w.mapToGlobal(QPointF(pos)),
                type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

TEST(CropImage, PaintsThePictureAndTheToolLines) {
  TCropImage c;
  c.resize(320, 320);
  c.SetPicture(Solid(640, 480, QColor(0, 128, 0)));
  EXPECT_EQ(c.Scale(), 0.5);
  c.SetToolVisible(true);
  c.SetToolWidth(3);
  c.SetClipRect({40, 30, 200, 100});
  const QImage img = Render(c);
  // `bg` is the colour Render fills its picture with by default, so finding it means that the
  // control painted nothing at that point.
  const TColor green = RGB(0, 128, 0), red = RGB(255, 0, 0), bg = RGB(1, 2, 3);
  EXPECT_EQ(PixelAt(img, 100, 60), green);
  EXPECT_EQ(PixelAt(img, 100, 29), red);  // top line, 3 wide, centred on 30
  EXPECT_EQ(PixelAt(img, 100, 31), red);
  EXPECT_EQ(PixelAt(img, 100, 28), green);
  EXPECT_EQ(PixelAt(img, 0, 30), red);  // across the whole picture width
  EXPECT_EQ(PixelAt(img, 319, 100), red);
  EXPECT_EQ(PixelAt(img, 200, 239), red);  // vertical lines down to the picture height
  EXPECT_EQ(PixelAt(img, 200, 240), bg);   // below the picture: nothing
  EXPECT_EQ(PixelAt(img, 100, 260), bg);
}

TEST(CropImage, ClipChangedIsNotReportedFromPainting) {
  QWidget form;
  // The form owns the control and deletes it, so the test keeps only a reference.
  auto& c = *new TCropImage(&form);
  form.show();  // a shown control gets its resize events at once
  c.resize(320, 320);
  c.SetPicture(Solid(640, 480, Qt::blue));
  int reports = 0;
  c.SetOnClipChanged([&](TCropImage& sender) {
    ++reports;
    sender.repaint();  // a handler that repaints must not loop
  });
  c.SetClipRect({10, 10, 100, 100});
  EXPECT_EQ(reports, 1);
  // Render makes the control paint itself, so three paintings without a change must leave the
  // counter alone.
  for (int i = 0; i < 3; ++i) Render(c);
  EXPECT_EQ(reports, 1);
  c.resize(480, 480);  // the picture grows to 480 x 360: the rectangle scales
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(c.ClipRect(), (TIntRect{15, 15, 150, 150}));
}

TEST(CropImage, DragWithTheMouse) {
  TCropImage c;
  c.resize(320, 320);
  c.SetPicture(Solid(640, 480, Qt::blue));
  c.SetToolVisible(true);
  c.ResetClipRect();
  // The move comes before the press to put the mouse on the right edge, which ResetClipRect has
  // placed at 319.
  Mouse(c, QEvent::MouseMove, {319, 100}, Qt::NoButton);
  EXPECT_EQ(c.cursor().shape(), Qt::SizeHorCursor);
  Mouse(c, QEvent::MouseButtonPress, {319, 100}, Qt::LeftButton);
  Mouse(c, QEvent::MouseMove, {200, 100}, Qt::LeftButton);
  Mouse(c, QEvent::MouseButtonRelease, {200, 100}, Qt::NoButton);
  EXPECT_EQ(c.ClipRect(), (TIntRect{0, 0, 200, 239}));
  // The fitted scale is 0.5, so 200 and 239 in the control become 400 and 478 in the picture.
  EXPECT_EQ(c.ClipRectInPicture(), (TIntRect{0, 0, 400, 478}));
}

TEST(CropImage, PictureWithoutSizeIsNoPicture) {
  TCropImage c;
  c.SetPicture(QImage(0, 0, QImage::Format_RGB32));
  EXPECT_EQ(c.Scale(), 0.0);
  c.SetPicture(PictureToImage(TPicture()));
  EXPECT_EQ(c.Scale(), 0.0);
  EXPECT_NO_THROW(Render(c));
}

// The transparent colour must differ from the text's, or the letters would vanish with the
// background. White is tried for background 0 and black for another one; if the text has that
// colour, 0x0000FF (red, which is the low byte) takes over. With a transparent text the background
// colour itself is used.
TEST(CropImage, TextBitmapColours) {
  TCropImage c;
  c.SetDrawText("A");
  EXPECT_EQ(c.TextTransparentColor(), clWhite);  // background 0: white
  c.SetDrawTextColor(clWhite);
  EXPECT_EQ(c.TextTransparentColor(), 0x0000FFu);  // equal to the text colour
  c.SetDrawTextBgdColor(RGB(9, 9, 9));
  EXPECT_EQ(c.TextTransparentColor(), clBlack);
  c.SetDrawTextColor(clBlack);
  EXPECT_EQ(c.TextTransparentColor(), 0x0000FFu);
  c.SetDrawTextTransparent(true);
  EXPECT_EQ(c.TextTransparentColor(), RGB(9, 9, 9));
  // The setting is remembered while a text overrides it, and takes effect again as soon as the
  // text is emptied.
  c.SetNoFlicker(true);
  EXPECT_FALSE(c.EffectiveNoFlicker());  // a text switches it off
  c.SetDrawText("");
  EXPECT_TRUE(c.EffectiveNoFlicker());
}

// Only exact matches count, so blended pixels at the edges of smoothed letters are left out.
int CountColour(const QImage& image, TColor colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) count += PixelAt(image, x, y) == colour;
  return count;
}

// A zone label wider than the crop rectangle at the font's size is set smaller, so
// the whole label shows inside the crop lines; one that fits keeps the size.
TEST(CropImage, TheWholeTextShowsInsideTheCropRectangle) {
  // Yellow occurs neither in the picture nor in the red tool lines, so each yellow pixel in the
  // rendering comes from the label.
  const TColor text = RGB(255, 255, 0);
  struct Case {
    TIntRect clip;
    bool fullSize;
  } cases[] = {{{60, 40, 250, 200}, false}, {{20, 40, 140, 120}, false}, {{0, 0, 329, 259}, true}};
  for (const Case& c : cases) {
    TCropImage crop;
    crop.resize(330, 260);
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(QColor(70, 90, 110));
    crop.SetPicture(picture);
    crop.SetToolVisible(true);
    crop.SetToolWidth(3);
    crop.SetClipRect(c.clip);
    crop.SetDrawTextColor(text);
    crop.SetDrawTextTransparent(true);
    crop.SetDrawTextBgdColor(RGB(1, 1, 1));
    crop.SetDrawText("Zóna 1");
    const QImage shown = Render(crop);
    const QImage& bitmap = crop.TextBitmap();
    const QString label = QStringLiteral("Zóna 1");
    // Every pixel of the label's picture reaches the control.
    EXPECT_GT(CountColour(bitmap, text), 0);
    // Equal counts mean that no part of the label was cut off or covered by a tool line.
    EXPECT_EQ(CountColour(shown, text), CountColour(bitmap, text)) << c.clip.right;
    // The room for the label is the crop width less one tool line on each side, 6 pixels here.
    EXPECT_LE(bitmap.width(), c.clip.Width() - 2 * crop.ToolWidth()) << c.clip.right;
    // TextFont gives the font at its full size. A bitmap at least as wide as the label in that
    // font was not shrunk, and a narrower one was.
    const int fullWidth = QFontMetrics(crop.TextFont()).horizontalAdvance(label);
    EXPECT_EQ(bitmap.width() >= fullWidth, c.fullSize) << c.clip.right;
  }
}

TEST(CropImage, PictureFromTheCore) {
  TPicture picture;
  // Three different byte values make any swap of the colour channels visible.
  picture.SetSize(2, 1);
  picture.ScanLine(0)[0] = 10;  // blue
  picture.ScanLine(0)[1] = 20;  // green
  picture.ScanLine(0)[2] = 30;  // red
  const QImage image = PictureToImage(picture);
  EXPECT_EQ(image.pixelColor(0, 0), QColor(30, 20, 10));
}

}  // namespace
}  // namespace vistrel
