#include "ui/EnterKeys.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWidget>

namespace vistrel {

namespace {

// The control that takes `w`'s key events: an inner edit stands for its spin or combo box.
QWidget* FieldOf(QWidget* w) {
  for (QWidget* p = w; p; p = p->parentWidget()) {
    if (qobject_cast<QAbstractSpinBox*>(p) || qobject_cast<QComboBox*>(p)) return p;
    if (p->isWindow()) break;
  }
  return w;
}

}  // namespace

bool IsEnterKey(const QKeyEvent& key) {
  return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
         (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

void FocusNextControl(QWidget* from) {
  from = FieldOf(from);
  for (QWidget* next = from->nextInFocusChain(); next && next != from; next = next->nextInFocusChain()) {
    // The inner parts of the field itself are not a next control.
    if (from->isAncestorOf(next)) continue;
    if (next->isEnabled() && next->isVisibleTo(from->window()) && (next->focusPolicy() & Qt::TabFocus) &&
        !next->focusProxy()) {
      next->setFocus(Qt::TabFocusReason);
      return;
    }
  }
}

bool TEnterKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || !IsEnterKey(*key)) return false;
  // An open combo box list takes its Enter as a choice.
  if (auto* combo = qobject_cast<QComboBox*>(FieldOf(widget)); combo && combo->view() && combo->view()->isVisible())
    return false;
  if (event->type() == QEvent::KeyPress) {
    FocusNextControl(widget);
    emit movedOn(FieldOf(widget));
  }
  return true;
}

TEnterKeyFilter* HookEnterKeys(QWidget* form, QWidget* except) {
  auto* filter = new TEnterKeyFilter(form);
  for (QWidget* w : form->findChildren<QWidget*>()) {
    if (except && (w == except || except->isAncestorOf(w))) continue;
    if (qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) ||
        qobject_cast<QCheckBox*>(w))
      w->installEventFilter(filter);
  }
  return filter;
}

}  // namespace vistrel
