/*
 * Keeps a list of camera tiles and lays them out in a grid in the order they were added. Adding or
 * removing a tile ends in Arrange, which works out the cells again from the list, while a new name
 * or picture changes just the label. A recursive lock guards the list, since AddTile calls HasTile
 * while holding it. Keys and clicks change nothing here: they go out through callbacks, which may
 * be unset.
 */
#include "apps/desktop/FullScreen.h"

#include <QAction>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <cmath>

#include "ui/FormLanguage.h"

namespace vistrel {

Tfm_vts_fullscreen::Tfm_vts_fullscreen(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setObjectName("fm_vts_fullscreen");
  setWindowTitle("Vistrel");
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::black);
  setPalette(p);
  grid_ = new QGridLayout(this);
  grid_->setContentsMargins(2, 2, 2, 2);
  grid_->setSpacing(2);
  ac_exit_fullscreen = new QAction(this);
  ac_exit_fullscreen->setObjectName("ac_exit_fullscreen");
  ac_exit_fullscreen->setShortcut(QKeySequence(Qt::Key_F12));
  addAction(ac_exit_fullscreen);
  connect(ac_exit_fullscreen, &QAction::triggered, this, [this] {
    if (onExitFullScreen) onExitFullScreen();
  });
  // Ctrl+A and Ctrl+D: the main window's keypads 1 and 2.
  for (const int keypad : {1, 2}) {
    QAction* a = new QAction(this);
    a->setObjectName(keypad == 1 ? "ac_keyboard_1" : "ac_keyboard_2");
    a->setShortcut(QKeySequence(Qt::CTRL | (keypad == 1 ? Qt::Key_A : Qt::Key_D)));
    addAction(a);
    // The keypad is captured by value, because the loop variable is gone by the time the shortcut
    // fires.
    connect(a, &QAction::triggered, this, [this, keypad] {
      if (onKeypad) onKeypad(keypad);
    });
  }
}

Tfm_vts_fullscreen::~Tfm_vts_fullscreen() = default;

void Tfm_vts_fullscreen::AddTile(int32_t uix, const std::string& name, const std::string& sourceNumber,
                                 bool livePreview) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (HasTile(uix)) return;
  TFsBufferItem item;
  item.uix = uix;
  item.sourceNumber = sourceNumber;
  item.livePreview = livePreview;
  item.image = new QLabel(this);
  item.image->setObjectName(QString("fs_tile_%1").arg(uix));
  item.image->setToolTip(QStr(name));
  item.image->setCursor(Qt::PointingHandCursor);
  item.image->setScaledContents(true);
  item.image->setMinimumSize(16, 12);
  // mousePressEvent recognises a tile by this property and reads the camera from it.
  item.image->setProperty("uix", uix);
  item.image->setStyleSheet("background: black");
  tiles_.push_back(item);
  Arrange();
}

void Tfm_vts_fullscreen::RemoveTile(int32_t uix) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto it = tiles_.begin(); it != tiles_.end(); ++it) {
    if (it->uix != uix) continue;
    // Deleting the label also takes it out of its parent and the layout; the erase then
    // invalidates the iterator, hence the return below.
    delete it->image;
    tiles_.erase(it);
    Arrange();
    return;
  }
}

void Tfm_vts_fullscreen::UpdateTile(int32_t uix, const std::string& name, bool livePreview) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (TFsBufferItem& item : tiles_) {
    if (item.uix != uix) continue;
    item.livePreview = livePreview;
    item.image->setToolTip(QStr(name));
  }
}

void Tfm_vts_fullscreen::Picture(int32_t uix, const QImage& image) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (TFsBufferItem& item : tiles_) {
    // A null image leaves the last picture standing. Labels and pixmaps belong to the GUI thread,
    // which the lock does not replace.
    if (item.uix == uix && !image.isNull()) item.image->setPixmap(QPixmap::fromImage(image));
  }
}

int Tfm_vts_fullscreen::TileCount() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int>(tiles_.size());
}

bool Tfm_vts_fullscreen::HasTile(int32_t uix) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const TFsBufferItem& item : tiles_) {
    if (item.uix == uix) return true;
  }
  return false;
}

void Tfm_vts_fullscreen::Arrange() {
  // Cells shift when the column count changes, so the labels leave the layout first; this does not
  // delete them.
  for (const TFsBufferItem& item : tiles_) grid_->removeWidget(item.image);
  // As square a grid as the tiles fill: columns = ceil(sqrt(n)).
  const int n = static_cast<int>(tiles_.size());
  // Five tiles give ceil(2.24) = 3 columns, so the last one (index 4) lands in row 1, column 1.
  // The lower bound keeps the count at 1 when there are no tiles.
  const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)))));
  for (int i = 0; i < n; ++i) grid_->addWidget(tiles_[static_cast<size_t>(i)].image, i / columns, i % columns);
}

void Tfm_vts_fullscreen::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) return;
  // A press on a label reaches the view because a plain QLabel ignores it; in the gaps between
  // tiles there is no child and nothing happens.
  QWidget* child = childAt(event->position().toPoint());
  if (!child || !child->property("uix").isValid()) return;
  if (onTileClicked) onTileClicked(child->property("uix").toInt(), event->globalPosition().toPoint());
}

}  // namespace vistrel
