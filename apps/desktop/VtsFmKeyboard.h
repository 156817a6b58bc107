#pragma once
// The two zone keypads: small always-on-top windows with a title panel to drag them
// by. A click on a keypad button, the close button or Esc closes the keypad; keypad 2
// hides as soon as it loses the focus, keypad 1 too unless it is being dragged. The
// buttons change no zone.
#include <QDialog>
#include <QPoint>
#include <cstdint>
#include <memory>
#include <vector>

#include "ui/FormLanguage.h"

namespace vistrel {

class TBannerPanel;
class TVTSButton;

const TQvLangTable& vts_fm_keyboard1_lgd();
const TQvLangTable& vts_fm_keyboard2_lgd();

// What both keypads do; each names its buttons and whether a drag keeps it open.
class TVtsKeypadWindow : public QDialog {
  Q_OBJECT

 public:
  ~TVtsKeypadWindow() override;
  bool Dragging() const { return dragging_; }
  const std::vector<TVTSButton*>& Buttons() const { return buttons_; }

 protected:
  TVtsKeypadWindow(const char* formName, const char* driverName, const TQvLangTable& table, int buttonCount,
                   bool keepWhileDragging, QWidget* owner);
  void changeEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TBannerPanel* Panel1;  // the title panel
  TVTSButton* CloseButton;
  std::vector<TVTSButton*> buttons_;
  std::unique_ptr<TQtFormLanguage> lang_;
  bool keepWhileDragging_;
  bool dragging_ = false;
  QPoint grab_;  // where the window was grabbed, from its top-left corner
};

// "Aktivovat zónu 1" to "Aktivovat zónu 4" and "Aktivovat všechny zóny".
class Tfm_vts_keyboard1 : public TVtsKeypadWindow {
  Q_OBJECT

 public:
  explicit Tfm_vts_keyboard1(QWidget* owner = nullptr);
};

// Two zone buttons.
class Tfm_vts_keyboard2 : public TVtsKeypadWindow {
  Q_OBJECT

 public:
  explicit Tfm_vts_keyboard2(QWidget* owner = nullptr);
};

// Hides both keypads of the owner (made on first use, freed with it) and shows keypad
// 1 or 2; any other number only hides them. Returns the keypad shown, or nullptr
// (also without an owner).
TVtsKeypadWindow* ShowKeypad(int32_t which, QWidget* owner);

}  // namespace vistrel
