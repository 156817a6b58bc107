#pragma once
// The look that the main program's windows share.
class QWidget;

namespace vistrel {

class TVTSButton;

// A button of the windows' bars: the blue gradient with a dark border.
TVTSButton* MakeBarButton(QWidget* parent, const char* objectName, const char* caption);

}  // namespace vistrel
