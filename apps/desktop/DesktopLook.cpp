/*
 * Builds a captioned button with one fixed set of colours, so that bars calling it look alike; the
 * caller supplies only parent, name and caption.
 */
#include "apps/desktop/DesktopLook.h"

#include "ui/Gdi.h"
#include "ui/VtsControls.h"

namespace vistrel {

TVTSButton* MakeBarButton(QWidget* parent, const char* objectName, const char* caption) {
  auto* b = new TVTSButton(parent);
  b->setObjectName(objectName);
  b->SetCaption(caption);
  b->SetGradStartColor(RGB(255, 255, 255));
  b->SetGradEndColor(RGB(150, 180, 225));
  b->SetFontHighColor(RGB(0, 0, 128));
  b->SetBorderColor(RGB(60, 90, 150));
  return b;
}

}  // namespace vistrel
