#pragma once
// The taskbar notice: a borderless window with a text, the caption "Vistrel" and a
// close button that, once shown, slides up from below the work area to its bottom
// edge, 10 pixels every 30 ms. Hiding it or its close button stops the slide.
#include <QWidget>
#include <memory>
#include <string>

#include "ui/FormLanguage.h"

class QLabel;
class QTimer;

namespace vistrel {

class TVTSButton;

const TQvLangTable& vts_fm_taskbarinfo_lgd();

class Tfm_vts_taskbarinfo : public QWidget {
  Q_OBJECT

 public:
  explicit Tfm_vts_taskbarinfo(QWidget* parent = nullptr);
  ~Tfm_vts_taskbarinfo() override;

  QString Text() const;
  // Shows the text, starting just below the work area's bottom at its right edge.
  void ShowNotice(const std::string& text);
  // The top at which the slide ends: work area bottom less the window's height.
  int FinalTop() const;
  // One step of the slide (what the timer runs).
  void Tick();
  bool Sliding() const;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  QRect WorkArea() const;

  QLabel* Label1;  // the text
  QLabel* Label2;  // "Vistrel"
  TVTSButton* CloseButton;
  QTimer* Timer1;
  std::unique_ptr<TQtFormLanguage> lang_;
};

}  // namespace vistrel
