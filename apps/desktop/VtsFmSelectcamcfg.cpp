/*
 * Turns the text of the camera model list into checked entries and lets the operator confirm one
 * of them. The parsed lines go into the dialog's constructor, and from then on row n of the list
 * box stands for element n of lines_. The list items themselves stay empty: the delegate asks
 * RowText for both the width and the text of a row. Confirm copies the chosen entry before it
 * closes the dialog, so the caller reads Selected() once the dialog was accepted.
 */
#include "apps/desktop/VtsFmSelectcamcfg.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QPainter>
#include <QVBoxLayout>

#include "core/base/StringTools.h"
#include "ui/DialogLook.h"
#include "ui/FormLanguage.h"
#include "ui/Gdi.h"
#include "ui/OwnerDrawList.h"
#include "ui/VtsControls.h"

namespace vistrel {

namespace {

constexpr int kRowHeight = 16;
constexpr int kRowMargin = 5;
constexpr TColor kSelectedColor = 0x0067CE;

bool HasControlCharacters(const std::string& text) {
  // The bytes are taken as unsigned: where char is signed, a byte of an accented UTF-8 letter
  // would be negative and count as below 0x20. A tab counts as a control character too.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Rows as wide as their text: the columns are fixed and the list scrolls sideways.
class TWideRowDelegate : public TOwnerDrawDelegate {
 public:
  TWideRowDelegate(QListWidget* list, std::function<int(int row)> width)
      : TOwnerDrawDelegate(list), width_(std::move(width)) {}
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return QSize(width_(index.row()), kRowHeight);
  }

 private:
  std::function<int(int row)> width_;
};

// Cut or padded with blanks to n characters.
QString Column(const std::string& text, int n) { return QStr(text).leftJustified(n, ' ', true); }

}  // namespace

std::vector<TCamSetupLine> ParseCamSetupList(const std::string& text,
                                             const std::function<void(const std::string&)>& log) {
  std::vector<TCamSetupLine> lines;
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line break ends with the text; start then passes text.size() and the
    // loop ends.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // The carriage return of a CRLF line goes before the check below, which would otherwise refuse
    // the line for its 0x0D.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto field = [&line](int i) { return GetQuotedField(line, i, ';', '"'); };
    TCamSetupLine entry{field(0), field(1), field(3), field(4), field(5), field(6), field(7), field(8)};
    // Lines without a format are passed over before the checks, so nothing is logged for them;
    // they still count in the line number.
    if (entry.Format.empty()) continue;
    const std::string reason = [&]() -> std::string {
      // The whole line is checked, so a control character in field 2 refuses it although that
      // field is not kept.
      if (HasControlCharacters(line)) return "it holds control characters";
      for (const std::string* f : {&entry.Maker, &entry.Model, &entry.Format, &entry.Command, &entry.PanLeft,
                                   &entry.PanRight, &entry.TiltDown, &entry.TiltUp})
        if (QStr(*f).size() > kCamSetupFieldMaxLength) {
          return "a field is longer than " + std::to_string(kCamSetupFieldMaxLength) + " characters";
        }
      return {};
    }();
    if (!reason.empty()) {
      if (log) log("Camera model list: line " + std::to_string(number) + " refused, " + reason);
      continue;
    }
    lines.push_back(std::move(entry));
  }
  return lines;
}

const TQvLangTable& vts_fm_selectcamcfg_lgd() {
  static const TQvLangTable table(
      "vts_fm_selectcamcfg_lgd", 1, 3,
      {
          {1, "fm_vts_selectcamcfg.fm_vts_selectcamcfg", "Nastavení IP kamery", "IP camera setup"},
          {2, "fm_vts_selectcamcfg.VTSButton1", "Potvrdit", "Confirm"},
          {3, "fm_vts_selectcamcfg.VTSButton2", "Zrušit", "Cancel"},
      });
  return table;
}

Tfm_vts_selectcamcfg::Tfm_vts_selectcamcfg(std::vector<TCamSetupLine> lines, QWidget* parent)
    : QDialog(parent), lines_(std::move(lines)) {
  setObjectName("fm_vts_selectcamcfg");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  QFont courier("Courier");
  courier.setStyleHint(QFont::TypeWriter);
  courier.setFixedPitch(true);
  courier.setPixelSize(13);
  ListBox1->setFont(courier);
  auto* delegate = new TWideRowDelegate(ListBox1, [this](int row) {
    return kRowMargin + 4 + ListBox1->fontMetrics().horizontalAdvance(QStr(RowText(row)));
  });
  ListBox1->setItemDelegate(delegate);
  // One measured row can serve for all: each text is cut or padded to 15 + 1 + 70 + 1 + 200 = 287
  // characters in a fixed-pitch font.
  ListBox1->setUniformItemSizes(true);
  ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  delegate->SetOnDrawItem([this](QPainter& canvas, const QRect& rect, const QModelIndex& index, bool selected) {
    const QColor listColor = ListBox1->palette().color(QPalette::Base);
    canvas.fillRect(QRect(rect.left(), rect.top(), kRowMargin, rect.height()), listColor);
    canvas.fillRect(QRect(rect.left() + kRowMargin, rect.top(), rect.width() - kRowMargin, rect.height()),
                    selected ? ToQColor(kSelectedColor) : listColor);
    canvas.setFont(ListBox1->font());
    canvas.setPen(selected ? QColor(Qt::white) : ListBox1->palette().color(QPalette::Text));
    canvas.drawText(QRect(rect.left() + kRowMargin + 2, rect.top(), rect.width() - kRowMargin - 2, rect.height()),
                    Qt::AlignLeft | Qt::AlignVCenter, QStr(RowText(index.row())));
  });
  for (int i = 0; i < static_cast<int>(lines_.size()); ++i) ListBox1->addItem(QString());
  connect(ListBox1, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem*) { Confirm(); });

  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Potvrdit");
  VTSButton1->SetOnClick([this] { Confirm(); });
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "Zrušit");
  VTSButton2->SetOnClick([this] { reject(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(VTSButton1);
  buttons->addWidget(VTSButton2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ListBox1, 1);
  layout->addLayout(buttons);
  lang_ = std::make_unique<TQtFormLanguage>(this, "lgd_selectcamcfg", vts_fm_selectcamcfg_lgd());
  lang_->Translate();
  resize(960, 400);
}

// Defined here, where TQtFormLanguage is a complete type; the header only declares it, and the
// unique_ptr needs the whole type to delete it.
Tfm_vts_selectcamcfg::~Tfm_vts_selectcamcfg() = default;

std::string Tfm_vts_selectcamcfg::RowText(int row) const {
  if (row < 0 || row >= static_cast<int>(lines_.size())) return {};
  const TCamSetupLine& l = lines_[static_cast<size_t>(row)];
  // A command may hold up to 255 characters but shows only its first 200 here; selected_ gets it
  // whole.
  return StdStr(Column(l.Maker, 15) + " " + Column(l.Model, 70) + " " + Column(l.Command, 200));
}

void Tfm_vts_selectcamcfg::Confirm() {
  const int row = ListBox1->currentRow();
  // Row -1 (no current row) and row 0 (the header) both fail row < 1. A current row can also be
  // unselected, so that is asked separately. The dialog stays open in each of these cases.
  if (row < 1 || row >= static_cast<int>(lines_.size()) || !ListBox1->item(row)->isSelected()) return;
  selected_ = lines_[static_cast<size_t>(row)];
  accept();
}

}  // namespace vistrel
