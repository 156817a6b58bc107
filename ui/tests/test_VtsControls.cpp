// The own controls paint by their pixel rules; the expected colours are worked out
// by hand from the rules (MulDiv rounds halves away from zero, the panel's channels
// halves to even).
#include <gtest/gtest.h>

#include <functional>

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>

#include "ui/Banner.h"
#include "ui/DialogLook.h"
#include "ui/PgaBevel.h"
#include "ui/VtsControls.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

using testing::PixelAt;
using testing::Render;

// Renders each control into an image over a known background and compares single pixels with
// colours worked out by hand, and sends made-up mouse, enter and leave events to check states and
// clicks. The tests share no controls: each one builds its own, sets it up, and only then renders
// it, since an image shows the state at that moment. The background differs from the expected
// frame, face and image colours, so a pixel that still has it was left unpainted.
const TColor kBackground = RGB(1, 2, 3);

// One expected pixel, counted from the control's top-left corner. The bevel test keeps a small
// index in color instead of a real colour.
struct Pixel {
  int x, y;
  TColor color;
};

// Uses EXPECT and not ASSERT, so one run reports each wrong pixel with its position.
void ExpectPixels(const QImage& image, std::initializer_list<Pixel> pixels) {
  for (const Pixel& p : pixels) EXPECT_EQ(PixelAt(image, p.x, p.y), p.color) << "at (" << p.x << ", " << p.y << ")";
}

// Takes the position in the control's own coordinates; it may lie outside the control, to release
// the button elsewhere. As in real Qt events, the held buttons no longer include the left one on
// release. The event is handled before the call returns, so the state can be checked at once.
void SendMouse(QWidget& w, QEvent::Type type, QPoint pos) {
  QMouseEvent e(type, QPointF(pos), w.mapToGlobal(QPointF(pos)), Qt::LeftButton,
                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &e);
}

void SendEnter(QWidget& w) {
  QEnterEvent e(QPointF(1, 1), QPointF(1, 1), w.mapToGlobal(QPointF(1, 1)));
  QApplication::sendEvent(&w, &e);
}

// A 20 x 19 button: face height 17, half 8; start (10, 200, 0), end (110, 100, 255).
std::unique_ptr<TVTSButton> GradientButton(bool soft) {
  auto b = std::make_unique<TVTSButton>();
  b->resize(20, 19);
  // Shows frame and face without a click handler or a hovering mouse, so the gradient tests need
  // no events.
  b->SetAlwaysShowBorder(true);
  b->SetGradStartColor(RGB(10, 200, 0));
  b->SetGradEndColor(RGB(110, 100, 255));
  b->SetGradSoft(soft);
  return b;
}

TEST(VTSButton, DefaultsAndCornerColour) {
  TVTSButton b;
  EXPECT_EQ(b.width(), 80);
  EXPECT_EQ(b.height(), 18);
  EXPECT_EQ(b.BorderColor(), 0x808080u);
  EXPECT_EQ(b.FontHighColor(), 0xFFFFFFu);
  EXPECT_EQ(b.ImageTransparentColor(), clNone);
  // Without this a button at rest paints no frame. The corner is then 128 * 0.6 = 76.8 per
  // channel, cut to 76 = 0x4C.
  b.SetAlwaysShowBorder(true);
  const QImage img = Render(b);
  EXPECT_EQ(PixelAt(img, 0, 0), 0x4C4C4Cu);  // $808080 times 0.6, truncated
}

// The face fills y = 1 to 17 inside the frame. Step i is painted at y = 1 + i and again at y = 17
// - i, so step 1 gives rows 2 and 16 and step 7 gives rows 8 and 10. Row 9 has no partner and
// takes the end colour.
TEST(VTSButton, FrameWithCutCornersAndGradientRows) {
  auto b = GradientButton(false);
  const QImage img = Render(*b);
  const TColor border = 0x808080, corner = 0x4C4C4C, start = RGB(10, 200, 0), end = RGB(110, 100, 255);
  const TColor row1 = RGB(23, 187, 32);   // i = 1: 10 + 12.5 -> 13, 200 - 12.5 -> 13, 31.875 -> 32
  const TColor row7 = RGB(98, 112, 223);  // i = 7: 87.5 -> 88, 223.125 -> 223
  ExpectPixels(img, {
                        {0, 0, corner},   {1, 0, corner},   {0, 1, corner},    // top-left corner
                        {18, 0, corner},  {19, 0, corner},  {19, 1, corner},   // top-right
                        {1, 18, corner},  {0, 18, corner},  {0, 17, corner},   // bottom-left
                        {18, 18, corner}, {19, 18, corner}, {19, 17, corner},  // bottom-right
                        {2, 0, border},   {17, 0, border},  {1, 1, border},    // top edge and cut
                        {18, 1, border},  {0, 2, border},   {19, 16, border},  // cut corners, sides
                        {2, 18, border},  {1, 17, border},                     // bottom
                        {2, 1, start},    {17, 1, start},                      // row i = 0 leaves out its ends
                        {2, 17, start},   {17, 17, start},                     // and its mirror
                        {1, 2, row1},     {18, 2, row1},    {1, 16, row1},     // row 1 and its mirror
                        {1, 8, row7},     {10, 10, row7},                      // rows 8 and 10
                        {1, 9, end},      {18, 9, end},                        // odd height: the middle row
                    });
}

TEST(VTSButton, SoftGradientLeavesTheMiddleBandUnpainted) {
  // The soft gradient begins two steps in, so even its first row is not the plain start colour.
  // Its last step, i = 3, gives rows 4 and 14, and the next rows inward, 5 and 13, already show
  // the background.
  auto b = GradientButton(true);
  const QImage img = Render(*b);
  // Rows i = 0..3 with MulDiv(2 + i, d, 8); rows 5 to 13 unpainted but the middle one.
  ExpectPixels(img, {
                        {2, 1, RGB(35, 175, 64)},   // 25, -25, 63.75 -> 64
                        {1, 4, RGB(73, 137, 159)},  // 62.5 -> 63, 159.375 -> 159
                        {1, 14, RGB(73, 137, 159)},
                        {1, 5, kBackground},
                        {1, 13, kBackground},
                        {1, 9, RGB(110, 100, 255)},
                    });
}

TEST(VTSButton, NothingIsDrawnWhileNotHotNorPressed) {
  TVTSButton b;
  b.resize(20, 19);
  b.SetGradStartColor(RGB(10, 200, 0));
  // With a handler set, the missing hover is the only reason left for painting nothing.
  b.SetOnClick([] {});
  const QImage img = Render(b);
  ExpectPixels(img, {{0, 0, kBackground}, {2, 0, kBackground}, {5, 5, kBackground}});
}

TEST(VTSButton, HotStateNeedsAClickHandlerAndShowsTheFrame) {
  TVTSButton b;
  b.resize(20, 19);
  SendEnter(b);
  EXPECT_EQ(b.State(), TVTSButton::kNormal);  // no OnClick: never hot
  EXPECT_EQ(PixelAt(Render(b), 2, 0), kBackground);
  b.SetOnClick([] {});
  // The enter event is sent again because the first one came before there was a handler and left
  // the state normal.
  SendEnter(b);
  EXPECT_EQ(b.State(), TVTSButton::kHot);
  EXPECT_EQ(PixelAt(Render(b), 2, 0), 0x808080u);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&b, &leave);
  EXPECT_EQ(b.State(), TVTSButton::kNormal);
}

TEST(VTSButton, ImageIsGreyWhenTheButtonLooksDisabled) {
  QImage image(2, 2, QImage::Format_RGB32);
  image.setPixelColor(0, 0, QColor(10, 20, 33));    // grey: Round(63 / 5) = 13
  image.setPixelColor(1, 0, QColor(200, 100, 51));  // grey: Round(351 / 5) = 70
  image.setPixelColor(0, 1, QColor(0, 255, 0));     // bottom-left: the transparent colour
  image.setPixelColor(1, 1, QColor(0, 255, 0));
  // A button with neither handler nor action looks disabled although it is enabled, so the first
  // image is grey. Setting a handler brings the true colours back, and SetEnabled(false) turns it
  // grey again despite the handler.
  TVTSButton b;
  b.resize(20, 19);
  b.SetImage(image);
  // The image sits at the content's left (1 + 2) and top (1).
  QImage img = Render(b);
  ExpectPixels(img, {{3, 1, RGB(13, 13, 13)}, {4, 1, RGB(70, 70, 70)}, {3, 2, kBackground}, {4, 2, kBackground}});
  b.SetOnClick([] {});
  img = Render(b);
  ExpectPixels(img, {{3, 1, RGB(10, 20, 33)}, {4, 1, RGB(200, 100, 51)}, {3, 2, kBackground}});
  b.SetEnabled(false);
  EXPECT_TRUE(b.LooksDisabled());
  EXPECT_EQ(PixelAt(Render(b), 3, 1), RGB(13, 13, 13));
}

TEST(VTSButton, IsAQtClassThatSignalsItsClicks) {
  TVTSButton b;
  b.resize(40, 20);
  int handled = 0, signalled = 0;
  b.SetOnClick([&] { ++handled; });
  // The handler must run before the signal: at signal number n, handled is already n. Were the
  // order reversed, the first signal would find 0 instead of 1.
  QObject::connect(&b, &TVTSButton::clicked, [&] { EXPECT_EQ(handled, 1 + signalled++); });
  QWidget* asWidget = &b;
  EXPECT_EQ(qobject_cast<TVTSButton*>(asWidget), &b);
  // A class without its own Qt meta-object would report the name of its base class here.
  EXPECT_STREQ(b.metaObject()->className(), "vistrel::TVTSButton");
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(&b, &press);
  QApplication::sendEvent(&b, &release);
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(signalled, 1);
}

// Windows set the controls' looks through Qt's properties as well as the setters.
TEST(OwnControls, PropertiesReachTheirSetters) {
  TVTSButton b;
  struct Case {
    const char* name;
    QVariant value;
  } cases[] = {{"caption", QString::fromUtf8("Automatické nastavení")},
               {"alwaysShowBorder", true},
               {"borderColor", 0x123456u},
               {"fontColor", 0x000080u},
               {"fontHighColor", 0x0000FFu},
               {"gradStartColor", 0xFFFFFFu},
               {"gradEndColor", 0xE0D8D0u},
               {"gradSoft", true},
               {"hiddenFrame", true},
               {"transparent", true},
               {"leftMargin", 3},
               {"textImageSpace", 4},
               {"topImageMargin", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // setProperty returns true only for a property the class declares. A misspelt name would be
    // stored as a dynamic property and read back correctly, so the read alone would prove nothing.
    EXPECT_TRUE(b.setProperty(c.name, c.value));
    EXPECT_EQ(b.property(c.name), c.value);
  }
  // The getters show that the values arrived in the control itself, with the Czech text back as
  // UTF-8.
  EXPECT_EQ(b.Caption(), "Automatické nastavení");
  EXPECT_EQ(b.BorderColor(), 0x123456u);
  EXPECT_TRUE(b.GradSoft());
  EXPECT_EQ(b.TextImageSpace(), 4);
  TBannerPanel panel;
  EXPECT_TRUE(panel.setProperty("caption", QString::fromUtf8("Nejnovější události")));
  EXPECT_TRUE(panel.setProperty("gradColor", 0x00FF00u));
  EXPECT_EQ(panel.Caption(), "Nejnovější události");
  EXPECT_EQ(panel.GradColor(), 0x00FF00u);
  TPgaBevel bevel;
  EXPECT_TRUE(bevel.setProperty("color1", 0x0000FFu));
  EXPECT_EQ(bevel.Color1(), 0x0000FFu);
  TVTSPaintBox box;
  EXPECT_TRUE(box.setProperty("color", 0x00FFFFu));
  EXPECT_EQ(box.Color(), 0x00FFFFu);
}

TEST(VTSButton, ADisabledCaptionIsVisiblyGreyedEvenInABlackFont) {
  // The darkest pixel of a bold caption on white is the caption's own colour.
  const TColor grey = ColorToRGB(clGrayText);
  // A black system grey would make a greyed caption look the same as an enabled one, and the test
  // would prove nothing.
  ASSERT_NE(grey, 0u);
  struct Case {
    TColor font;
    bool looksDisabled;
    TColor darkest;
  };
  // Greyed, a dark font still stands out from the background it shows over (the
  // window's colour); a coloured one is dimmed to 60 %.
  const TColor window = FromQColor(QApplication::palette().color(QPalette::Window));
  // The caption is fitted to the window colour of the palette, even though the image below is
  // rendered on white.
  const TColor greyOnWindow = DisabledCaptionColor(clBlack, {window});
  EXPECT_GE(ContrastRatio(greyOnWindow, window), kDisabledCaptionContrast);
  // The system grey must be kept exactly when its contrast with the window is already sufficient,
  // and replaced otherwise.
  EXPECT_EQ(greyOnWindow == grey, ContrastRatio(grey, window) >= kDisabledCaptionContrast);
  // Near-black (30, 30, 30) is treated like black, while clear colours keep their hue: 200 * 0.6 =
  // 120 and 255 * 0.6 = 153.
  for (const Case& c : {Case{clBlack, false, clBlack}, Case{clBlack, true, greyOnWindow},
                        Case{clWindowText, true, greyOnWindow}, Case{RGB(30, 30, 30), true, greyOnWindow},
                        Case{RGB(200, 0, 0), true, RGB(120, 0, 0)}, Case{RGB(0, 0, 255), true, RGB(0, 0, 153)}}) {
    SCOPED_TRACE(c.font);
    SCOPED_TRACE(c.looksDisabled);
    TVTSButton b;
    b.resize(120, 30);
    QFont font;
    // Large bold strokes cover whole pixels. In thin ones each pixel could be blended with the
    // white background, and the darkest would not be the pure font colour.
    font.setPixelSize(20);
    font.setBold(true);
    b.SetFont(font);
    b.SetCaption("MMMM");
    b.SetFontColor(c.font);
    if (!c.looksDisabled) b.SetOnClick([] {});
    const QImage img = Render(b, QColor(255, 255, 255));
    // Higher than the largest possible sum of 3 * 255 = 765, so the first pixel always replaces
    // it.
    int best = 1000;
    TColor darkest = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor p = img.pixelColor(x, y);
        if (p.red() + p.green() + p.blue() < best) best = p.red() + p.green() + p.blue(), darkest = PixelAt(img, x, y);
      }
    EXPECT_EQ(darkest, c.darkest);
  }
}

// The weakest contrast of the caption against the colour behind it, from the pixels:
// per row, the face is the pixel left of the caption and the caption's ink the pixel
// that stands out from it most; the caption's contrast is that of its strongest ink.
double CaptionContrast(const QImage& img) {
  // Equal colours have a ratio of 1, so an image without a visible caption gives 1.
  double best = 1.0;
  // The margins of 2 rows and 12 columns keep the frame and its dark corners from being measured
  // as ink.
  for (int y = 2; y < img.height() - 2; ++y) {
    // The gradient changes from row to row, not along a row, so one pixel per row stands for the
    // face behind the text.
    const TColor face = PixelAt(img, 4, y);
    for (int x = 12; x < img.width() - 12; ++x) best = std::max(best, ContrastRatio(PixelAt(img, x, y), face));
  }
  return best;
}

// Disabled bar and dialog buttons ("Zpět", "Další" of the wizards) keep a caption
// that can be read, and still clearly fainter than an enabled one.
TEST(VTSButton, ADisabledCaptionStaysLegibleOnItsFace) {
  struct Case {
    const char* name;
    std::function<TVTSButton*(QWidget*)> make;
  };
  const Case cases[] = {
      {"bar button", [](QWidget* parent) { return MakeBarButton(parent, "BitBtn2", "Zpět"); }},
      {"dialog button", [](QWidget* parent) { return MakeDialogButton(parent, "Button", "Další"); }},
      {"white on blue",
       [](QWidget* parent) {
         // A light font on a dark face: here the disabled caption has to get darker to look
         // fainter, the opposite of black on a light face.
         TVTSButton* b = MakeBarButton(parent, "Dark", "Další");
         b->SetGradStartColor(RGB(20, 40, 110));
         b->SetGradEndColor(RGB(60, 90, 160));
         b->SetFontColor(clWhite);
         return b;
       }},
      {"no face", [](QWidget* parent) { return MakeBarButton(parent, "Plain", "Zpět"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget parent;
    TVTSButton* b = c.make(&parent);
    // Without the border the resting button paints no face, so that case measures the caption
    // directly on the window colour.
    b->SetAlwaysShowBorder(std::string(c.name) != "no face");
    // Centring keeps the text away from column 4, where the face is sampled.
    b->SetTextAlign(taCenter);
    b->resize(96, 26);
    // Without a handler the button would look disabled already, and the two measurements would not
    // differ.
    b->SetOnClick([] {});
    const QColor window = parent.palette().color(QPalette::Window);
    const double enabled = CaptionContrast(Render(*b, window));
    b->setEnabled(false);
    const double disabled = CaptionContrast(Render(*b, window));
    EXPECT_GE(disabled, 3.0);
    // Together with the lower limit this needs an enabled contrast above 3.0 * 1.5 = 4.5. An
    // enabled 12, for instance, allows a disabled value from 3 to just under 8.
    EXPECT_LT(disabled, enabled / 1.5);
  }
}

TEST(VTSButton, FixedTransparentColourGreysToo) {
  QImage image(2, 1, QImage::Format_RGB32);
  image.setPixelColor(0, 0, QColor(30, 60, 90));  // grey 36: the fixed colour's grey
  image.setPixelColor(1, 0, QColor(90, 60, 30));  // grey 36 as well: left out too
  TVTSButton b;
  b.SetImage(image);
  b.SetImageTransparentColor(RGB(30, 60, 90));
  // The key is greyed like the image, (30 + 60 + 90) / 5 = 36, because it is compared with greyed
  // pixels. No handler is set, so the grey image is the one painted.
  EXPECT_EQ(b.DisabledTransparentKey(), RGB(36, 36, 36));
  const QImage img = Render(b);
  EXPECT_EQ(PixelAt(img, 3, 1), kBackground);
  EXPECT_EQ(PixelAt(img, 4, 1), kBackground);
}

TEST(VTSButton, TransparentAndHiddenFrame) {
  auto b = GradientButton(false);
  b->SetTransparent(true);  // the frame without the face
  QImage img = Render(*b);
  ExpectPixels(img, {{2, 0, 0x808080}, {2, 1, kBackground}, {1, 9, kBackground}});
  b->SetTransparent(false);
  // Hiding the frame does not widen the face: it still starts at row 1, and the frame's own pixels
  // show the background.
  b->SetHiddenFrame(true);  // the face without the frame
  img = Render(*b);
  ExpectPixels(img, {{2, 0, kBackground}, {0, 0, kBackground}, {2, 1, RGB(10, 200, 0)}, {1, 9, RGB(110, 100, 255)}});
}

TEST(VTSButton, ImagePlacement) {
  QImage image(2, 2, QImage::Format_RGB32);
  image.fill(QColor(200, 0, 0));
  image.setPixelColor(0, 1, QColor(0, 0, 0));  // bottom-left: transparent
  struct Case {
    TVtsButtonImageAlign align;
    int leftMargin, topMargin, space;
    bool pressed;
    // For the left side x is 1 + 2 + leftMargin and y is 1 + topMargin, so margins 5 and 3 give
    // (8, 4) and the space of 9 has no effect. Pressing moves the image by one pixel both ways,
    // from (3, 1) to (4, 2).
    int x, y;  // where the image's top-left pixel lands
  } cases[] = {
      {cbiaLeft, 0, 0, 0, false, 3, 1},
      {cbiaLeft, 5, 3, 9, false, 8, 4},
      {cbiaLeft, 0, 0, 0, true, 4, 2},
      {cbiaRight, 0, 0, 4, false, 35, 1},  // content right 37, text right 37 - 4 - 2, image 4 after it
  };
  for (const auto& c : cases) {
    TVTSButton b;
    b.resize(40, 19);
    b.SetOnClick([] {});
    b.SetImage(image);
    b.SetImageAlign(c.align);
    b.SetLeftMargin(c.leftMargin);
    b.SetTopImageMargin(c.topMargin);
    b.SetTextImageSpace(c.space);
    // No release follows, so the button is still held down while it is rendered.
    if (c.pressed) SendMouse(b, QEvent::MouseButtonPress, {5, 5});
    const QImage img = Render(b);
    EXPECT_EQ(PixelAt(img, c.x, c.y), RGB(200, 0, 0)) << c.x << "," << c.y;
    // The conversion there and back turns the system colour into plain RGB, the form in which
    // pixels are read.
    const TColor around = c.pressed ? FromQColor(ToQColor(clBtnFace)) : kBackground;  // pressed: the face shows
    // The neighbour on the left must not be image, which pins the image's left edge to exactly x.
    EXPECT_EQ(PixelAt(img, c.x - 1, c.y), around) << c.x << "," << c.y;
    EXPECT_EQ(PixelAt(img, c.x, c.y + 1), around) << c.x << "," << c.y;  // the transparent pixel
  }
}

TEST(VTSButton, ClickOnReleaseOverTheButtonOnly) {
  TVTSButton b;
  b.resize(20, 19);
  int clicks = 0;
  b.SetOnClick([&] { ++clicks; });
  SendMouse(b, QEvent::MouseButtonPress, {5, 5});
  EXPECT_TRUE(b.Pressed());
  SendMouse(b, QEvent::MouseButtonRelease, {5, 5});
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(b.Pressed());
  SendMouse(b, QEvent::MouseButtonPress, {5, 5});
  // The button is 20 wide, so x = 50 is outside: the click is dropped, but the pressed state must
  // still end.
  SendMouse(b, QEvent::MouseButtonRelease, {50, 5});
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(b.Pressed());
}

TEST(VTSButton, ARaisingClickHandlerStillReleasesTheButton) {
  TVTSButton b;
  b.SetOnClick([] { throw std::runtime_error("boom"); });
  SendMouse(b, QEvent::MouseButtonPress, {5, 5});
  // The exception must not leave sendEvent, or the test would fail here; the button has to handle
  // it and still drop its pressed state.
  SendMouse(b, QEvent::MouseButtonRelease, {5, 5});
  EXPECT_FALSE(b.Pressed());
}

TEST(VTSButton, DisabledButtonIsNotPressed) {
  TVTSButton b;
  b.SetOnClick([] {});
  b.SetEnabled(false);
  EXPECT_EQ(b.State(), TVTSButton::kDisabled);
  SendMouse(b, QEvent::MouseButtonPress, {5, 5});
  EXPECT_FALSE(b.Pressed());
}

TEST(VTSButton, DisabledAsAWidgetItLooksDisabledToo) {
  // A dialog disables its button as any widget (setEnabled, or through its parent).
  QWidget parent;
  auto* b = new TVTSButton(&parent);
  b->SetOnClick([] {});
  b->setEnabled(false);
  EXPECT_EQ(b->State(), TVTSButton::kDisabled);
  EXPECT_TRUE(b->LooksDisabled());
  // Undone before the parent is disabled: Qt keeps a child that was disabled by itself disabled
  // when its parent is enabled again, and the last check would fail.
  b->setEnabled(true);
  EXPECT_EQ(b->State(), TVTSButton::kNormal);
  parent.setEnabled(false);
  EXPECT_TRUE(b->LooksDisabled());
  parent.setEnabled(true);
  EXPECT_FALSE(b->LooksDisabled());
}

TEST(VTSButton, ActionLinkTakesTheActionsStateAndRunsIt) {
  QWidget form;
  auto* b = new TVTSButton(&form);
  // Declared after the form, so the action is destroyed first, while the button linked to it still
  // exists.
  QAction action(QStringLiteral("Spustit"));
  action.setToolTip(QStringLiteral("Spustí"));
  int runs = 0;
  QObject::connect(&action, &QAction::triggered, [&] { ++runs; });
  b->SetAction(&action);
  EXPECT_EQ(b->Caption(), "Spustit");
  EXPECT_EQ(b->toolTip().toStdString(), "Spustí");
  // A linked action counts as something to click, so the button looks enabled without an OnClick.
  EXPECT_FALSE(b->LooksDisabled());
  SendMouse(*b, QEvent::MouseButtonPress, {5, 5});
  SendMouse(*b, QEvent::MouseButtonRelease, {5, 5});
  EXPECT_EQ(runs, 1);
  // Later changes of the action reach the button by themselves, without another SetAction.
  action.setEnabled(false);
  EXPECT_FALSE(b->Enabled());
  action.setText(QStringLiteral("Stop"));
  EXPECT_EQ(b->Caption(), "Stop");
}

// ---- Panel ----

std::unique_ptr<TBannerPanel> Panel(int w, int h, TGradType type) {
  auto p = std::make_unique<TBannerPanel>();
  p->resize(w, h);
  p->SetBevelOuter(bvNone);
  p->SetColor(RGB(10, 20, 30));
  p->SetGradColor(RGB(200, 20, 30));
  p->SetGradType(type);
  return p;
}

TEST(BannerPanel, WidthOneDrawsOneLineInColor) {
  auto p = Panel(1, 5, gtHSingle);
  const QImage img = Render(*p);
  for (int y = 0; y < 5; ++y) EXPECT_EQ(PixelAt(img, 0, y), RGB(10, 20, 30));
}

// The step is 190 / 4 = 47.5, so the last column stops at 152.5 and never reaches 200. Rounding
// halves to even gives 58 and 152, where rounding away from zero would give 153.
TEST(BannerPanel, HorizontalGradientRoundsHalvesToEven) {
  auto p = Panel(4, 3, gtHSingle);
  // n = 4, step 47.5: 10, 57.5 -> 58, 105, 152.5 -> 152.
  QImage img = Render(*p);
  ExpectPixels(img,
               {{0, 1, RGB(10, 20, 30)}, {1, 1, RGB(58, 20, 30)}, {2, 2, RGB(105, 20, 30)}, {3, 0, RGB(152, 20, 30)}});
  // Inverting mirrors the columns but keeps the same set of colours: 10 moves to the right edge
  // and 152 to the left.
  p->SetGradInvert(true);
  img = Render(*p);
  ExpectPixels(img, {{3, 1, RGB(10, 20, 30)}, {0, 1, RGB(152, 20, 30)}});
}

TEST(BannerPanel, DoubleGradientDrawsPairsFromBothEdges) {
  auto p = Panel(6, 2, gtHDouble);
  // n = 3, step 63.33: pairs (0, 5) 10, (1, 4) 73, (2, 3) 137, then (3, 2) 200 over them.
  QImage img = Render(*p);
  ExpectPixels(img, {{0, 0, RGB(10, 20, 30)},
                     {5, 1, RGB(10, 20, 30)},
                     {1, 0, RGB(73, 20, 30)},
                     {4, 0, RGB(73, 20, 30)},
                     {2, 0, RGB(200, 20, 30)},
                     {3, 1, RGB(200, 20, 30)}});
  // Inverted, the full gradient colour lies on both outer edges, and the column next to the centre
  // shows 73, not the starting 10.
  p->SetGradInvert(true);
  img = Render(*p);
  ExpectPixels(img,
               {{2, 0, RGB(73, 20, 30)}, {1, 0, RGB(137, 20, 30)}, {0, 0, RGB(200, 20, 30)}, {5, 0, RGB(200, 20, 30)}});
}

TEST(BannerPanel, VerticalGradientLeavesOutTheBevels) {
  auto p = Panel(5, 6, gtVSingle);
  // The bevel takes one pixel on each side, leaving y = 1 to 4 for the gradient, which starts at y
  // = 1 with the plain colour. The top-right and bottom-left corners belong to the shadow, not to
  // the highlight.
  p->SetBevelOuter(bvRaised);
  // Area 3 x 4 inside the bevel: n = 4.
  const QImage img = Render(*p);
  const TColor hi = FromQColor(ToQColor(clBtnHighlight)), sh = FromQColor(ToQColor(clBtnShadow));
  ExpectPixels(img, {{0, 0, hi},
                     {0, 4, hi},
                     {3, 0, hi},
                     {4, 0, sh},
                     {0, 5, sh},
                     {4, 5, sh},
                     {1, 1, RGB(10, 20, 30)},
                     {2, 2, RGB(58, 20, 30)},
                     {3, 4, RGB(152, 20, 30)}});
}

TEST(BannerPanel, NoGradientFillsWithColorAndTheBufferOnlyGrows) {
  auto p = Panel(8, 6, gtNone);
  p->SetBorderWidth(1);
  QImage img = Render(*p);
  EXPECT_EQ(PixelAt(img, 0, 0), RGB(10, 20, 30));
  EXPECT_EQ(PixelAt(img, 4, 3), RGB(10, 20, 30));
  EXPECT_EQ(p->BufferSize(), QSize(8, 6));
  p->resize(4, 10);
  // The buffer gets its size while painting, so the panel must be rendered before the size is
  // checked. Width and height grow separately: 8 x 6 followed by 4 x 10 gives 8 x 10.
  Render(*p);
  EXPECT_EQ(p->BufferSize(), QSize(8, 10));
}

// ---- Bevel ----

struct BevelCase {
  TBevelShape shape;
  std::vector<Pixel> pixels;  // 1 = Color1, 2 = Color2, 0 = background
};

TEST(PgaBevel, ShapesIn5x4) {
  const TColor c1 = RGB(200, 0, 0), c2 = RGB(0, 0, 200);
  // The box has Color1 at the top and left and Color2 at the right and bottom. The frame is two
  // outlines one pixel apart, Color1 from (0, 0) to (3, 2) and Color2 from (1, 1) to (4, 3). Each
  // line shape is a Color1 line with a Color2 line directly below or to the right of it.
  const std::vector<BevelCase> cases = {
      {bsBox, {{0, 0, 1}, {3, 0, 1}, {4, 0, 2}, {0, 3, 1}, {1, 3, 2}, {4, 3, 2}, {4, 2, 2}, {2, 2, 0}}},
      {bsFrame, {{0, 0, 1}, {3, 2, 1}, {0, 2, 1}, {1, 1, 2}, {4, 3, 2}, {1, 3, 2}, {4, 1, 2}, {2, 1, 2}}},
      {bsTopLine, {{0, 0, 1}, {4, 0, 1}, {0, 1, 2}, {4, 1, 2}, {2, 2, 0}}},
      {bsBottomLine, {{0, 2, 1}, {4, 2, 1}, {0, 3, 2}, {4, 3, 2}, {2, 1, 0}}},
      {bsLeftLine, {{0, 0, 1}, {0, 3, 1}, {1, 0, 2}, {1, 3, 2}, {2, 2, 0}}},
      {bsRightLine, {{3, 0, 1}, {3, 3, 1}, {4, 0, 2}, {4, 3, 2}, {2, 2, 0}}},
      {bsSpacer, {{0, 0, 0}, {4, 3, 0}}},
  };
  for (const auto& c : cases) {
    TPgaBevel bevel;
    bevel.resize(5, 4);
    bevel.SetColor1(c1);
    bevel.SetColor2(c2);
    bevel.SetShape(c.shape);
    for (int round = 0; round < 2; ++round) {  // the same on every repaint
      const QImage img = Render(bevel);
      for (const Pixel& p : c.pixels) {
        const TColor want = p.color == 1 ? c1 : p.color == 2 ? c2 : kBackground;
        EXPECT_EQ(PixelAt(img, p.x, p.y), want) << "shape " << c.shape << " at (" << p.x << ", " << p.y << ")";
      }
    }
    // Painting must leave the stored colours as they were set, whatever the shape does with them
    // while drawing.
    EXPECT_EQ(bevel.Color1(), c1);
    EXPECT_EQ(bevel.Color2(), c2);
  }
}

TEST(PaintBox, OnPaintDrawsWithTheBrushColour) {
  TVTSPaintBox box;
  EXPECT_EQ(box.size(), QSize(105, 105));
  box.resize(10, 10);
  box.SetColor(RGB(5, 6, 7));
  // The painter arrives with its brush already set to the box's colour. The square covers 0 to 2
  // both ways, so (3, 3) shows that the box paints no background of its own.
  box.SetOnPaint([](TVTSPaintBox&, QPainter& canvas) { canvas.fillRect(QRect(0, 0, 3, 3), canvas.brush()); });
  const QImage img = Render(box);
  EXPECT_EQ(PixelAt(img, 2, 2), RGB(5, 6, 7));
  EXPECT_EQ(PixelAt(img, 3, 3), kBackground);
}

}  // namespace
}  // namespace vistrel
