#pragma once
// The new video source wizard: the kind of the source and, for an IP camera, its
// model; then the source object (not yet added to the manager, not started). Its texts
// are Czech in every language.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "core/base/IntList.h"
#include "core/capture/VideoSource.h"

class QComboBox;
class QStackedWidget;

namespace vistrel {

class TVTSButton;
class TVideoSourceManager;

// Source types of the wizard.
enum TNewVideoSourceType : int { nvsIpCamera = 0, nvsLocal = 1, nvsCameraServer = 2, nvsProtocol = 3 };

// The pages the wizard walks through for a source type (empty for an unknown type).
const std::vector<int>& NewVideoSourcePages(int sourceType);

// The IP camera models in the order the wizard lists them, with their model bytes.
struct TIpCameraModelItem {
  const char* text;
  uint8_t modelByte;
};
const std::vector<TIpCameraModelItem>& NewVideoSourceModels();

class Tfm_vcam_wizard_newvsource : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_vcam_wizard_newvsource(QWidget* parent = nullptr);
  ~Tfm_vcam_wizard_newvsource() override;

  // Shows the wizard modally; true when it was confirmed on its last page.
  bool Execute();
  // Next (fromUser false: the first step at creation, which records no history),
  // Back, and the close button.
  void BitBtn1Click(bool fromUser = true);
  void BitBtn2Click();
  void ToolButton1Click();

  int Page() const;
  int SourceType() const;
  // The chosen model's byte, or -1 when no model is chosen.
  int ModelByte() const;
  const TIntList& History() const { return history_; }
  bool Confirmed() const { return confirmed_; }

 private:
  void ShowStep(int page, int step, int lastIndex);

  QString caption_;  // the caption at creation
  TIntList history_;
  bool confirmed_ = false;
  QStackedWidget* Notebook1 = nullptr;
  QComboBox* ComboBox1 = nullptr;  // source type
  QComboBox* ComboBox3 = nullptr;  // IP camera model
  TVTSButton* BitBtn1 = nullptr;   // Next
  TVTSButton* BitBtn2 = nullptr;   // Back
  TVTSButton* ToolButton1 = nullptr;
};

// A new source of the type (an IP camera of the model byte); none for an IP camera
// without a model or an unknown type. The source is neither added nor started.
TVideoSourcePtr MakeNewVideoSource(TVideoSourceManager& manager, int sourceType, int modelByte);
using TNewVideoSourceFactory =
    std::function<TVideoSourcePtr(TVideoSourceManager& manager, int sourceType, int modelByte)>;

// Runs the wizard and creates the source it chose; null when the operator cancelled or
// the creation failed (then `error`, when given, tells why and nothing is left of the
// source). The caller adds the source to the manager. `create` replaces
// MakeNewVideoSource when set.
TVideoSourcePtr RunNewVideoSourceWizard(TVideoSourceManager& manager, QWidget* parent, std::string* error = nullptr,
                                        const TNewVideoSourceFactory& create = {});

}  // namespace vistrel
