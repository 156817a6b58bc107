#pragma once
// The look the shared dialogs give their own buttons, and placing a window in the
// middle of its screen.
#include <QWidget>
#include <string>

namespace vistrel {

class TVTSButton;

TVTSButton* MakeDialogButton(QWidget* parent, const char* objectName, const std::string& caption);
void CenterOnScreen(QWidget& window);

}  // namespace vistrel
