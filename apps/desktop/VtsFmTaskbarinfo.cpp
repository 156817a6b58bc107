/*
 * Slides a small notice window into view at the lower right of the work area. ShowNotice sets the
 * text, places the window just below the area and starts the timer; the ticks raise it until
 * FinalTop is reached, and the last one stops the timer. The end position is computed anew on each
 * tick, so a changed work area or window height is followed while the slide runs.
 */
#include "apps/desktop/VtsFmTaskbarinfo.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/DialogLook.h"
#include "ui/VtsControls.h"

namespace vistrel {

namespace {

constexpr int kSlideIntervalMs = 30;
constexpr int kSlideStep = 10;

}  // namespace

const TQvLangTable& vts_fm_taskbarinfo_lgd() {
  static const TQvLangTable table("vts_fm_taskbarinfo_lgd", 1, 2,
                                  {
                                      {1, "fm_vts_taskbarinfo.Label2", "Vistrel", "Vistrel"},
                                      {2, "fm_vts_taskbarinfo.CloseButton", "Zavřít", "Close"},
                                  });
  return table;
}

Tfm_vts_taskbarinfo::Tfm_vts_taskbarinfo(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("fm_vts_taskbarinfo");
  // The notice appears without taking the keyboard focus from the window in use.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAutoFillBackground(true);
  QPalette look = palette();
  look.setColor(QPalette::Window, QColor(255, 255, 225));
  setPalette(look);
  Label2 = new QLabel(this);
  Label2->setObjectName("Label2");
  QFont bold = Label2->font();
  bold.setBold(true);
  Label2->setFont(bold);
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  // Markup in a notice is shown as it stands instead of being interpreted.
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  Label1->setMinimumWidth(240);
  CloseButton = MakeDialogButton(this, "CloseButton", "Zavřít");
  CloseButton->SetOnClick([this] { hide(); });
  auto* title = new QHBoxLayout;
  title->addWidget(Label2, 1);
  title->addWidget(CloseButton);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(title);
  layout->addWidget(Label1, 1);
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kSlideIntervalMs);
  connect(Timer1, &QTimer::timeout, this, [this] { Tick(); });
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_vts_taskbarinfo", vts_fm_taskbarinfo_lgd());
  lang_->Translate();
}

Tfm_vts_taskbarinfo::~Tfm_vts_taskbarinfo() = default;

QString Tfm_vts_taskbarinfo::Text() const { return Label1->text(); }

QRect Tfm_vts_taskbarinfo::WorkArea() const {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
}

int Tfm_vts_taskbarinfo::FinalTop() const {
  const QRect area = WorkArea();
  // QRect::bottom() is one less than top + height, so the sum is written out. With an area from 0
  // to 1040 and a window 90 high the slide ends at 950.
  return area.top() + area.height() - height();
}

void Tfm_vts_taskbarinfo::ShowNotice(const std::string& text) {
  Label1->setText(QStr(text));
  // The size comes first: width() below and FinalTop() both depend on the size the new text needs.
  adjustSize();
  const QRect area = WorkArea();
  move(area.left() + area.width() - width(), area.top() + area.height());
  show();
  Timer1->start();  // also when it was still showing: it starts from below again
}

void Tfm_vts_taskbarinfo::Tick() {
  const int target = FinalTop();
  // From 1040 to a target of 950, eight ticks of 10 pixels reach 960; there 960 > 960 fails, and
  // the ninth tick sets 950 and stops. The last step is thus at most 10 pixels and the window does
  // not overshoot.
  if (y() > target + kSlideStep) {
    move(x(), y() - kSlideStep);
    return;
  }
  move(x(), target);
  Timer1->stop();
}

bool Tfm_vts_taskbarinfo::Sliding() const { return Timer1->isActive(); }

void Tfm_vts_taskbarinfo::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);
  DrawWindowBorder(*this);
}

void Tfm_vts_taskbarinfo::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // A plain show() slides too, going on from wherever the window stands.
  Timer1->start();
}

void Tfm_vts_taskbarinfo::hideEvent(QHideEvent* e) {
  Timer1->stop();
  QWidget::hideEvent(e);
}

}  // namespace vistrel
