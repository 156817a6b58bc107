#pragma once
// Helpers of the ui tests: rendering widgets into pictures and reading colours.
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <functional>
#include <string>

#include "ui/Gdi.h"

namespace vistrel::testing {

// The widget painted into a picture of its size (device pixel ratio 1); the
// background is filled with `background` first.
QImage Render(QWidget& widget, QColor background = QColor(1, 2, 3));
// The pixel as a colour value (red in the low byte).
TColor PixelAt(const QImage& image, int x, int y);
// The widget painted at the device pixels of its screen (the run's scale), laid out
// first; the background is the palette's window colour.
QImage RenderAtScale(QWidget& widget);
// The main() of test programs that run windows: a QApplication on the offscreen
// platform (unless the caller chose another), scale 1 unless VISTREL_TEST_SCALE sets
// another, the Fusion style; then every test.
int RunQtTests(int argc, char** argv);
// Runs `action` once the next modal dialog is shown (from inside its modal loop).
void WhenModalShown(std::function<void(QWidget* dialog)> action);
// The folder for pictures that people look at: <build>/screenshots.
std::string ScreenshotDir();
// Saves the picture as "<build>/screenshots/<name>.png" ("<name>@2x.png" when its
// device pixel ratio is 2) and checks that the file was written.
void SaveScreenshot(const QImage& image, const std::string& name);
// The window's child of that type and object name; a missing one fails the test.
template <class T>
T* Child(QWidget* window, const std::string& name) {
  T* child = window->findChild<T*>(QString::fromStdString(name));
  EXPECT_NE(child, nullptr) << name;
  return child;
}

}  // namespace vistrel::testing
