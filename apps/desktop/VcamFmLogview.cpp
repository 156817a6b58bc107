/*
 * Shows the event log in a window: a list of events for one hour of one day, a detail pane that
 * changes with the kind of the selected event, and buttons for hour, day and directory. Each
 * choice ends in QueryEvents, which starts a query on the server; its handler runs on a worker
 * thread and posts progress and the result to the window's thread, where WMRemoteLogResult fills
 * the list. The list rows and events_ run in parallel by index, and the drawing and the details
 * depend on that. The window hides itself when idle, and hiding cancels a running query, drops the
 * events and detaches the handler, so the next showing starts empty.
 */
#include "apps/desktop/VcamFmLogview.h"

#include "apps/desktop/VtsFmTaskbarinfo.h"

#include <QCalendarWidget>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMetaObject>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <mutex>

#include "core/base/StringTools.h"
#include "core/base/VRavUvefig.h"
#include "core/records/VrmPacket.h"
#include "core/records/VrmServer.h"
#include "ui/DialogLook.h"
#include "ui/FormLanguage.h"
#include "ui/Gdi.h"
#include "ui/OwnerDrawList.h"
#include "ui/ProgressDialog.h"
#include "ui/VtsControls.h"

namespace vistrel {

const TQvLangTable& vcam_fm_logview_lgd() {
  static const TQvLangTable table(
      "vcam_fm_logview_lgd", 1, 19,
      {
          {1, "fm_vcam_logview.VTSButton5", "Připojit k...", "Connection to"},
          {2, "fm_vcam_logview.VTSButton1", "Kalendář", "Calendar"},
          {3, "fm_vcam_logview.VTSButton3", "Nejnovější události", "Current events"},
          {4, "fm_vcam_logview.Label12", "Popis události", "Event description"},
          {5, "fm_vcam_logview.Label4", "Kamera:", "Camera:"},
          {6, "fm_vcam_logview.Label3", "Typ zprávy:", "Type of message:"},
          {7, "fm_vcam_logview.Label2", "Zpráva:", "Message:"},
          {8, "fm_vcam_logview.Label1", "Datum a čas:", "Date and time:"},
          {9, "fm_vcam_logview.Label11", "Popis události", "Event description"},
          {10, "fm_vcam_logview.Label13", "Zpráva:", "Message:"},
          {11, "fm_vcam_logview.Label16", "Datum a čas:", "Date and time:"},
          {12, "fm_vcam_logview.Label10", "Kamera:", "Camera:"},
          {13, "fm_vcam_logview.ErrPanel", "ErrPanel", "Error Panel"},
          {14, "fm_vcam_logview.VTSButton9", "Uzavřít", "Close"},
          {15, "fm_vcam_logview.VTSButton2", "Nezobrazovat", "Do not display"},
          {16, "fm_vcam_logview.BitBtn2", "&Zrušit", "&Cancel"},
          {17, "fm_vcam_logview.BitBtn1", "&Uzavřít", "&Close"},
          {18, "fm_vcam_logview.fm_vcam_logview", "Výpis událostí", "List of events"},
          {19, "fm_vcam_logview.lgsActualInProgress", "Aktualizace seznamu událostí", "Event loading in progress"},
      });
  return table;
}

namespace {

// Row numbers in the table above, used with lang_->Text; they have to follow if the rows are
// renumbered.
constexpr int kTextCaption = 18;
constexpr int kTextLoading = 19;
constexpr TColor kSelectedColor = 0x0067CE;
constexpr TColor kLineColor = 0x2B0000;
constexpr int kIconColumn = 22;
constexpr int kTextLeft = 30;
// Taken off the full width of the list before wrapping: 30 pixels for kTextLeft and 15 for the
// right side, where the scroll bar stands. A list 460 pixels wide wraps its text at 415.
constexpr int kWrapMargin = 45;
constexpr const char* kTimeFormat = "dd.mm.yy hh:nn:ss:zzz";
constexpr const char* kSettingsHint = "Nastavení";

// The pictures of the log kinds: white is the background (they are drawn ANDed with
// the row), so only their dark strokes show.
QImage LogIcon(int icon) {
  QImage image(16, 16, QImage::Format_RGB32);
  image.fill(Qt::white);
  // An entry without an icon gets the plain white image, which leaves the row unchanged when ANDed
  // with it.
  if (icon == liNone) return image;
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  auto color = [](TColor c) { return ToQColor(c); };
  switch (icon) {
    case liMotion:  // a running figure's arrows
      p.setPen(QPen(color(RGB(0, 110, 0)), 2));
      p.drawLine(2, 8, 12, 8);
      p.drawLine(8, 4, 12, 8);
      p.drawLine(8, 12, 12, 8);
      break;
    case liWarning:
      p.setBrush(color(RGB(230, 170, 0)));
      p.setPen(color(RGB(120, 80, 0)));
      p.drawPolygon(QPolygon({QPoint(8, 1), QPoint(15, 14), QPoint(1, 14)}));
      p.setPen(QPen(Qt::black, 2));
      p.drawLine(8, 5, 8, 9);
      p.drawPoint(8, 12);
      break;
    case liConnectionWarning:
      p.setPen(QPen(color(RGB(200, 0, 0)), 2));
      p.drawLine(2, 8, 6, 8);
      p.drawLine(10, 8, 14, 8);
      p.drawLine(6, 4, 10, 12);
      break;
    case liAlarm:
      p.setBrush(color(RGB(220, 0, 0)));
      p.setPen(Qt::NoPen);
      p.drawEllipse(2, 2, 12, 12);
      // White strokes over the disc: under the AND they take on the colour of the list behind
      // them.
      p.setPen(QPen(Qt::white, 2));
      p.drawLine(8, 4, 8, 9);
      p.drawPoint(8, 12);
      break;
    case liMainsLost:
    case liMainsRestored:
    case liBatteryLow:
    case liBatteryCritical:
    case liPowerOther:
      // The power kinds share one battery shape and differ by its fill: green for mains restored,
      // red for mains lost, amber for the other three.
      p.setPen(color(RGB(40, 40, 40)));
      p.setBrush(icon == liMainsRestored ? color(RGB(0, 160, 0))
                 : icon == liMainsLost   ? color(RGB(200, 0, 0))
                                         : color(RGB(230, 170, 0)));
      p.drawRect(2, 4, 11, 8);
      p.drawRect(13, 6, 2, 4);
      break;
    // Icon values without a case of their own end up here too, so a new kind shows as information
    // until it gets a picture.
    default:  // information
      p.setBrush(color(RGB(0, 80, 200)));
      p.setPen(Qt::NoPen);
      p.drawEllipse(2, 2, 12, 12);
      p.setPen(QPen(Qt::white, 2));
      p.drawPoint(8, 5);
      p.drawLine(8, 8, 8, 12);
      break;
  }
  return image;
}

// Small pictures of the detail pane's buttons.
QImage ButtonPicture(bool settings) {
  // Has an alpha channel, unlike the log icons: it is set as a button's image and not ANDed with a
  // row, so the background must be transparent rather than white.
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  if (settings) {  // sliders
    p.setPen(QPen(QColor(40, 40, 40), 1.5));
    for (int i = 0; i < 3; ++i) p.drawLine(2, 3 + i * 5, 14, 3 + i * 5);
    p.setBrush(QColor(0, 90, 180));
    p.drawRect(4, 1, 3, 4);
    p.drawRect(9, 6, 3, 4);
    p.drawRect(6, 11, 3, 4);
  } else {  // a film strip
    p.setPen(QColor(40, 40, 40));
    p.setBrush(QColor(60, 60, 60));
    p.drawRect(1, 3, 14, 10);
    p.setBrush(Qt::white);
    for (int i = 0; i < 4; ++i) p.drawRect(2 + i * 3, 4, 1, 1);
    p.drawRect(4, 6, 8, 4);
  }
  return image;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, bool bold = false) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(name);
  if (bold) {
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
  }
  return label;
}

QLabel* MakeValue(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  // A label without text interaction ignores mouse presses, so they pass on to the page behind it,
  // whose event filter hides the calendar.
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QLabel* MakeImage(QWidget* parent, const char* name, QSize size) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  // The fixed size is also what SetImage scales to, so it bounds the preview and not the stored
  // picture.
  label->setFixedSize(size);
  label->setFrameShape(QFrame::StyledPanel);
  label->setAlignment(Qt::AlignCenter);
  label->setCursor(Qt::PointingHandCursor);
  return label;
}

}  // namespace

// The handler of the event-log server runs on its query worker; it reaches the view
// only through this mailbox, which the view empties when it goes.
struct Tfm_vcam_logview::TResultPost {
  // Guards view, which the window's thread clears and the worker reads.
  std::mutex lock;
  Tfm_vcam_logview* view = nullptr;
};

// The order matters: the controls must exist before they are translated, the translated captions
// before they are copied to the alarm page, and the timer before anything can start it.
// ShowDetails then puts the pane into its state for no selection.
Tfm_vcam_logview::Tfm_vcam_logview(Tdm_vrm_server& server, TVRavUvefig& config, TLogViewEnv env, QWidget* parent)
    : QWidget(parent, Qt::Window),
      server_(server),
      config_(config),
      env_(std::move(env)),
      post_(std::make_shared<TResultPost>()) {
  post_->view = this;
  setObjectName("fm_vcam_logview");
  CreateControls();
  lang_ = std::make_unique<TQtFormLanguage>(this, "lgd_vcam_logview", vcam_fm_logview_lgd());
  lang_->Translate();
  // The alarm page's captions are those of the motion page.
  for (auto [to, from] : {std::pair{"Label18", "Label11"}, std::pair{"Label20", "Label16"},
                          std::pair{"Label22", "Label13"}, std::pair{"Label24", "Label10"}})
    findChild<QLabel*>(to)->setText(findChild<QLabel*>(from)->text());
  setWindowTitle(QStr(lang_->Text(kTextCaption)));
  resize(780, 540);
  hideTimer_ = new QTimer(this);
  hideTimer_->setInterval(kLogViewHideCheckMs);
  connect(hideTimer_, &QTimer::timeout, this, [this] { CheckAutoHide(); });
  lastActivityMs_ = NowMs();
  ShowDetails();
  notice_ = std::make_unique<Tfm_vts_taskbarinfo>();
}

void Tfm_vcam_logview::HideNotice() {
  if (notice_) notice_->hide();
}

// Clears the mailbox before anything else goes. The worker holds the same lock while it posts, so
// this waits for a post in progress, and a later handler call finds no view and returns. A call
// that is already queued is dropped by Qt with its receiver. The handler is taken off the server
// only while the main program is not closing.
Tfm_vcam_logview::~Tfm_vcam_logview() {
  {
    std::lock_guard<std::mutex> guard(post_->lock);
    post_->view = nullptr;
  }
  if (!(MainClosing && MainClosing())) server_.SetQueryResultHandler(nullptr, nullptr);
}

void Tfm_vcam_logview::CreateControls() {
  auto button = [](QWidget* parent, const char* name, const char* caption) {
    TVTSButton* b = MakeBarButton(parent, name, caption);
    b->setFixedHeight(24);
    return b;
  };

  auto* top = new QWidget(this);
  top->setObjectName("Panel1");
  auto* topLayout = new QHBoxLayout(top);
  topLayout->setContentsMargins(4, 2, 4, 2);
  VTSButton3 = button(top, "VTSButton3", "Nejnovější události");
  VTSButton1 = button(top, "VTSButton1", "Kalendář");
  VTSButton5 = button(top, "VTSButton5", "Připojit k...");
  ComboBox1 = new QComboBox(top);
  ComboBox1->setObjectName("ComboBox1");
  // One entry for each hour, so the index is the hour itself: index 14 reads "14:00-15:00" and the
  // last one "23:00-24:00". The queries use currentIndex directly as the hour, so nothing may be
  // inserted before the first entry.
  for (int h = 0; h < 24; ++h) {
    char slot[16];
    std::snprintf(slot, sizeof slot, "%02d:00-%02d:00", h, h + 1);
    ComboBox1->addItem(slot);
  }
  // Set before the change signal is connected further down, so building the window starts no
  // query.
  ComboBox1->setCurrentIndex(0);
  VTSButton9 = button(top, "VTSButton9", "Uzavřít");
  for (QWidget* w : {static_cast<QWidget*>(VTSButton3), static_cast<QWidget*>(VTSButton1),
                     static_cast<QWidget*>(VTSButton5), static_cast<QWidget*>(ComboBox1)})
    topLayout->addWidget(w);
  topLayout->addStretch(1);
  topLayout->addWidget(VTSButton9);

  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  TOwnerDrawDelegate* delegate = MakeOwnerDrawList(ListBox1);
  // The height has to agree with the drawing below: 3 pixels above and below, and font height + 2
  // for each wrapped line. With a font 16 pixels high, two lines give 3 + 2 * 18 + 3 = 42.
  delegate->SetOnMeasureItem([this](const QModelIndex& index, int) {
    const int lineHeight = ListBox1->fontMetrics().height() + 2;
    return 3 + static_cast<int>(ItemLines(index.row()).size()) * lineHeight + 3;
  });
  delegate->SetOnDrawItem([this](QPainter& canvas, const QRect& rect, const QModelIndex& index, bool selected) {
    const QColor listColor = ListBox1->palette().color(QPalette::Base);
    // The icon column keeps the list colour even in a selected row; otherwise the ANDed icon would
    // mix with the selection colour.
    canvas.fillRect(QRect(rect.left(), rect.top(), kIconColumn, rect.height()), listColor);
    canvas.fillRect(QRect(rect.left() + kIconColumn, rect.top(), rect.width() - kIconColumn, rect.height()),
                    selected ? ToQColor(kSelectedColor) : listColor);
    canvas.setPen(ToQColor(kLineColor));
    canvas.drawLine(rect.left() + kIconColumn, rect.top(), rect.left() + kIconColumn, rect.bottom());
    if (TBaseLogInfo* entry = Event(index.row()); entry && entry->GetIcon() != liNone) {
      canvas.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
      canvas.drawImage(QPoint(rect.left() + 2, rect.top() + 3), LogIcon(entry->GetIcon()));
      // Back to normal painting, or the text below would be ANDed with the row as well.
      canvas.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    const QFontMetrics fm = ListBox1->fontMetrics();
    canvas.setFont(ListBox1->font());
    canvas.setPen(selected ? QColor(Qt::white) : ListBox1->palette().color(QPalette::Text));
    int y = rect.top() + 3;
    for (const std::string& line : ItemLines(index.row())) {
      canvas.drawText(QRect(rect.left() + kTextLeft, y, rect.width() - kTextLeft, fm.height()),
                      Qt::AlignLeft | Qt::AlignVCenter, QStr(line));
      y += fm.height() + 2;
    }
  });

  // The detail pane: general event, motion, alarm pictures.
  Notebook2 = new QStackedWidget(this);
  Notebook2->setObjectName("Notebook2");
  Notebook2->setFixedWidth(300);
  // Pages are numbered in the order of these calls: Default 0, Motion 1, FrameSeq 2. ShowDetails
  // switches by those numbers, so a new page belongs at the end.
  auto page = [this](const char* name) {
    auto* w = new QWidget(Notebook2);
    w->setObjectName(name);
    Notebook2->addWidget(w);
    w->installEventFilter(this);
    return w;
  };
  auto grid = [](QWidget* w) {
    auto* g = new QGridLayout(w);
    g->setContentsMargins(6, 6, 6, 6);
    g->setColumnStretch(1, 1);
    g->setVerticalSpacing(6);
    return g;
  };

  QWidget* general = page("Default");
  QGridLayout* g0 = grid(general);
  g0->addWidget(MakeLabel(general, "Label12", "Popis události", true), 0, 0, 1, 2);
  g0->addWidget(MakeLabel(general, "Label1", "Datum a čas:"), 1, 0, Qt::AlignTop);
  g0->addWidget(Label5 = MakeValue(general, "Label5"), 1, 1);
  // The explicit row numbers place the pairs, not the order of the calls: on screen the message in
  // row 4 comes below the camera and the kind.
  g0->addWidget(MakeLabel(general, "Label2", "Zpráva:"), 4, 0, Qt::AlignTop);
  g0->addWidget(Label6 = MakeValue(general, "Label6"), 4, 1);
  g0->addWidget(MakeLabel(general, "Label3", "Typ zprávy:"), 3, 0, Qt::AlignTop);
  g0->addWidget(Label7 = MakeValue(general, "Label7"), 3, 1);
  g0->addWidget(MakeLabel(general, "Label4", "Kamera:"), 2, 0, Qt::AlignTop);
  g0->addWidget(Label8 = MakeValue(general, "Label8"), 2, 1);
  VTSButton8 = button(general, "VTSButton8", "");
  VTSButton8->SetImage(ButtonPicture(true));
  VTSButton8->setFixedWidth(32);
  g0->addWidget(VTSButton8, 5, 1, Qt::AlignRight);
  g0->setRowStretch(4, 1);  // the message takes the room

  QWidget* motion = page("Motion");
  QGridLayout* g1 = grid(motion);
  g1->addWidget(MakeLabel(motion, "Label11", "Popis události", true), 0, 0, 1, 2);
  g1->addWidget(Image2 = MakeImage(motion, "Image2", QSize(288, 216)), 1, 0, 1, 2, Qt::AlignHCenter);
  g1->addWidget(MakeLabel(motion, "Label16", "Datum a čas:"), 2, 0, Qt::AlignTop);
  g1->addWidget(Label14 = MakeValue(motion, "Label14"), 2, 1);
  g1->addWidget(MakeLabel(motion, "Label10", "Kamera:"), 3, 0, Qt::AlignTop);
  g1->addWidget(Label17 = MakeValue(motion, "Label17"), 3, 1);
  g1->addWidget(MakeLabel(motion, "Label13", "Zpráva:"), 4, 0, Qt::AlignTop);
  g1->addWidget(Label15 = MakeValue(motion, "Label15"), 4, 1);
  auto* motionButtons = new QHBoxLayout;
  motionButtons->addStretch(1);
  VTSButton7 = button(motion, "VTSButton7", "");
  VTSButton7->SetImage(ButtonPicture(false));
  VTSButton7->setFixedWidth(32);
  VTSButton6 = button(motion, "VTSButton6", "");
  VTSButton6->SetImage(ButtonPicture(true));
  VTSButton6->setFixedWidth(32);
  motionButtons->addWidget(VTSButton7);
  motionButtons->addWidget(VTSButton6);
  g1->addLayout(motionButtons, 5, 0, 1, 2);
  g1->setRowStretch(4, 1);

  QWidget* sequence = page("FrameSeq");
  QGridLayout* g2 = grid(sequence);
  g2->addWidget(MakeLabel(sequence, "Label18", "Popis události", true), 0, 0, 1, 2);
  // Image4 stands on the left and Image3 on the right; ShowDetails puts the first frame of a
  // sequence in the left one and the last frame in the right one.
  g2->addWidget(Image4 = MakeImage(sequence, "Image4", QSize(140, 105)), 1, 0, Qt::AlignHCenter);
  g2->addWidget(Image3 = MakeImage(sequence, "Image3", QSize(140, 105)), 1, 1, Qt::AlignHCenter);
  g2->addWidget(MakeLabel(sequence, "Label20", "Datum a čas:"), 2, 0, Qt::AlignTop);
  g2->addWidget(Label21 = MakeValue(sequence, "Label21"), 2, 1);
  g2->addWidget(MakeLabel(sequence, "Label24", "Kamera:"), 3, 0, Qt::AlignTop);
  g2->addWidget(Label19 = MakeValue(sequence, "Label19"), 3, 1);
  g2->addWidget(MakeLabel(sequence, "Label22", "Zpráva:"), 4, 0, Qt::AlignTop);
  g2->addWidget(Label23 = MakeValue(sequence, "Label23"), 4, 1);
  g2->setRowStretch(4, 1);

  auto* body = new QHBoxLayout;
  body->addWidget(ListBox1, 1);
  body->addWidget(Notebook2);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(top);
  layout->addLayout(body, 1);

  // The calendar floats over the list, hidden until the calendar button shows it.
  calendar_ = new QCalendarWidget(this);
  calendar_->setObjectName("Calendar");
  calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  calendar_->setGridVisible(true);
  calendar_->move(195, 28);
  // Never below its own size: the days must stay legible.
  calendar_->resize(calendar_->sizeHint().expandedTo(QSize(145, 146)));
  calendar_->hide();
  // Picking a day runs the query at once for the hour chosen in the combo box. With hour 14 the
  // range is 14:00:00.000 to 14:59:59.999, so neighbouring hours do not overlap.
  connect(calendar_, &QCalendarWidget::clicked, this, [this](QDate day) {
    const int hour = ComboBox1->currentIndex();
    QueryEvents(EncodeDate(day.year(), day.month(), day.day()), EncodeTime(hour, 0, 0, 0),
                EncodeTime(hour, 59, 59, 999));
  });

  directoryMenu_ = new QMenu(this);
  directoryMenu_->setObjectName("DirectoryMenu");
  // The actions start without text; the button fills in the directory names just before the menu
  // opens, so they show the folders in force at that moment.
  QAction* a = directoryMenu_->addAction(QString());
  a->setObjectName("DirectoryA");
  connect(a, &QAction::triggered, this, [this] { ChooseDirectory(0); });
  QAction* b = directoryMenu_->addAction(QString());
  b->setObjectName("DirectoryB");
  connect(b, &QAction::triggered, this, [this] { ChooseDirectory(1); });

  top->installEventFilter(this);
  Notebook2->installEventFilter(this);
  for (QLabel* image : {Image2, Image3, Image4}) image->installEventFilter(this);

  VTSButton3->SetOnClick([this] { VTSButton3Click(false); });
  // A new hour keeps the day of the calendar, while the button for the newest events jumps to the
  // present day and hour.
  connect(ComboBox1, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) { VTSButton3Click(true); });
  VTSButton1->SetOnClick([this] {
    MarkActivity();
    calendar_->setVisible(!calendar_->isVisible());
    // Raised on each showing, so that it lies above the list it overlaps.
    if (calendar_->isVisible()) calendar_->raise();
  });
  VTSButton5->SetOnClick([this] {
    HideCalendar();
    directoryMenu_->actions()[0]->setText(QStr("Adresář A (" + DirectoryName(0) + ")"));
    directoryMenu_->actions()[1]->setText(QStr("Adresář B (" + DirectoryName(1) + ")"));
    directoryMenu_->popup(VTSButton5->mapToGlobal(QPoint(0, VTSButton5->height() + 7)));
  });
  // Goes through closeEvent, which refuses the close and hides the window, so the button and the
  // window's close box act alike.
  VTSButton9->SetOnClick([this] { close(); });
  VTSButton6->SetOnClick([this] { SettingsClick(); });
  VTSButton8->SetOnClick([this] { SettingsClick(); });
  VTSButton7->SetOnClick([this] { RecordClick(); });
  connect(ListBox1, &QListWidget::currentRowChanged, this, [this](int) {
    HideCalendar();
    MarkActivity();
    ShowDetails();
  });
  // A click on the row that is already current raises no row change, but still has to count as
  // activity.
  connect(ListBox1, &QListWidget::itemClicked, this, [this](QListWidgetItem*) { MarkActivity(); });
}

// Measures idle time only and can be replaced through env_.clock; LocalNow gives the calendar time
// used for queries and has its own replacement.
int64_t Tfm_vcam_logview::NowMs() const { return (env_.clock ? *env_.clock : RealClock()).NowMs(); }

TDateTime Tfm_vcam_logview::LocalNow() const { return env_.now ? env_.now() : Now(); }

void Tfm_vcam_logview::MarkActivity() { lastActivityMs_ = NowMs(); }

void Tfm_vcam_logview::HideCalendar() { calendar_->hide(); }

// Choice 0 is the storage folder and any other the backup. The folders of the environment, when
// given, take the place of those in the configuration.
std::string Tfm_vcam_logview::DirectoryName(int choice) {
  if (env_.folders) {
    const auto [storage, backup] = env_.folders();
    return choice == 0 ? storage : backup;
  }
  return choice == 0 ? config_.GetStorageDir2() : config_.GetBackupDir2();
}

// Each query passes through here, whichever control started it. The progress notice, the running
// flag and the handler are set up before ExecLogQueryGetList, because that call may already report
// the end before it returns. The result comes later through WMRemoteLogResult.
void Tfm_vcam_logview::QueryEvents(TDateTime date, TDateTime from, TDateTime to) {
  HideCalendar();
  MarkActivity();
  // No automatic hiding while a query runs; the final result starts the timer again.
  hideTimer_->stop();
  ShowProgressDialog(lang_->Text(kTextLoading) + "...", [this](Tfm_vts_progress&) { server_.CancelQuery(); });
  TEventCond cond;
  // The cast keeps only the whole days of the date; the time of day goes in separately as from and
  // to.
  cond.SetTimeRange(static_cast<int32_t>(date), from, to);
  cond.SetFolderSelector(directory_);
  server_.CloseEventFiles();
  queryRunning_ = true;
  // The handler captures the shared mailbox and not this, so the mailbox outlives the view if the
  // server still holds the handler.
  std::shared_ptr<TResultPost> post = post_;
  server_.SetQueryResultHandler(
      [post](void*, int value, std::unique_ptr<TLogInfoList> list) {
        // The list can only be moved, while the posted function may have to be copyable; the
        // shared holder makes it so and hands ownership over on the window's thread.
        auto holder = std::make_shared<std::unique_ptr<TLogInfoList>>(std::move(list));
        // Held until the post is done, so the view cannot be destroyed between the test and
        // invokeMethod.
        std::lock_guard<std::mutex> guard(post->lock);
        if (!post->view) return;
        QMetaObject::invokeMethod(
            post->view,
            [post, value, holder] {
              Tfm_vcam_logview* view = nullptr;
              {
                // Covers only the reading of the pointer. Filling the list happens outside the
                // lock, so the worker is not held up by it.
                std::lock_guard<std::mutex> g(post->lock);
                view = post->view;
              }
              if (view) view->WMRemoteLogResult(value, std::move(*holder));
            },
            Qt::QueuedConnection);
      },
      this);
  // A refused query has had its call at 100 already, which closes the notice.
  server_.ExecLogQueryGetList(&cond);
}

// With false it first moves the hour list and the calendar to the present, then queries what they
// show; with true it queries what they show already.
void Tfm_vcam_logview::VTSButton3Click(bool fromHourList) {
  if (!fromHourList) {
    const TDateTime now = LocalNow();
    int year, month, day, hour, minute, second, msec;
    DecodeDateTime(now, year, month, day, hour, minute, second, msec);
    {
      // Without the blocker the change of index would call this method again with true and start a
      // second query, for the day the calendar had before.
      const QSignalBlocker block(ComboBox1);
      ComboBox1->setCurrentIndex(hour);
    }
    // Raises no clicked signal, which comes from the mouse alone, so no extra query starts here.
    calendar_->setSelectedDate(QDate(year, month, day));
  }
  const QDate day = calendar_->selectedDate();
  const int hour = ComboBox1->currentIndex();
  QueryEvents(EncodeDate(day.year(), day.month(), day.day()), EncodeTime(hour, 0, 0, 0), EncodeTime(hour, 59, 59, 999));
}

void Tfm_vcam_logview::ChooseDirectory(int choice) {
  // Set before the query, which reads directory_ both for the folder selector and, once the list
  // arrives, for the caption.
  directory_ = choice == 1 ? 1 : 0;
  VTSButton3Click(false);
}

void Tfm_vcam_logview::FillCaption() {
  setWindowTitle(QStr(lang_->Text(kTextCaption) + " - připojeno k " + DirectoryName(directory_)));
}

// Runs on the window's thread. A value below 100 only moves the progress bar; 100 or more ends the
// query, with or without a list. Without one, the rows and the caption from before stay.
void Tfm_vcam_logview::WMRemoteLogResult(int value, std::unique_ptr<TLogInfoList> list) {
  if (value < 100) {
    SetProgressPercent(value);
    return;
  }
  if (list) {
    ListBox1->setUpdatesEnabled(false);
    {
      // Clearing and filling would otherwise raise row changes, and ShowDetails would run while
      // rows and events_ are out of step.
      const QSignalBlocker block(ListBox1);
      ClearEvents();
      for (auto& entry : list->Items()) {
        // A null entry gets neither a row nor a place in events_: from A, null, B come rows 0 and
        // 1 with A and B at the same indexes.
        if (!entry) continue;
        // The text is read before the move below, which leaves entry empty.
        ListBox1->addItem(QStr(entry->GetDisplayText()));
        events_.push_back(std::move(entry));
      }
    }
    ListBox1->setUpdatesEnabled(true);
    // The newest events are what the operator looks for: the list opens at its end.
    ListBox1->scrollToBottom();
    // Called by hand, since the blocked signals did not report that the selection is gone.
    ShowDetails();
    FillCaption();
  }
  MarkActivity();
  hideTimer_->start();
  // The flag is already down when hiding ended the query and closed the notice itself, so the
  // notice is not closed twice.
  if (queryRunning_) CloseProgressDialog(false);
  queryRunning_ = false;
}

void Tfm_vcam_logview::ClearEvents() {
  // May be nested in the blocker of WMRemoteLogResult; on leaving it restores the state it found,
  // so the signals stay blocked there.
  const QSignalBlocker block(ListBox1);
  ListBox1->clear();
  events_.clear();
}

void Tfm_vcam_logview::CheckAutoHide() {
  // Hides only after more than kLogViewHideMs without activity. The test runs on the timer, so
  // hiding can come up to one interval late.
  if (isVisible() && NowMs() - lastActivityMs_ > kLogViewHideMs) hide();
}

// The entry stays owned by events_, so the pointer holds only until the next ClearEvents. An index
// out of range, such as the -1 of an empty selection, gives null.
TBaseLogInfo* Tfm_vcam_logview::Event(int index) const {
  return index >= 0 && index < EventCount() ? events_[static_cast<size_t>(index)].get() : nullptr;
}

TBaseLogInfo* Tfm_vcam_logview::SelectedEvent() const { return Event(ListBox1->currentRow()); }

void Tfm_vcam_logview::SelectEvent(int row) {
  if (row < 0) {
    ListBox1->setCurrentRow(-1);
    ListBox1->clearSelection();
  } else {
    ListBox1->setCurrentRow(row);
  }
  HideCalendar();
  MarkActivity();
  // Needed although a row change does the same: setting the row that is already current raises no
  // signal.
  ShowDetails();
}

// Wraps anew on each call from the current width and font. Measuring and drawing both use it, so
// they agree on the number of lines as long as the width has not changed in between.
std::vector<std::string> Tfm_vcam_logview::ItemLines(int row) const {
  QListWidgetItem* item = ListBox1->item(row);
  if (!item) return {};
  const QFontMetrics fm = ListBox1->fontMetrics();
  return BreakItemText(StdStr(item->text()), ListBox1->width() - kWrapMargin,
                       [&fm](const std::string& s) { return fm.horizontalAdvance(QStr(s)); });
}

void Tfm_vcam_logview::SetImage(QLabel* label, const QImage& image) {
  // The full picture is kept as a property of the label, because the pixmap is only a reduced
  // copy; Picture and SavePicture read the property.
  label->setProperty("picture", image);
  if (image.isNull()) {
    label->setPixmap(QPixmap());
    return;
  }
  // The 4 pixels leave room for the frame. In the 288 x 216 label a 640 x 480 picture is fitted
  // into 284 x 212 and comes out about 282 x 212.
  label->setPixmap(
      QPixmap::fromImage(image.scaled(label->size() - QSize(4, 4), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

void Tfm_vcam_logview::ShowPicture(QLabel* label, const void* bytes, int64_t size) {
  QImage image;
  if (size <= 0 || !image.loadFromData(static_cast<const uchar*>(bytes), static_cast<int>(size), "JPG")) {
    return;  // a picture that does not decode leaves the previous one
  }
  SetImage(label, image);
}

// Gives a null image when there is no such label or it has had no picture yet; callers test with
// isNull.
QImage Tfm_vcam_logview::Picture(const char* imageName) const {
  auto* label = findChild<QLabel*>(imageName);
  return label ? label->property("picture").value<QImage>() : QImage();
}

bool Tfm_vcam_logview::SavePicture(const char* imageName, const std::string& fileName) const {
  const QImage image = Picture(imageName);
  return !image.isNull() && image.save(QStr(fileName), "JPG");
}

// Picks the page by the runtime type of the entry, the more specific types first. SettingsClick
// finds motion entries through TCameraInfo as well, so the motion test must stay above the camera
// test, or they would land on the general page.
void Tfm_vcam_logview::ShowDetails() {
  TBaseLogInfo* entry = SelectedEvent();
  // Reset first, so that an entry without a value does not keep that of the previous selection.
  selectedValue_ = 0;
  const auto general = [this](TBaseLogInfo& e, const std::string& camera) {
    Notebook2->setCurrentIndex(0);
    Label5->setText(QStr(FormatDateTime(kTimeFormat, e.GetTime())));
    Label6->setText(QStr(e.GetText()));
    Label6->setToolTip(QStr(e.GetText()));
    Label7->setText(QStr(e.GetKindName()));
    Label8->setText(QStr(TrimLeftBlanks(camera)));
  };
  if (!entry) {
    Notebook2->setCurrentIndex(0);
    for (QLabel* l : {Label5, Label6, Label7, Label8}) l->clear();
    Label6->setToolTip(QString());
    VTSButton8->hide();
    return;
  }
  if (auto* motion = dynamic_cast<TMotionLogInfo*>(entry)) {
    selectedValue_ = motion->GetValue();
    Notebook2->setCurrentIndex(1);
    if (TMemoryStream* picture = motion->GetPicture()) ShowPicture(Image2, picture->Memory(), picture->GetSize());
    Label14->setText(QStr(FormatDateTime(kTimeFormat, motion->GetTime())));
    Label15->setText(QStr(motion->GetText()));
    Label15->setToolTip(QStr(motion->GetText()));
    Label17->setText(QStr(TrimLeftBlanks(motion->GetCameraName())));
    VTSButton6->show();
    VTSButton6->SetHint(selectedValue_ == 1 ? kSettingsHint : "");
    // The film button needs a recorded picture to go to, so it shows only when the entry names
    // one.
    VTSButton7->setVisible(!motion->GetPictureName().empty());
    return;
  }
  if (auto* sequence = dynamic_cast<TAlarmLogInfoFrameSequence*>(entry)) {
    Notebook2->setCurrentIndex(2);
    TMemoryStream jpeg;
    // A single frame goes to the right-hand Image3, and Image4 is painted in the window colour so
    // that no picture of an earlier event stays there.
    if (sequence->FrameCount() < 2) {
      if (sequence->GetFrameImage(0, jpeg)) ShowPicture(Image3, jpeg.Memory(), jpeg.GetSize());
      QImage blank(Image4->size(), QImage::Format_RGB32);
      blank.fill(palette().color(QPalette::Window));
      SetImage(Image4, blank);
    } else {
      if (sequence->GetFrameImage(0, jpeg)) ShowPicture(Image4, jpeg.Memory(), jpeg.GetSize());
      // The last frame: with five frames the left picture shows index 0 and the right one index 4.
      if (sequence->GetFrameImage(sequence->FrameCount() - 1, jpeg)) ShowPicture(Image3, jpeg.Memory(), jpeg.GetSize());
    }
    Label21->setText(QStr(FormatDateTime(kTimeFormat, sequence->GetTime())));
    Label23->setText(QStr(sequence->GetText()));
    Label23->setToolTip(QStr(sequence->GetText()));
    Label19->setText(QStr(TrimLeftBlanks(sequence->GetCameraName())));
    return;
  }
  if (auto* camera = dynamic_cast<TCameraInfo*>(entry)) {
    selectedValue_ = camera->GetValue();
    general(*camera, camera->GetCameraName());
    VTSButton8->show();
    VTSButton8->SetHint(selectedValue_ == 1 ? kSettingsHint : "");
    return;
  }
  // Any other entry shows its source in the camera field and has nothing to set up, hence no
  // settings button.
  general(*entry, entry->GetSource());
  VTSButton8->hide();
}

void Tfm_vcam_logview::SettingsClick() {
  HideCalendar();
  auto* camera = dynamic_cast<TCameraInfo*>(SelectedEvent());
  // The button stands beside every motion picture, and the detector that reported it is
  // what it sets up; the motion entries of the detectors carry no value. A camera event
  // asks for its set-up with the value 1.
  const bool motion = dynamic_cast<TMotionLogInfo*>(camera) != nullptr;
  if (camera && (motion || selectedValue_ == 1) && OnOpenMotionDialog) OnOpenMotionDialog(*camera);
}

void Tfm_vcam_logview::RecordClick() {
  // Selection and kind are tested again here, as the callback needs a motion entry; directory_
  // tells it which folder the list was asked from.
  if (auto* motion = dynamic_cast<TMotionLogInfo*>(SelectedEvent()); motion && OnShowRecord) {
    OnShowRecord(*motion, directory_);
  }
  HideCalendar();
}

void Tfm_vcam_logview::PictureClick(const char* imageName) {
  HideCalendar();
  // Without a stored picture the save dialog does not open at all.
  if (Picture(imageName).isNull()) return;
  const QString file = QFileDialog::getSaveFileName(this, QString(), QString(), "JPEG Image File (*.jpg)", nullptr);
  if (file.isEmpty()) return;
  std::string name = StdStr(file);
  // The extension is added only when the name has none: "gate" becomes "gate.jpg", while
  // "gate.jpeg" stays as typed.
  if (QFileInfo(file).suffix().isEmpty()) name += ".jpg";
  SavePicture(imageName, name);
}

// Watches the top panel, the detail pages and the pictures. A press on a picture is used up by
// saving it; a press elsewhere hides the calendar and goes on to its widget.
bool Tfm_vcam_logview::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress) {
    if (watched == Image2 || watched == Image3 || watched == Image4) {
      PictureClick(watched->objectName().toUtf8().constData());
      return true;
    }
    HideCalendar();
  }
  return QWidget::eventFilter(watched, event);
}

void Tfm_vcam_logview::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Spontaneous events come from the window system, for instance on restoring a minimized window;
  // only a showing by the program positions the window and calls OnShown.
  if (e->spontaneous()) return;
  FitOnScreen(*this);
  MarkActivity();
  hideTimer_->start();
  if (OnShown) OnShown();
}

void Tfm_vcam_logview::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // Minimizing also arrives here, as a spontaneous event, and must not throw away the list or the
  // query.
  if (e->spontaneous()) return;
  hideTimer_->stop();
  if (queryRunning_) {
    // Nobody will read a result that comes now.
    server_.CancelQuery();
    // Lowered together with closing the notice, so that a final call still in the queue does not
    // close it again.
    queryRunning_ = false;
    CloseProgressDialog(false);
  }
  ShowProgressDialog("Počkejte prosím...");
  // Frees the entries while the window is hidden; ShowDetails then empties the pane, which would
  // otherwise keep the text of an entry that is gone.
  ClearEvents();
  ShowDetails();
  CloseProgressDialog(false);
  HideCalendar();
  // QueryEvents installs the handler anew for each query, so nothing has to be restored when the
  // window is shown again.
  if (!(MainClosing && MainClosing())) server_.SetQueryResultHandler(nullptr, nullptr);
}

void Tfm_vcam_logview::closeEvent(QCloseEvent* e) {
  // Closing only hides the view.
  e->ignore();
  hide();
}

void Tfm_vcam_logview::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    // Esc takes the same way as closing: the cleanup hangs on hideEvent, not on the key.
    hide();
    return;
  }
  QWidget::keyPressEvent(e);
}

}  // namespace vistrel
