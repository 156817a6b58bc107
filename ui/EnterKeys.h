#pragma once
// Enter moves to the next field: in the system's forms Enter in an edit, spin edit,
// combo box or check box moves the focus to the next control of the tab order and is
// swallowed, so it neither confirms the dialog nor reaches the field.
#include <QObject>

class QKeyEvent;
class QWidget;

namespace vistrel {

class TEnterKeyFilter : public QObject {
  Q_OBJECT

 public:
  explicit TEnterKeyFilter(QObject* parent = nullptr) : QObject(parent) {}

 signals:
  // Enter was turned into a move away from `from`.
  void movedOn(QWidget* from);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Return or the keypad's Enter, without Shift, Ctrl or Alt.
bool IsEnterKey(const QKeyEvent& key);
// Moves the focus to the control after `from` in its window's tab order.
void FocusNextControl(QWidget* from);
// Installs the filter (owned by the form) on every edit, spin edit, combo box and check
// box under `form`, except `except` (the field in which Enter confirms). Returns it.
TEnterKeyFilter* HookEnterKeys(QWidget* form, QWidget* except = nullptr);

}  // namespace vistrel
