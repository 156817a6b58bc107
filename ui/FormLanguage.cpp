/*
 * Ties a window to its text table and language driver; the owner calls Translate for the first
 * time, and later language changes reach it through the handler.
 */
#include "ui/FormLanguage.h"

namespace vistrel {

TQtFormLanguage::TQtFormLanguage(QWidget* form, const std::string& driverName, const TQvLangTable& table)
    : form_(form), driver_(driverName) {
  driver_.SetDirectInit(false);
  driver_.SetForm(&form_);
  InstallLangTable(driver_, table);
  driver_.SetOnChangeLanguage([this](TQvCommonLangDriver&) { Translate(); });
}

void TQtFormLanguage::Translate() {
  driver_.TranslateForm(form_);
  if (onTranslated_) onTranslated_();
}

}  // namespace vistrel
