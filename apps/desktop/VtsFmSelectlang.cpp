/*
 * Shows the languages with drawn flags, returns the chosen id and, as a separate step, switches
 * the program to a language. Each list item carries the language's name as its text and the id
 * under Qt::UserRole; the delegate paints the row from these two, and Chosen reads the id back.
 * SelectLanguage only picks an id; applying it is the work of SwitchProgramLanguage. Both the flag
 * and the switch treat an id other than English as Czech.
 */
#include "apps/desktop/VtsFmSelectlang.h"

#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QPainter>
#include <QPolygonF>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "core/base/QvLang.h"
#include "core/base/VRavUvefig.h"
#include "ui/DialogLook.h"
#include "ui/EnterKeys.h"
#include "ui/VtsControls.h"

namespace vistrel {

namespace {

constexpr int kFlagWidth = 32;
constexpr int kFlagHeight = 20;

// The flag at left + 2, top + 2 and the name at left + 40, as the list always drew them.
class TLanguageItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The row's background and selection only: the flag and the name are placed here.
    QStyleOptionViewItem plain = option;
    // initStyleOption loads the item's text into the copy, so the clearing has to follow it; done
    // earlier, the style would draw the name a second time at its own place.
    initStyleOption(&plain, index);
    plain.text.clear();
    plain.icon = QIcon();
    plain.features &= ~QStyleOptionViewItem::HasDisplay;
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, option.widget);
    const QRect r = option.rect;
    painter->drawPixmap(r.left() + 2, r.top() + 2,
                        LanguageFlag(index.data(Qt::UserRole).toInt(), kFlagWidth, kFlagHeight));
    painter->save();
    painter->setPen(
        option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(QRect(r.left() + 40, r.top(), r.width() - 40, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
                      index.data(Qt::DisplayRole).toString());
    painter->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QSize text = QStyledItemDelegate::sizeHint(option, index);
    // The 40 pixels hold the flag and the gap before the name. The height is at least 20 + 4 = 24,
    // which leaves two pixels above and below the flag.
    return {40 + text.width(), std::max(kFlagHeight + 4, text.height())};
  }
};

void DrawCzechFlag(QPainter& p, int w, int h) {
  p.fillRect(0, 0, w, h / 2, QColor(255, 255, 255));
  // The lower stripe takes the odd pixel: at a height of 15 the stripes are 7 and 8 high.
  p.fillRect(0, h / 2, w, h - h / 2, QColor(215, 20, 26));
  p.setBrush(QColor(17, 69, 126));
  p.setPen(Qt::NoPen);
  p.drawPolygon(QPolygonF({QPointF(0, 0), QPointF(w / 2.0, h / 2.0), QPointF(0, h)}));
}

void DrawUnionFlag(QPainter& p, int w, int h) {
  p.fillRect(0, 0, w, h, QColor(1, 33, 105));
  // The stroke widths are multiples of a fifteenth of the height. At a height of 20 a unit is 1.33
  // pixels, so the white upright cross is 6.67 wide and the red one 4. Later strokes cover earlier
  // ones: red lies on white, and the upright cross on the diagonals.
  const double unit = h / 15.0;
  p.setPen(QPen(QColor(255, 255, 255), 3 * unit));
  p.drawLine(QPointF(0, 0), QPointF(w, h));
  p.drawLine(QPointF(w, 0), QPointF(0, h));
  p.setPen(QPen(QColor(200, 16, 46), unit));
  p.drawLine(QPointF(0, 0), QPointF(w, h));
  p.drawLine(QPointF(w, 0), QPointF(0, h));
  p.setPen(Qt::NoPen);
  p.fillRect(QRectF(0, h / 2.0 - 2.5 * unit, w, 5 * unit), QColor(255, 255, 255));
  p.fillRect(QRectF(w / 2.0 - 2.5 * unit, 0, 5 * unit, h), QColor(255, 255, 255));
  p.fillRect(QRectF(0, h / 2.0 - 1.5 * unit, w, 3 * unit), QColor(200, 16, 46));
  p.fillRect(QRectF(w / 2.0 - 1.5 * unit, 0, 3 * unit, h), QColor(200, 16, 46));
}

}  // namespace

const TQvLangTable& vts_fm_selectlang_lgd() {
  static const TQvLangTable table("vts_fm_selectlang_lgd", 1, 3,
                                  {
                                      {1, "fm_vts_selectlang.fm_vts_selectlang", "Výběr jazyka", "Select language"},
                                      {2, "fm_vts_selectlang.VTSButton1", "Použít", "Apply"},
                                      {3, "fm_vts_selectlang.VTSButton2", "Zrušit", "Cancel"},
                                  });
  return table;
}

QPixmap LanguageFlag(int32_t languageId, int width, int height) {
  QPixmap flag(width, height);
  flag.fill(Qt::transparent);
  QPainter p(&flag);
  p.setRenderHint(QPainter::Antialiasing);
  if (languageId == qvlEnglish) {
    DrawUnionFlag(p, width, height);
  } else {
    DrawCzechFlag(p, width, height);
  }
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(QColor(128, 128, 128));
  p.setBrush(Qt::NoBrush);
  // A one-pixel pen makes drawRect cover one pixel more than the size given, so 31 x 19 keeps the
  // frame inside a flag of 32 x 20. With antialiasing off its lines stay sharp.
  p.drawRect(0, 0, width - 1, height - 1);
  return flag;
}

Tfm_vts_selectlang::Tfm_vts_selectlang(int32_t languageId, QWidget* parent) : QDialog(parent) {
  setObjectName("fm_vts_selectlang");
  setModal(true);
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  // The view does not take ownership of its delegate; the parent given here frees it.
  ListBox1->setItemDelegate(new TLanguageItemDelegate(ListBox1));
  for (const auto& [name, id] : TQvLangManager::GetLanguageNames()) {
    // Given the list as its parent, the item adds itself to it and is freed with it.
    auto* item = new QListWidgetItem(QStr(name), ListBox1);
    item->setData(Qt::UserRole, id);
    if (id == languageId) ListBox1->setCurrentItem(item);
  }
  // An id that is not in the list selects the first entry, so Chosen has an entry to read unless
  // the list is empty.
  if (!ListBox1->currentItem() && ListBox1->count() > 0) ListBox1->setCurrentRow(0);
  ListBox1->setMinimumSize(220, 100);
  connect(ListBox1, &QListWidget::itemDoubleClicked, this, [this] { accept(); });
  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Použít");
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "Zrušit");
  VTSButton1->SetOnClick([this] { accept(); });
  VTSButton2->SetOnClick([this] { reject(); });
  auto* body = new QVBoxLayout;
  body->addWidget(ListBox1);
  LayOutDialog(*this, body, {VTSButton1, VTSButton2});
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_vts_selectlang", vts_fm_selectlang_lgd());
  lang_->Translate();
}

Tfm_vts_selectlang::~Tfm_vts_selectlang() = default;

int32_t Tfm_vts_selectlang::Chosen() const {
  const QListWidgetItem* item = ListBox1->currentItem();
  return item ? item->data(Qt::UserRole).toInt() : qvlCzech;
}

void Tfm_vts_selectlang::keyPressEvent(QKeyEvent* e) {
  if (IsEnterKey(*e)) {
    accept();
    return;
  }
  // Other keys keep QDialog's handling, among them Esc, which rejects the dialog.
  QDialog::keyPressEvent(e);
}

bool SelectLanguage(int32_t& languageId, QWidget* parent) {
  Tfm_vts_selectlang dialog(languageId, parent);
  CenterOnScreen(dialog);
  // A cancelled dialog leaves the caller's languageId as it was.
  if (dialog.exec() != QDialog::Accepted) return false;
  languageId = dialog.Chosen();
  return true;
}

void SwitchProgramLanguage(int32_t languageId, TVRavUvefig& config) {
  const TQvLangType language = languageId == qvlEnglish ? qvlEnglish : qvlCzech;
  // The windows first: a store that cannot be written (its error goes to the caller)
  // still leaves the program in the language the operator chose.
  LangManager().SetLanguage(language);
  config.SetLanguage(language);
}

}  // namespace vistrel
