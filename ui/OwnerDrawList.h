#pragma once
// Lists whose rows their owner measures and draws (an owner-drawn list box with rows
// of varying height): the event list draws each event's wrapped text beside its icon.
#include <QStyledItemDelegate>
#include <functional>
#include <string>
#include <vector>

class QListView;

namespace vistrel {

// Breaks `text` into lines narrower than `limit` as `width` measures them. A word is a
// run of blanks with the run of other characters after it; words go on a line while
// the line stays below the limit; a word that does not fit on an empty line stands
// there alone. Lines lose their leading blanks, and every line after the first is
// indented by four blanks (measured with them). Plain logic, for any measure.
std::vector<std::string> BreakItemText(const std::string& text, int limit,
                                       const std::function<int(const std::string&)>& width);

class TOwnerDrawDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  // The height of the row at the list's current inner width.
  using MeasureItem = std::function<int(const QModelIndex& index, int width)>;
  // Draws the whole row into `rect` (nothing is drawn for it beforehand).
  using DrawItem = std::function<void(QPainter& canvas, const QRect& rect, const QModelIndex& index, bool selected)>;

  explicit TOwnerDrawDelegate(QObject* parent = nullptr);
  void SetOnMeasureItem(MeasureItem handler) { onMeasureItem_ = std::move(handler); }
  void SetOnDrawItem(DrawItem handler) { onDrawItem_ = std::move(handler); }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  MeasureItem onMeasureItem_;
  DrawItem onDrawItem_;
};

// Puts an owner-drawn delegate on the list (which owns it): rows of their own height,
// measured again whenever the list's width changes.
TOwnerDrawDelegate* MakeOwnerDrawList(QListView* list);

}  // namespace vistrel
