#pragma once
// Colours and drawing primitives with the pixel rules of the system's windows: a
// colour is a 32-bit value with red in the low byte, lines leave out their end
// point, rectangles cover [left, right) x [top, bottom). Everything is drawn with
// whole pixels (no antialiasing), so the pictures match the rules exactly.
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPoint>
#include <cstdint>
#include <vector>

namespace vistrel {

using TColor = uint32_t;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clWindowText = 0x80000008;
constexpr TColor clBtnFace = 0x8000000F;
constexpr TColor clBtnShadow = 0x80000010;
constexpr TColor clGrayText = 0x80000011;  // the palette's disabled text
constexpr TColor clBtnHighlight = 0x80000014;

constexpr int GetRValue(TColor c) { return static_cast<int>(c & 0xFF); }
constexpr int GetGValue(TColor c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int GetBValue(TColor c) { return static_cast<int>((c >> 16) & 0xFF); }
constexpr TColor RGB(int r, int g, int b) {
  return static_cast<TColor>(r & 0xFF) | (static_cast<TColor>(g & 0xFF) << 8) | (static_cast<TColor>(b & 0xFF) << 16);
}
// A system colour becomes the colour of the application palette that plays its part
// (button face: Button, button shadow: Dark, button highlight: Light, window text:
// WindowText); any other value is a plain colour.
TColor ColorToRGB(TColor c);
QColor ToQColor(TColor c);
TColor FromQColor(const QColor& c);

// The contrast ratio of two colours, 1 to 21: (lighter + 0.05) / (darker + 0.05) of
// their relative luminance (sRGB channels made linear, weighted 0.2126, 0.7152, 0.0722).
double ContrastRatio(TColor a, TColor b);

// a * b / c rounded to the nearest integer, halves away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c);

// Painting helpers on a painter whose antialiasing is off.
void GdiPixel(QPainter& p, int x, int y, const QColor& c);
// From (x0, y0) towards (x1, y1), the end point left out.
void GdiLine(QPainter& p, int x0, int y0, int x1, int y1, const QColor& c);
// Each segment without its end point, so the last point is left out too.
void GdiPolyline(QPainter& p, const std::vector<QPoint>& points, const QColor& c);
// The outline of (left, top, right, bottom): columns left and right - 1, rows top and bottom - 1.
void GdiFrameRect(QPainter& p, int left, int top, int right, int bottom, const QColor& c);
// The three-dimensional frame of the class library: width times, the top and left
// edges in topColor and the right and bottom edges in bottomColor, each step one
// pixel further inside. Returns the rectangle inside the frame.
QRect Frame3D(QPainter& p, QRect rect, const QColor& topColor, const QColor& bottomColor, int width);

// Draws an image leaving out the pixels of its transparent colour, at the device
// pixels of the painter: a picture made for the device's scale (its device pixel ratio
// set, a 32-px icon of ratio 2 for a 16-px place) is drawn pixel for pixel; any other
// is enlarged pixel by pixel (never smoothed, so a 16-px icon stays sharp at 200 %).
void DrawTransparent(QPainter& p, int x, int y, const QImage& image, TColor transparentColor);
// An icon of a small bitmap (menus, tool buttons, window and tray icons) with a
// variant enlarged by whole pixels for each usual scale (1, 2, 3), so Qt never
// smooths the 16-px picture up; the transparent colour (clNone: none) is left out.
QIcon SharpIcon(const QImage& image, TColor transparentColor = clNone);
// The size an image takes in logical pixels (its pixels over its device pixel ratio).
QSize LogicalSize(const QImage& image);

}  // namespace vistrel
