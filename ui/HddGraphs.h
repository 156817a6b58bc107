#pragma once
// The disk graph window: one picture and timer 259 of the core's first timer
// module, every 10000 ms with a handler that does nothing, from its creation until
// it is first closed. It draws nothing yet.
#include <QWidget>

class QLabel;

namespace vistrel {

class Tdm_threadtimer;

constexpr int32_t kHddGraphsTimerId = 259;

class Tfm_vts_hddgraps : public QWidget {
  Q_OBJECT

 public:
  explicit Tfm_vts_hddgraps(Tdm_threadtimer& timers, QWidget* parent = nullptr);
  ~Tfm_vts_hddgraps() override;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void RemoveTimer();
  QLabel* Image1;
  Tdm_threadtimer& timers_;
  bool timerOn_ = false;
};

}  // namespace vistrel
