#pragma once
// The banner picture control: draws its picture at its own size from the top-left
// corner and, unless it shows a single image, again to the right every picture width
// until the control's width is covered. A click runs OnClick.
#include <QImage>
#include <QWidget>
#include <functional>

namespace vistrel {

class TBannerImage : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool singleImage READ SingleImage WRITE SetSingleImage)

 public:
  explicit TBannerImage(QWidget* parent = nullptr);

  const QImage& BannerPicture() const { return picture_; }
  // Copies the picture; with the auto-size flag the control takes its size.
  void SetBannerPicture(const QImage& picture);
  bool SingleImage() const { return singleImage_; }
  void SetSingleImage(bool on);
  void SetAutoSize(bool on) { autoSize_ = on; }
  std::function<void()> OnClick;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QImage picture_;
  bool singleImage_ = false;
  bool autoSize_ = false;
  bool painting_ = false;
};

}  // namespace vistrel
