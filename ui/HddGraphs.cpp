/*
 * Draws one row per watched disk (path, space text, used bar, graph of free shares) and keeps that
 * picture current. The window owns the model; its image child holds a reference and reads the
 * model while painting. Refresh() first samples the disks into the model and then asks for a
 * repaint; the core timer, each showing and SetFolders() all go through it. The timer callback
 * captures the window's pointer, so the timer must be gone before the window is: the close handler
 * and the destructor both remove it.
 */
#include "ui/HddGraphs.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QVBoxLayout>

#include "core/base/ThreadTimer.h"
#include "core/platform/DiskSpace.h"
#include "ui/Gdi.h"

namespace vistrel {

namespace {

constexpr int kMargin = 8, kBarHeight = 18, kHistoryHeight = 48, kGap = 4, kRowGap = 12;
const QColor kUsed(64, 104, 176), kFree(222, 230, 240), kFrame(96, 96, 96), kLine(24, 136, 56), kGrid(200, 200, 200);

// The picture of the window: painted from the model at whatever size it has.
class THddGraphsImage : public QWidget {
 public:
  THddGraphsImage(const THddGraphsModel& model, QWidget* parent) : QWidget(parent), model_(model) {}

  // Must equal the steps of y in paintEvent() without the row gap: font height + 4 + 18 + 4 + 48.
  int RowHeight() const { return fontMetrics().height() + kGap + kBarHeight + kGap + kHistoryHeight; }
  QSize sizeHint() const override {
    const int rows = static_cast<int>(model_.Disks().size());
    // No gap follows the last row, and an empty list still gets the room of one. Two disks at font
    // height 16 give 2 * (90 + 12) - 12 + 16 = 208.
    return {360, std::max(1, rows) * (RowHeight() + kRowGap) - kRowGap + 2 * kMargin};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    const QFontMetrics fm = fontMetrics();
    // The floor of 40 keeps the width positive when the widget is narrower than its margins.
    const int left = kMargin, width = std::max(40, this->width() - 2 * kMargin);
    int y = kMargin;
    for (const THddDisk& disk : model_.Disks()) {
      const QString space =
          disk.known ? QString::fromStdString(FormatDiskSpace(disk.available, disk.total)) : QStringLiteral("?");
      const int spaceWidth = fm.horizontalAdvance(space);
      p.setPen(palette().color(QPalette::WindowText));
      // The space text is kept whole; the path gives way and loses its middle.
      const QString path =
          fm.elidedText(QString::fromStdString(disk.path), Qt::ElideMiddle, std::max(0, width - spaceWidth - kMargin));
      p.drawText(QPoint(left, y + fm.ascent()), path);
      p.drawText(QPoint(left + width - spaceWidth, y + fm.ascent()), space);
      y += fm.height() + kGap;

      // The space now: used from the left, free after it.
      const QRect bar(left, y, width, kBarHeight);
      p.fillRect(bar, kFree);
      p.fillRect(QRect(left, y, MulDiv(width, disk.UsedPerMille(), 1000), kBarHeight), kUsed);
      // QRect's right() and bottom() are the last pixels inside, hence the + 1 for the far edges.
      GdiFrameRect(p, bar.left(), bar.top(), bar.right() + 1, bar.bottom() + 1, kFrame);
      y += kBarHeight + kGap;

      // The free share of the last samples, the newest at the right.
      const QRect graph(left, y, width, kHistoryHeight);
      p.fillRect(graph, Qt::white);
      for (int percent : {25, 50, 75}) {
        const int gy = graph.bottom() - MulDiv(graph.height() - 1, percent, 100);
        GdiLine(p, graph.left(), gy, graph.right() + 1, gy, kGrid);
      }
      const int slotCount = static_cast<int>(THddGraphsModel::kHistory);
      // Right-aligns a short history: 3 samples take slots 57 to 59. Sample() keeps the size
      // within kHistory, so this is not negative.
      const int first = slotCount - static_cast<int>(disk.freePercent.size());
      QPoint last;
      bool haveLast = false;
      for (int i = 0; i < static_cast<int>(disk.freePercent.size()); ++i) {
        const int percent = disk.freePercent[static_cast<size_t>(i)];
        // An unreadable sample breaks the line, so no stroke bridges the gap.
        if (percent < 0) {
          haveLast = false;
          continue;
        }
        // Dividing by slotCount - 1 puts slot 0 on the left edge and slot 59 on the right; 0 %
        // lies on the bottom row, 100 % on the top one.
        const QPoint point(graph.left() + MulDiv(graph.width() - 1, first + i, slotCount - 1),
                           graph.bottom() - MulDiv(graph.height() - 1, percent, 100));
        // A lone sample shows as a short stub, so the first one is seen at once.
        if (haveLast) {
          p.setPen(QPen(kLine, 2));
          p.drawLine(last, point);
        } else {
          p.fillRect(QRect(point.x() - 2, point.y() - 1, 3, 3), kLine);
        }
        last = point;
        haveLast = true;
      }
      GdiFrameRect(p, graph.left(), graph.top(), graph.right() + 1, graph.bottom() + 1, kFrame);
      y += kHistoryHeight + kRowGap;
    }
  }

 private:
  const THddGraphsModel& model_;
};

}  // namespace

Tfm_vts_hddgraps::Tfm_vts_hddgraps(Tdm_threadtimer& timers, QWidget* parent, THddSpaceReader reader)
    : QWidget(parent, Qt::Window), model_(reader ? std::move(reader) : THddSpaceReader(GetDiskSpace)), timers_(timers) {
  setObjectName("fm_vts_hddgraps");
  Image1 = new THddGraphsImage(model_, this);
  Image1->setObjectName("Image1");
  Image1->setMinimumSize(320, 200);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Image1);
  // The period and kHistory together set the time span of the graph: 60 samples at 10 s.
  timers_.AddTimer(
      10000, 0, kHddGraphsTimerId, [this](void*, int64_t, int64_t) { Refresh(); }, nullptr, nullptr);
  timerOn_ = true;
}

Tfm_vts_hddgraps::~Tfm_vts_hddgraps() { RemoveTimer(); }

void Tfm_vts_hddgraps::SetFolders(const std::vector<std::string>& folders) {
  model_.SetFolders(folders);
  // The size hint depends on the number of disks, so the layout has to ask for it again.
  Image1->updateGeometry();
  Refresh();
}

// The history counts samples, not time: a call from SetFolders() or showEvent() takes a slot as
// well.
void Tfm_vts_hddgraps::Refresh() {
  model_.Sample();
  Image1->update();
}

void Tfm_vts_hddgraps::showEvent(QShowEvent* e) {
  // Shown again after the first close, the timer has ended: the picture is at
  // least as fresh as the showing.
  Refresh();
  QWidget::showEvent(e);
}

// Runs on each close and again in the destructor; the flag lets only the first call reach the
// timer module.
void Tfm_vts_hddgraps::RemoveTimer() {
  if (!timerOn_) return;
  timerOn_ = false;
  timers_.RemoveTimer(kHddGraphsTimerId);
}

void Tfm_vts_hddgraps::closeEvent(QCloseEvent* e) {
  RemoveTimer();
  QWidget::closeEvent(e);
}

}  // namespace vistrel
