#pragma once
// The disk graph window: for each folder it is given, the space of its disk as a
// bar and the free share of the last ten minutes as a line. It samples when shown
// and on timer 259 of the core's first timer module (every 10000 ms, from its
// creation until it is first closed), so it never shows an empty picture while the
// first period runs.
#include <QWidget>
#include <string>
#include <vector>

#include "ui/HddGraphsModel.h"

namespace vistrel {

class Tdm_threadtimer;

constexpr int32_t kHddGraphsTimerId = 259;

class Tfm_vts_hddgraps : public QWidget {
  Q_OBJECT

 public:
  // reader: how a disk's space is read (GetDiskSpace unless a test gives its own).
  explicit Tfm_vts_hddgraps(Tdm_threadtimer& timers, QWidget* parent = nullptr, THddSpaceReader reader = {});
  ~Tfm_vts_hddgraps() override;

  // The folders whose disks are drawn, sampled at once.
  void SetFolders(const std::vector<std::string>& folders);
  const THddGraphsModel& Model() const { return model_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void Refresh();
  void RemoveTimer();
  THddGraphsModel model_;
  QWidget* Image1;
  Tdm_threadtimer& timers_;
  bool timerOn_ = false;
};

}  // namespace vistrel
