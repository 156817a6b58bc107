#pragma once
// The language runtime reaches Qt windows through these adapters: the form's
// object name is the form name of the text keys, every descendant widget with an
// object name is a control, every QAction of the form with an object name is an
// action ("Form.Component" keys).
#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "core/base/QvLang.h"

class QAction;

namespace vistrel {

// The kind of a widget for the language driver, read from its class. A widget may
// name its kind itself with the dynamic property "qvKind" (a TQvControlKind value).
TQvControlKind LangKindOf(const QWidget* widget);

class TQtLangControl : public TQvLangControl {
 public:
  explicit TQtLangControl(QWidget* widget) : widget_(widget) {}
  std::string Name() const override;
  TQvControlKind Kind() const override;
  void SetCaption(const std::string& text) override;
  void SetHint(const std::string& text) override;
  void SetItems(const std::vector<std::string>& items) override;

 private:
  QPointer<QWidget> widget_;
};

class TQtLangAction : public TQvLangAction {
 public:
  explicit TQtLangAction(QAction* action) : action_(action) {}
  std::string Name() const override;
  void SetCaption(const std::string& text) override;
  void SetHint(const std::string& text) override;

 private:
  QPointer<QAction> action_;
};

class TQtLangForm : public TQvLangForm {
 public:
  explicit TQtLangForm(QWidget* form) : form_(form) {}
  std::string Name() const override;
  void SetCaption(const std::string& text) override;
  void SetHint(const std::string& text) override;
  // Rebuilt on each call, so widgets added since are seen; the pointers stay valid
  // until the next call.
  std::vector<TQvLangControl*> Controls() override;
  std::vector<TQvLangAction*> Actions() override;

 private:
  QPointer<QWidget> form_;
  std::vector<std::unique_ptr<TQtLangControl>> controls_;
  std::vector<std::unique_ptr<TQtLangAction>> actions_;
};

}  // namespace vistrel
