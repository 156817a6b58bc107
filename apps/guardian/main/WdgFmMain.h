#pragma once
// The guardian's log window with its tray icon and menu. It starts hidden and is shown
// from the tray menu (or at once where there is no tray); its close box only hides it.
#include <QWidget>
#include <cstdint>
#include <memory>

#include "apps/guardian/WdgLogList.h"
#include "core/base/QvLangTable.h"

class QAction;
class QListWidget;
class QMenu;

namespace vistrel {

class Tdm_wdg_main;
class TQtFormLanguage;
class TTrayIcon;
class TVTSButton;

const TQvLangTable& wdg_fm_main_lgd();

class Tfm_wdg_main : public QWidget {
  Q_OBJECT

 public:
  // How the window came to close: 0 the user (it only hides), 1 the session ends,
  // 2 ended from the menu, 3 the session asked whether it may end.
  enum TEndState : uint8_t { esNone = 0, esSessionEnd = 1, esMenu = 2, esSessionQuery = 3 };

  explicit Tfm_wdg_main(Tdm_wdg_main& core, QWidget* parent = nullptr);
  ~Tfm_wdg_main() override;

  // The tray icon, or the window itself where there is no tray.
  void AddTrayIcon();
  // The guardian's line callback: the line on top of the list.
  void WdgLogToList(const std::string& line);
  TEndState EndState() const { return endState_; }

  // The commands of the buttons and the tray menu.
  void ShowMain();
  void ShowLog();
  void EndVistrel();
  void OpenMakerPage();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  void OnSessionEnd();

  Tdm_wdg_main& core_;
  TEndState endState_ = esNone;
  TWdgLogList lines_;
  QListWidget* ListBox1 = nullptr;
  QMenu* PopupMenu3 = nullptr;
  TVTSButton* VTSButton1 = nullptr;
  TVTSButton* VTSButton3 = nullptr;
  TVTSButton* VTSButton4 = nullptr;
  TVTSButton* VTSButton5 = nullptr;
  std::unique_ptr<TTrayIcon> tray_;
  std::unique_ptr<TQtFormLanguage> language_;
};

}  // namespace vistrel
