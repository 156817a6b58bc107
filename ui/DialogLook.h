#pragma once
// The look the shared dialogs give their own buttons, and placing a window in the
// middle of its screen.
#include <QLayout>
#include <QWidget>
#include <initializer_list>
#include <string>

namespace vistrel {

class TBannerPanel;
class TVTSButton;

TVTSButton* MakeDialogButton(QWidget* parent, const char* objectName, const std::string& caption);
// The blue look of the programs' main windows: a button of a bar (the size its layout
// gives it), and the bar itself.
TVTSButton* MakeBarButton(QWidget* parent, const char* objectName, const std::string& caption);
TBannerPanel* MakeBarPanel(QWidget* parent, const char* objectName);
void CenterOnScreen(QWidget& window);
// A rectangle of the given size (at least its minimum) made to fit the area: shrunk to
// it, then moved inside it (its top-left corner kept where it fits).
QRect FitRectInto(const QRect& wanted, const QSize& minimum, const QRect& area);
// The window fitted into its screen's available area at the scale in use (a window
// sized for one scale would leave its title bar and buttons off-screen at another).
void FitOnScreen(QWidget& window);
// The one-pixel frame a borderless window draws around itself (from its paintEvent).
void DrawWindowBorder(QWidget& window);
// The window's layout: the body taking the room, below it the buttons on the right.
void LayOutDialog(QWidget& window, QLayout* body, std::initializer_list<QWidget*> buttons);
// Where a window at `window` goes so that the pointer is not over it: the same place
// when it is not; else just below the pointer (gap pixels away), or above it where
// there is no room below.
QPoint PlaceAwayFrom(const QRect& window, const QRect& area, const QPoint& pointer, int gap);
// Centred, unless the pointer would then be over the window (a click meant for what
// was there would hit the window's button): then moved away from the pointer.
void CenterAwayFromPointer(QWidget& window);

}  // namespace vistrel
