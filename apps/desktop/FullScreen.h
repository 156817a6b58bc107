#pragma once
// The full-screen camera view: a borderless black window with one tile per camera,
// kept in step with the main window's cameras for the whole run. Each tile shows the
// camera's latest thumbnail picture, with the camera name as its hint. F12 ends it
// through the main window's full-view switch; a click on a tile selects the camera in
// the main window and opens its camera menu.
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QAction;
class QGridLayout;
class QLabel;

namespace vistrel {

class Tfm_vts_fullscreen : public QWidget {
  Q_OBJECT

 public:
  explicit Tfm_vts_fullscreen(QWidget* parent = nullptr);
  ~Tfm_vts_fullscreen() override;

  // F12: the main window's full-view switch.
  std::function<void()> onExitFullScreen;
  // Ctrl+A / Ctrl+D: the main window shows keypad 1 / 2.
  std::function<void(int32_t keypad)> onKeypad;
  // A tile was clicked (left or right): the camera's uix and the global position.
  std::function<void(int32_t uix, QPoint where)> onTileClicked;

  // One tile per uix: adding a camera twice makes one tile.
  void AddTile(int32_t uix, const std::string& name, const std::string& sourceNumber, bool livePreview);
  // Removing a uix without a tile does nothing.
  void RemoveTile(int32_t uix);
  // The tile's name and live-preview flag from a camera change.
  void UpdateTile(int32_t uix, const std::string& name, bool livePreview);
  // The camera's newest picture.
  void Picture(int32_t uix, const QImage& image);
  int TileCount() const;
  bool HasTile(int32_t uix) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  struct TFsBufferItem {
    int32_t uix = 0;
    std::string sourceNumber;
    bool livePreview = false;
    QLabel* image = nullptr;  // owned by the view
  };
  void Arrange();

  mutable std::recursive_mutex lock_;
  std::vector<TFsBufferItem> tiles_;
  QGridLayout* grid_ = nullptr;
  QAction* ac_exit_fullscreen = nullptr;
};

}  // namespace vistrel
