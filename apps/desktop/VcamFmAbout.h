#pragma once
// The about window: "Vistrel " and the program's version, a description of the
// program, and the maker's logo and web label, which open the maker's web page. It
// frees itself when closed.
#include <QDialog>
#include <memory>
#include <string>

#include "core/base/VRavUvefig.h"
#include "ui/FormLanguage.h"

class QLabel;

namespace vistrel {

class TBannerPanel;
class TVRavUvefig;
class TVTSButton;

const TQvLangTable& vcam_fm_about_lgd();

class Tfm_vcam_about : public QDialog {
  Q_OBJECT

 public:
  // makerAddress: the page the logo and the web label open.
  explicit Tfm_vcam_about(std::string makerAddress, QWidget* parent = nullptr);
  ~Tfm_vcam_about() override;
  // Opens the maker's page (a web address only); whether the browser took it.
  bool OpenMakerPage();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;  // Esc closes (and frees) the window
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TBannerPanel* Panel1;  // the logo
  QLabel* Label1;        // "Vistrel " and the version
  QLabel* Label2;        // the description
  QLabel* Label3;        // the web label
  TVTSButton* VTSButton1;
  std::unique_ptr<TQtFormLanguage> lang_;
  std::string makerAddress_;
};

// Opens a new about window (not modal); the maker's page from the configuration when
// one is given. Returns the window, which frees itself when closed.
Tfm_vcam_about* ShowAbout(QWidget* parent = nullptr, TVRavUvefig* config = nullptr);

}  // namespace vistrel
