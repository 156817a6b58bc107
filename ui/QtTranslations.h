#pragma once
// Qt's own texts (the file dialog's "Look in", the standard buttons) and its locale
// (the calendar's month and day names) in the interface language: the distribution's
// Qt translations, loaded for Czech and dropped for English, and the default locale
// and every open window's locale switched with them.
#include <QLocale>
#include <string>

#include "core/base/QvLang.h"

namespace vistrel {

// The locale of an interface language.
QLocale LocaleOf(TQvLangType language);
// Switches Qt's own texts and the windows' locale; true when Qt's translation for the
// language was found (English needs none). Main thread.
bool UseQtTranslations(TQvLangType language);

}  // namespace vistrel
