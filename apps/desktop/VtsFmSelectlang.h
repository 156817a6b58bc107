#pragma once
// The language selection: every language of the language manager with its flag; Apply
// or a double click confirms, Cancel or Esc closes. And the one way the program changes
// its language: every open window and the configuration follow.
#include <QDialog>
#include <QPixmap>
#include <cstdint>
#include <memory>

#include "ui/FormLanguage.h"

class QListWidget;

namespace vistrel {

class TVRavUvefig;
class TVTSButton;

const TQvLangTable& vts_fm_selectlang_lgd();

// The flag of a language (Czech: white over red with the blue wedge; English: the
// union flag), drawn at the size asked for.
QPixmap LanguageFlag(int32_t languageId, int width, int height);

class Tfm_vts_selectlang : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_vts_selectlang(int32_t languageId, QWidget* parent = nullptr);
  ~Tfm_vts_selectlang() override;
  // The language of the selected entry.
  int32_t Chosen() const;

 protected:
  // Enter applies the selected language.
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QListWidget* ListBox1;
  TVTSButton* VTSButton1;  // apply
  TVTSButton* VTSButton2;  // cancel
  std::unique_ptr<TQtFormLanguage> lang_;
};

// Shows the list with the entry of languageId selected (else the first); true with
// the chosen id when confirmed.
bool SelectLanguage(int32_t& languageId, QWidget* parent = nullptr);

// Switches the whole program to the language (an id outside the known ones counts as
// Czech): every window's language driver translates its window, then the language is
// stored in the configuration (an error of the store is raised).
void SwitchProgramLanguage(int32_t languageId, TVRavUvefig& config);

}  // namespace vistrel
