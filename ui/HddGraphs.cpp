#include "ui/HddGraphs.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "core/base/ThreadTimer.h"

namespace vistrel {

Tfm_vts_hddgraps::Tfm_vts_hddgraps(Tdm_threadtimer& timers, QWidget* parent)
    : QWidget(parent, Qt::Window), timers_(timers) {
  setObjectName("fm_vts_hddgraps");
  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setMinimumSize(320, 200);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Image1);
  timers_.AddTimer(
      10000, 0, kHddGraphsTimerId, [](void*, int64_t, int64_t) {}, nullptr, nullptr);
  timerOn_ = true;
}

Tfm_vts_hddgraps::~Tfm_vts_hddgraps() { RemoveTimer(); }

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
