#pragma once
// The language driver of one window: the window's generated text table installed
// into a driver named after the window's unit, the window translated by object
// name now and again whenever the language changes.
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "core/base/QvLang.h"
#include "core/base/QvLangTable.h"
#include "ui/QtLangForm.h"

namespace vistrel {

class TQtFormLanguage {
 public:
  TQtFormLanguage(QWidget* form, const std::string& driverName, const TQvLangTable& table);
  TQtFormLanguage(const TQtFormLanguage&) = delete;
  TQtFormLanguage& operator=(const TQtFormLanguage&) = delete;

  TQvPasFileLangDriver& Driver() { return driver_; }
  // A numbered text in the driver's language.
  std::string Text(int32_t id) { return driver_.GetStringByIndex(id); }
  // Translates the controls by key, then runs the window's own texts (captions built
  // from numbered texts) when it set them.
  void Translate();
  void SetOnTranslated(std::function<void()> handler) { onTranslated_ = std::move(handler); }

 private:
  TQtLangForm form_;
  TQvPasFileLangDriver driver_;
  std::function<void()> onTranslated_;
};

// UTF-8 to a Qt string and back.
inline QString QStr(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string StdStr(const QString& s) { return s.toStdString(); }

}  // namespace vistrel
