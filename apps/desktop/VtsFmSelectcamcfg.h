#pragma once
// The camera model list "camsetup.csv" from the maker's web server and the dialog
// that offers it: one model a line, fields separated by ";" and optionally quoted
// (the shared field splitter). The wizard takes the HTTP command, the picture format
// and the four pan/tilt commands of the confirmed line, and nothing else.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "core/base/QvLangTable.h"

class QListWidget;

namespace vistrel {

class TQtFormLanguage;
class TVTSButton;

// The longest field the list may give: what the wizard's edit fields hold.
constexpr int kCamSetupFieldMaxLength = 255;

struct TCamSetupLine {
  std::string Maker;                                // field 0
  std::string Model;                                // field 1
  std::string Format;                               // field 3: "JPG" for single pictures, anything else MJPEG
  std::string Command;                              // field 4: the HTTP command
  std::string PanLeft, PanRight, TiltDown, TiltUp;  // fields 5 to 8
};

// The lines of the list that the dialog offers: lines without a picture format are
// dropped; lines with control characters or a field longer than
// kCamSetupFieldMaxLength are refused, each with a line to `log`. The first line
// that is kept is the header.
std::vector<TCamSetupLine> ParseCamSetupList(const std::string& text,
                                             const std::function<void(const std::string&)>& log);

const TQvLangTable& vts_fm_selectcamcfg_lgd();

class Tfm_vts_selectcamcfg : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_vts_selectcamcfg(std::vector<TCamSetupLine> lines, QWidget* parent = nullptr);
  ~Tfm_vts_selectcamcfg() override;

  const std::vector<TCamSetupLine>& Lines() const { return lines_; }
  // The confirmed line; its command is empty while none was confirmed.
  const TCamSetupLine& Selected() const { return selected_; }
  // "Potvrdit": nothing while no line or the header is selected.
  void Confirm();
  // The text of a row as the list draws it.
  std::string RowText(int row) const;

 private:
  std::vector<TCamSetupLine> lines_;
  TCamSetupLine selected_;
  QListWidget* ListBox1 = nullptr;
  TVTSButton* VTSButton1 = nullptr;  // "Potvrdit"
  TVTSButton* VTSButton2 = nullptr;  // "Zrušit"
  std::unique_ptr<TQtFormLanguage> lang_;
};

}  // namespace vistrel
