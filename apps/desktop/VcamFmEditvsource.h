#pragma once
// The video source editor: the connection data of an existing source (host, port,
// login and password of an IP camera; host, port and password of a source over the
// packet protocol or a network camera server). A local device has none to edit. What
// was confirmed is handed to the source's connection setter and the manager is told
// to save the source's state; a cancel changes nothing.
#include <memory>
#include <string>

#include "apps/desktop/VcamFmEditbase.h"
#include "core/base/QvLangTable.h"

class QLabel;
class QLineEdit;
class QSpinBox;
class QStackedWidget;

namespace vistrel {

class TQtFormLanguage;
class TVideoSource;
class TVideoSourceManager;

const TQvLangTable& vcam_fm_editvsource_lgd();

// Pages of the editor's notebook.
enum TEditVSourcePage : int { evpConnection = 0, evpLocal = 1 };

class Tfm_vcam_editvsource : public Tfm_vcam_editbase {
  Q_OBJECT

 public:
  explicit Tfm_vcam_editvsource(QWidget* parent = nullptr);
  ~Tfm_vcam_editvsource() override;

  // The caption and the page of the source, its fields filled from its connection.
  void LoadSource(TVideoSource& source);
  // Hands the fields to the source's connection setter (a local source has none).
  void ApplyTo(TVideoSource& source) const;
  int Page() const;

 private:
  TVTSButton* VTSButton1 = nullptr;  // confirm
  TVTSButton* VTSButton2 = nullptr;  // cancel
  QStackedWidget* Notebook1 = nullptr;
  QLineEdit* Edit1 = nullptr;  // host
  QSpinBox* SpinEdit1 = nullptr;
  QLineEdit* Edit4 = nullptr;  // login
  QLineEdit* Edit5 = nullptr;  // password
  std::unique_ptr<TQtFormLanguage> lang_;
};

// Edits the connection of the source; true when the operator confirmed.
bool EditVideoSource(TVideoSourceManager& manager, TVideoSource& source, QWidget* parent);

}  // namespace vistrel
