#include "ui/QtTranslations.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <QWidget>
#include <memory>

namespace vistrel {

namespace {

// The one translator of Qt's own texts that the program has installed.
std::unique_ptr<QTranslator>& Installed() {
  static std::unique_ptr<QTranslator> translator;
  return translator;
}

}  // namespace

QLocale LocaleOf(TQvLangType language) {
  return language == qvlCzech ? QLocale(QLocale::Czech, QLocale::Czechia)
                              : QLocale(QLocale::English, QLocale::UnitedStates);
}

bool UseQtTranslations(TQvLangType language) {
  std::unique_ptr<QTranslator>& installed = Installed();
  if (installed) {
    QCoreApplication::removeTranslator(installed.get());
    installed.reset();
  }
  bool found = language == qvlEnglish;  // Qt's own texts are English
  if (language == qvlCzech) {
    auto translator = std::make_unique<QTranslator>();
    // "qt_cs" gathers the translations of every Qt module the distribution ships.
    if (translator->load(LocaleOf(language), "qt", "_", QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(translator.get());
      installed = std::move(translator);
      found = true;
    }
  }
  const QLocale locale = LocaleOf(language);
  QLocale::setDefault(locale);
  // Windows made before the switch keep the locale they were made with unless told.
  for (QWidget* window : QApplication::topLevelWidgets()) window->setLocale(locale);
  return found;
}

}  // namespace vistrel
