/*
 * Gives the language runtime uniform access to the texts of a Qt window. TQtLangForm walks the
 * window and hands out adapters for its named widgets and actions, through which names and kinds
 * are read and captions, hints and items written. The adapters hold their targets by QPointer, so
 * one whose widget or action is gone reports an empty name and ignores writes. LangKindOf and
 * SetCaption choose by class, and the order of their tests matters.
 */
#include "ui/QtLangForm.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QVariant>

#include "ui/Banner.h"
#include "ui/VtsControls.h"

namespace vistrel {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The tab widget whose page the widget is, or nullptr.
QTabWidget* TabOwner(const QWidget* widget) {
  // QTabWidget keeps its pages in an inner QStackedWidget, so a page's tab widget is its
  // grandparent. A page of a free-standing stack fails the second cast.
  auto* stack = qobject_cast<QStackedWidget*>(widget->parentWidget());
  if (!stack) return nullptr;
  auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
  return tabs && tabs->indexOf(const_cast<QWidget*>(widget)) >= 0 ? tabs : nullptr;
}

// Puts a parent before its children. Child windows are left out together with all they contain.
void CollectDepthFirst(QWidget* parent, std::vector<QWidget*>& out) {
  for (QObject* child : parent->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (!w || w->isWindow()) continue;
    out.push_back(w);
    CollectDepthFirst(w, out);
  }
}

}  // namespace

// The first match wins: a valid qvKind property overrides the class, and a tab page counts as
// TabSheet even if it is itself a QLabel or QGroupBox.
TQvControlKind LangKindOf(const QWidget* w) {
  const QVariant own = w->property("qvKind");
  if (own.isValid()) return static_cast<TQvControlKind>(own.toInt());
  if (w->isWindow()) return TQvControlKind::Form;
  if (qobject_cast<const TVTSButton*>(w)) return TQvControlKind::VTSButton;
  if (qobject_cast<const TBannerPanel*>(w)) return TQvControlKind::Panel;
  if (TabOwner(w)) return TQvControlKind::TabSheet;
  if (qobject_cast<const QLabel*>(w)) return TQvControlKind::Label;
  if (qobject_cast<const QRadioButton*>(w)) return TQvControlKind::RadioButton;
  if (qobject_cast<const QCheckBox*>(w)) return TQvControlKind::CheckBox;
  if (qobject_cast<const QGroupBox*>(w)) return TQvControlKind::GroupBox;
  if (qobject_cast<const QToolButton*>(w)) return TQvControlKind::ToolButton;
  if (qobject_cast<const QPushButton*>(w)) return TQvControlKind::BitBtn;
  if (qobject_cast<const QComboBox*>(w)) return TQvControlKind::ComboBox;
  return TQvControlKind::Other;
}

std::string TQtLangControl::Name() const { return widget_ ? widget_->objectName().toStdString() : std::string(); }

TQvControlKind TQtLangControl::Kind() const { return widget_ ? LangKindOf(widget_) : TQvControlKind::Other; }

void TQtLangControl::SetCaption(const std::string& text) {
  QWidget* w = widget_;
  if (!w) return;
  if (w->isWindow()) return w->setWindowTitle(Q(text));
  if (auto* button = qobject_cast<TVTSButton*>(w)) return button->SetCaption(text);
  if (auto* panel = qobject_cast<TBannerPanel*>(w)) return panel->SetCaption(text);
  // A page's caption stands on its tab, so the text goes to the tab widget at the page's index.
  // Tested before QLabel and QGroupBox, in step with LangKindOf.
  if (QTabWidget* tabs = TabOwner(w)) return tabs->setTabText(tabs->indexOf(w), Q(text));
  if (auto* label = qobject_cast<QLabel*>(w)) return label->setText(Q(text));
  if (auto* group = qobject_cast<QGroupBox*>(w)) return group->setTitle(Q(text));
  // Reaches push, tool, radio and check buttons through their common base. A widget that matches
  // no test, such as a combo box, stays unchanged.
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->setText(Q(text));
}

void TQtLangControl::SetHint(const std::string& text) {
  if (widget_) widget_->setToolTip(Q(text));
}

void TQtLangControl::SetItems(const std::vector<std::string>& items) {
  auto* combo = qobject_cast<QComboBox*>(widget_.data());
  if (!combo) return;
  // Clearing loses the selection, so it is carried over by position, not by text. Index 2 is
  // restored in a new list of 3 items; in a list of 2 it is out of range and the restore is
  // skipped.
  const int index = combo->currentIndex();
  combo->clear();
  for (const auto& item : items) combo->addItem(Q(item));
  if (index >= 0 && index < combo->count()) combo->setCurrentIndex(index);
}

std::string TQtLangAction::Name() const { return action_ ? action_->objectName().toStdString() : std::string(); }

void TQtLangAction::SetCaption(const std::string& text) {
  if (action_) action_->setText(Q(text));
}

void TQtLangAction::SetHint(const std::string& text) {
  if (action_) action_->setToolTip(Q(text));
}

std::string TQtLangForm::Name() const { return form_ ? form_->objectName().toStdString() : std::string(); }

void TQtLangForm::SetCaption(const std::string& text) {
  if (form_) form_->setWindowTitle(Q(text));
}

void TQtLangForm::SetHint(const std::string& text) {
  if (form_) form_->setToolTip(Q(text));
}

std::vector<TQvLangControl*> TQtLangForm::Controls() {
  controls_.clear();
  std::vector<TQvLangControl*> result;
  if (!form_) return result;
  std::vector<QWidget*> widgets;
  CollectDepthFirst(form_, widgets);
  for (QWidget* w : widgets) {
    // Names are checked here and not during the walk: an unnamed container is dropped, yet a named
    // label inside it is still found.
    const QString name = w->objectName();
    // Qt names the inner parts of its composite widgets "qt_..."; they are no components.
    if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
    controls_.push_back(std::make_unique<TQtLangControl>(w));
    // The adapter lives on the heap, so this pointer stays good while controls_ grows.
    result.push_back(controls_.back().get());
  }
  return result;
}

std::vector<TQvLangAction*> TQtLangForm::Actions() {
  actions_.clear();
  std::vector<TQvLangAction*> result;
  if (!form_) return result;
  // findChildren searches all levels and, unlike the widget walk, does not stop at child windows,
  // so named actions inside those are included.
  for (QAction* action : form_->findChildren<QAction*>()) {
    if (action->objectName().isEmpty()) continue;
    actions_.push_back(std::make_unique<TQtLangAction>(action));
    result.push_back(actions_.back().get());
  }
  return result;
}

}  // namespace vistrel
