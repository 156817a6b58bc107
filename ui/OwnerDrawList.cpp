/*
 * Wraps text by a caller-supplied width measure and lets handlers size and draw the rows of a
 * QListView. The view takes a row's size from sizeHint and later has paint fill the row's
 * rectangle; either one falls back to the styled delegate while its handler is unset.
 */
#include "ui/OwnerDrawList.h"

#include <QAbstractItemView>
#include <QListView>
#include <QPainter>

namespace vistrel {

namespace {

constexpr char kIndent[] = "    ";

size_t WordEnd(const std::string& text, size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  while (pos < text.size() && text[pos] != ' ') ++pos;
  return pos;
}

std::string WithoutLeadingBlanks(const std::string& s) {
  const size_t first = s.find_first_not_of(' ');
  // substr throws for npos, so an all-blank string is answered separately.
  return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace

// With one unit per character and limit 6, "aa bb cc" gives "aa bb" (5), since adding "cc" makes
// 8; "    cc" then stands alone although it measures 6. The first word is taken whatever its
// width, so pos advances on every pass and the loop ends.
std::vector<std::string> BreakItemText(const std::string& text, int limit,
                                       const std::function<int(const std::string&)>& width) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    const std::string prefix = lines.empty() ? "" : kIndent;
    std::string line;  // as it will be drawn
    size_t taken = pos;
    while (taken < text.size()) {
      const size_t end = WordEnd(text, taken);
      const std::string candidate = prefix + WithoutLeadingBlanks(text.substr(pos, end - pos));
      // An empty line takes its first word whatever its width.
      if (taken != pos && width(candidate) >= limit) break;
      line = candidate;
      taken = end;
    }
    lines.push_back(line);
    pos = taken;
  }
  return lines;
}

TOwnerDrawDelegate::TOwnerDrawDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QSize TOwnerDrawDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The row spans the list's inner width, whatever the option's rectangle says.
  int width = option.rect.width();
  if (auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) width = view->viewport()->width();
  if (!onMeasureItem_) return QStyledItemDelegate::sizeHint(option, index);
  return QSize(width, onMeasureItem_(index, width));
}

void TOwnerDrawDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (!onDrawItem_) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // The view goes on to draw other rows with this painter, so the clip and whatever the handler
  // sets must not outlive this row.
  painter->save();
  painter->setClipRect(option.rect);
  onDrawItem_(*painter, option.rect, index, (option.state & QStyle::State_Selected) != 0);
  painter->restore();
}

TOwnerDrawDelegate* MakeOwnerDrawList(QListView* list) {
  auto* delegate = new TOwnerDrawDelegate(list);
  // setItemDelegate takes no ownership; the list frees the delegate as its parent.
  list->setItemDelegate(delegate);
  // Uniform sizes would let the view apply one row's height to all of them.
  list->setUniformItemSizes(false);
  // Laid out again on every resize, so each row is measured at the new width.
  list->setResizeMode(QListView::Adjust);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  return delegate;
}

}  // namespace vistrel
