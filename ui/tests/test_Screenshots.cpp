// Renders each own control and shared dialog into a PNG under
// <build>/screenshots, for a person to look at (with QT_QPA_PLATFORM=xcb on a
// display the pictures show that desktop's fonts). Without a reference picture (fonts
// differ between machines) each test checks what it can: the picture's size, that
// something was drawn (more than one colour), and pixels that the settings fix.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <filesystem>

#include "core/base/ThreadTimer.h"
#include "ui/Banner.h"
#include "ui/CropImage.h"
#include "ui/FtpDirBrowse.h"
#include "ui/HddGraphs.h"
#include "ui/InputQuery.h"
#include "ui/LoginDialog.h"
#include "ui/OwnerDrawList.h"
#include "ui/PgaBevel.h"
#include "ui/ProgramMessage.h"
#include "ui/ProgressDialog.h"
#include "ui/VtsControls.h"
#include "ui/YesNoDialog.h"
#include "ui/tests/UiTestSupport.h"

namespace vistrel {
namespace {

bool MoreThanOneColour(const QImage& image) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != image.pixel(0, 0)) return true;
  return false;
}

void SaveImage(const QImage& image, const std::string& name) {
  const std::string path = testing::ScreenshotDir() + "/" + name + ".png";
  ASSERT_TRUE(image.save(QString::fromStdString(path))) << path;
  EXPECT_GT(std::filesystem::file_size(path), 0u);
}

// The widget's picture at the device pixels of the run's scale, saved as "<name>.png"
// ("<name>@2x.png" at scale 2), once checked for its size and for being drawn at all.
QImage Save(QWidget& w, const std::string& name, QSize size = {}, bool drawn = true) {
  const QImage image = testing::RenderAtScale(w);
  const qreal dpr = image.devicePixelRatio();
  SCOPED_TRACE(name);
  EXPECT_EQ(image.width(), qRound(w.width() * dpr));
  if (size.isValid()) {
    EXPECT_EQ(w.size(), size);
  } else {
    EXPECT_FALSE(image.size().isEmpty());
  }
  if (drawn) {
    EXPECT_TRUE(MoreThanOneColour(image)) << "a blank picture";
  }
  testing::SaveScreenshot(image, name);
  return image;
}

QImage Icon() {
  QImage icon(16, 16, QImage::Format_RGB32);
  icon.fill(QColor(255, 0, 255));  // bottom-left: transparent
  QPainter p(&icon);
  p.fillRect(2, 2, 12, 12, QColor(30, 120, 200));
  p.fillRect(5, 5, 6, 6, QColor(250, 200, 40));
  return icon;
}

TVTSButton* Button(QWidget* parent, const char* caption, bool withClick) {
  auto* b = new TVTSButton(parent);
  b->SetCaption(caption);
  b->SetGradStartColor(RGB(255, 255, 255));
  b->SetGradEndColor(RGB(120, 160, 220));
  b->SetFontHighColor(RGB(0, 0, 128));
  b->SetImage(Icon());
  b->SetTextImageSpace(4);
  b->setFixedSize(110, 24);
  if (withClick) b->SetOnClick([] {});
  return b;
}

TEST(Screenshots, Controls) {
  QWidget form;
  form.resize(520, 420);
  auto* grid = new QGridLayout(&form);
  grid->addWidget(Button(&form, "Bez OnClick", false), 0, 0);
  grid->addWidget(Button(&form, "Normální", true), 0, 1);
  auto* hot = Button(&form, "Pod myší", true);
  grid->addWidget(hot, 0, 2);
  auto* pressed = Button(&form, "Stisknuto", true);
  grid->addWidget(pressed, 1, 0);
  auto* border = Button(&form, "Vždy rámeček", true);
  border->SetAlwaysShowBorder(true);
  border->SetGradSoft(true);
  grid->addWidget(border, 1, 1);
  auto* disabled = Button(&form, "Zakázáno", true);
  disabled->SetEnabled(false);
  disabled->SetAlwaysShowBorder(true);
  grid->addWidget(disabled, 1, 2);
  const TGradType types[] = {gtHSingle, gtVSingle, gtHDouble, gtVDouble};
  const char* names[] = {"gtHSingle", "gtVSingle", "gtHDouble", "gtVDouble"};
  std::vector<TBannerPanel*> panels;
  for (int i = 0; i < 4; ++i) {
    auto* panel = new TBannerPanel(&form);
    panels.push_back(panel);
    panel->SetGradType(types[i]);
    panel->SetColor(RGB(20, 60, 140));
    panel->SetGradColor(RGB(200, 220, 255));
    panel->SetFontColor(RGB(255, 255, 255));
    panel->SetCaption(names[i]);
    panel->setMinimumHeight(50);
    grid->addWidget(panel, 2 + i / 2, i % 2 == 0 ? 0 : 1, 1, i % 2 == 0 ? 1 : 2);
  }
  const TBevelShape shapes[] = {bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine};
  auto* bevels = new QWidget(&form);
  auto* row = new QHBoxLayout(bevels);
  for (TBevelShape s : shapes) {
    auto* bevel = new TPgaBevel(bevels);
    bevel->SetShape(s);
    bevel->setFixedSize(40, 30);
    row->addWidget(bevel);
  }
  grid->addWidget(bevels, 4, 0, 1, 3);
  form.show();
  QApplication::processEvents();
  QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), hot->mapToGlobal(QPointF(3, 3)));
  QApplication::sendEvent(hot, &enter);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 3), pressed->mapToGlobal(QPointF(3, 3)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pressed, &press);
  const QImage image = Save(form, "controls", {520, 420});
  // Every gradient starts with the panel's colour inside its one-pixel bevel.
  for (auto* panel : panels) {
    const QPoint inside = panel->mapTo(&form, QPoint(1, 1)) * image.devicePixelRatio();
    EXPECT_EQ(testing::PixelAt(image, inside.x(), inside.y()), RGB(20, 60, 140)) << panel->Caption();
  }
}

TEST(Screenshots, ButtonPixelsZoomed) {
  // One hot button with a face of odd height, eight times enlarged, to check the cut
  // corners and the gradient rows by eye.
  TVTSButton b;
  b.resize(40, 19);
  b.SetGradStartColor(RGB(255, 255, 255));
  b.SetGradEndColor(RGB(40, 80, 200));
  b.SetOnClick([] {});
  QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
  QApplication::sendEvent(&b, &enter);
  if (b.devicePixelRatioF() != 1) GTEST_SKIP() << "the zoom shows the pixels of scale 1";
  const QImage face = testing::Render(b, QColor(255, 255, 0));
  ASSERT_EQ(face.size(), QSize(40, 19));
  EXPECT_TRUE(MoreThanOneColour(face));
  // The face (rows 1 to 17) runs from the start colour in its first row to the end
  // colour in its middle row, which an odd face has to itself.
  EXPECT_EQ(testing::PixelAt(face, 20, 1), RGB(255, 255, 255));
  EXPECT_EQ(testing::PixelAt(face, 20, 8), RGB(67, 102, 207));
  EXPECT_EQ(testing::PixelAt(face, 20, 9), RGB(40, 80, 200));
  SaveImage(face.scaled(320, 152, Qt::IgnoreAspectRatio, Qt::FastTransformation), "button_zoom");
}

TEST(Screenshots, CropImage) {
  QImage picture(640, 480, QImage::Format_RGB32);
  QPainter p(&picture);
  for (int y = 0; y < 480; y += 40)
    for (int x = 0; x < 640; x += 40)
      p.fillRect(x, y, 40, 40, ((x + y) / 40) % 2 ? QColor(70, 90, 110) : QColor(160, 180, 200));
  p.end();
  TCropImage crop;
  crop.resize(330, 260);
  crop.SetPicture(picture);
  crop.SetToolVisible(true);
  crop.SetToolWidth(3);
  crop.SetClipRect({60, 40, 250, 200});
  crop.SetDrawTextColor(RGB(255, 255, 0));
  crop.SetDrawTextTransparent(true);
  crop.SetDrawTextBgdColor(RGB(1, 1, 1));
  crop.SetDrawText("Zóna 1");
  const QImage plain = Save(crop, "crop_image", {330, 260});
  // The picture is drawn at the screen's device pixels, not blown up from its logical size.
  const qreal dpr = crop.devicePixelRatioF();
  // (The 4:3 picture fills the control's width.)
  EXPECT_EQ(crop.CacheDeviceSize().width(), qRound(crop.width() * dpr));
  crop.SetBorder(true);
  crop.SetBorderWidth(5);
  Save(crop, "crop_image_border", {330, 260});
  // The picture's top-left square reaches the control's corner.
  EXPECT_EQ(testing::PixelAt(plain, 0, 0), RGB(160, 180, 200));
  // So is the text picture: set in the font at the device's pixels, not enlarged.
  EXPECT_EQ(crop.TextBitmap().devicePixelRatio(), dpr);
  EXPECT_EQ(crop.TextBitmap().width(), qRound(LogicalSize(crop.TextBitmap()).width() * dpr));
}

TEST(Screenshots, Dialogs) {
  {
    Tfm_vts_yesno yesno;
    yesno.SetText("Opravdu chcete smazat vybrané záznamy?");
    yesno.adjustSize();
    Save(yesno, "yesno");
  }
  ShowProgressDialog("Aktualizace seznamu souborů...", [](Tfm_vts_progress&) {});
  SetProgressPercent(40);
  ProgressDialog()->adjustSize();
  Save(*ProgressDialog(), "progress");
  FreeProgressDialog();
  {
    Tfm_ftp_dir_browse ftp(nullptr);
    for (const char* line : {"220 Vistrel FTP", "USER kamera", "230 Login successful.", "CWD /zaznamy", "250 OK"})
      ftp.AddStatusLine(line);
    ftp.SetFolders({"2026-12-16", "2026-12-17", "alarmy"});
    ftp.SetCurrentFolder("/zaznamy");
    Save(ftp, "ftp_dir_browse");
  }
  {
    Tdm_threadtimer timers;
    int pass = 0;
    Tfm_vts_hddgraps graphs(timers, nullptr, [&pass](const std::string& path, uint64_t& available, uint64_t& total) {
      total = path == "/srv/zaznamy" ? 500ull << 30 : 2000ull << 30;
      available = total / 100 * static_cast<uint64_t>(path == "/srv/zaznamy" ? 60 - pass % 7 : 20 + pass % 3);
      ++pass;
      return true;
    });
    // Each setting of the folders samples once: forty-one samples of history.
    for (int i = 0; i < 41; ++i) graphs.SetFolders({"/srv/zaznamy", "/mnt/zaloha/vistrel/zaznamy-kopie"});
    graphs.adjustSize();
    Save(graphs, "hddgraphs");
  }
}

TEST(Screenshots, SmallDialogs) {
  {
    Tfm_cam_info info;
    info.SetText("Kamera \"Vchod – sever\" neodpovídá. Zkontrolujte připojení a napájení kamery.");
    info.adjustSize();
    Save(info, "program_message");
  }
  {
    Tfm_vts_inputquery query;
    query.setWindowTitle("Vytvořit adresář");
    query.SetPrompt(": ");
    query.SetValue("záznamy – prosinec");
    query.adjustSize();
    Save(query, "input_query");
  }
  {
    Tfm_vts_login login;
    login.setWindowTitle("Login");
    login.SetLogin("správce");
    login.SetPassword("tajné");
    login.adjustSize();
    const QImage image = Save(login, "login");
    // Both buttons keep their whole caption.
    for (const char* name : {"VTSButton1", "VTSButton2"}) {
      auto* b = login.findChild<TVTSButton*>(name);
      EXPECT_GE(b->width(), b->sizeHint().width()) << name;
    }
  }
}

// Rows as the event list draws them: a 22-pixel icon column, a dark line at x = 22,
// the wrapped text from x = 30, the selection from the line on.
TEST(Screenshots, OwnerDrawList) {
  QListWidget list;
  list.resize(320, 230);
  TOwnerDrawDelegate* delegate = MakeOwnerDrawList(&list);
  const QFontMetrics fm(list.font());
  auto lines = [&](const QModelIndex& index, int width) {
    return BreakItemText(index.data().toString().toStdString(), width - 45,
                         [&](const std::string& s) { return fm.horizontalAdvance(QString::fromStdString(s)); });
  };
  delegate->SetOnMeasureItem([&](const QModelIndex& index, int width) {
    return 3 + static_cast<int>(lines(index, width).size()) * (fm.height() + 2) + 3;
  });
  delegate->SetOnDrawItem([&](QPainter& canvas, const QRect& rect, const QModelIndex& index, bool selected) {
    canvas.fillRect(QRect(rect.left(), rect.top(), 22, rect.height()), Qt::white);
    canvas.fillRect(QRect(rect.left() + 22, rect.top(), rect.width() - 22, rect.height()),
                    selected ? ToQColor(0x0067CE) : QColor(Qt::white));
    canvas.setPen(ToQColor(0x2B0000));
    canvas.drawLine(rect.left() + 22, rect.top(), rect.left() + 22, rect.bottom());
    canvas.drawImage(QPoint(rect.left() + 2, rect.top() + 3), Icon());
    canvas.setPen(selected ? Qt::white : Qt::black);
    int y = rect.top() + 3;
    for (const std::string& line : lines(index, rect.width())) {
      canvas.drawText(QRect(rect.left() + 30, y, rect.width() - 30, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      QString::fromStdString(line));
      y += fm.height() + 2;
    }
  });
  list.addItems({"17.12.26 08:15:02 Detekce pohybu – kamera Vchod",
                 "17.12.26 08:16:40 Snímání obrazu kamery bude obnoveno za 30 s; kamera neodpovídá, pokus o "
                 "opětovné připojení kamery proběhne automaticky",
                 "17.12.26 08:20:11 Alarm", "17.12.26 08:21:00 Počítač připojen k napájení ze sítě"});
  list.setCurrentRow(1);
  list.show();
  QApplication::processEvents();
  const int lineHeight = fm.height() + 2;
  EXPECT_EQ(list.visualItemRect(list.item(2)).height(), 3 + lineHeight + 3) << "one line";
  EXPECT_GE(list.visualItemRect(list.item(1)).height(), 3 + 3 * lineHeight + 3) << "the long event wraps";
  const QImage image = Save(list, "owner_draw_list", {320, 230});
  const QRect row = list.visualItemRect(list.item(1)).translated(list.viewport()->pos());
  const qreal dpr = image.devicePixelRatio();
  EXPECT_EQ(testing::PixelAt(image, qRound((row.left() + 22) * dpr), qRound((row.top() + 1) * dpr)), 0x2B0000u);
  EXPECT_EQ(testing::PixelAt(image, qRound((row.right() - 2) * dpr), qRound((row.top() + 1) * dpr)), 0x0067CEu);
}

// A 16-px icon at 200 %: each of its pixels becomes a whole block of device pixels
// (sharp, never smoothed); an icon made for the scale (32 px, ratio 2) is drawn pixel
// for pixel.
TEST(Screenshots, IconsAtDevicePixels) {
  QWidget form;
  auto* row = new QHBoxLayout(&form);
  auto* plain = Button(&form, "Ikona 16 px", true);
  QImage sharp(32, 32, QImage::Format_RGB32);
  sharp.fill(QColor(255, 0, 255));
  for (int y = 4; y < 28; ++y)
    for (int x = 4; x < 28; ++x) sharp.setPixelColor(x, y, (x + y) % 2 ? QColor(30, 120, 200) : QColor(250, 200, 40));
  sharp.setDevicePixelRatio(2);
  auto* twice = Button(&form, "Ikona 2x", true);
  twice->SetImage(sharp);
  row->addWidget(plain);
  row->addWidget(twice);
  form.show();
  QApplication::processEvents();
  const QImage image = Save(form, "icons");
  const qreal dpr = image.devicePixelRatio();
  const int scale = qRound(dpr);
  // The icon's top-left lies at (3, 1) of the button (frame, margins).
  const QPoint origin = plain->mapTo(&form, QPoint(3, 1)) * scale;
  const QImage icon = Icon();
  for (int y = 4; y < 7; ++y)
    for (int x = 3; x < 7; ++x)  // across the edge of the inner square
      for (int d = 0; d < scale * scale; ++d) {
        const int px = origin.x() + x * scale + d % scale, py = origin.y() + y * scale + d / scale;
        ASSERT_EQ(testing::PixelAt(image, px, py), FromQColor(icon.pixelColor(x, y))) << x << "," << y;
      }
  if (scale != 2) return;  // the 2x icon's own pixels show at 200 % only
  const QPoint origin2 = twice->mapTo(&form, QPoint(3, 1)) * 2;
  for (int y = 4; y < 10; ++y)
    for (int x = 4; x < 10; ++x)
      ASSERT_EQ(testing::PixelAt(image, origin2.x() + x, origin2.y() + y), FromQColor(sharp.pixelColor(x, y)))
          << x << "," << y;
  EXPECT_EQ(twice->sizeHint().height(), plain->sizeHint().height()) << "a 2x icon takes a 16-px place";
}

// Icons of menus and tool buttons made from a 16-px bitmap: Qt takes the variant of the
// scale, enlarged by whole pixels, instead of smoothing the 16-px picture up.
TEST(Screenshots, SharpIconsForEveryScale) {
  const QImage source = Icon();
  const QIcon icon = SharpIcon(source, RGB(255, 0, 255));
  for (int scale : {1, 2, 3}) {
    SCOPED_TRACE(scale);
    const QPixmap pixmap = icon.pixmap(QSize(16, 16), scale);
    ASSERT_EQ(pixmap.size(), QSize(16, 16) * scale);
    const QImage image = pixmap.toImage();
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const QColor want = source.pixelColor(x, y);
        for (int d = 0; d < scale * scale; ++d) {
          const QColor got = image.pixelColor(x * scale + d % scale, y * scale + d / scale);
          if (want == QColor(255, 0, 255)) {
            ASSERT_EQ(got.alpha(), 0) << x << "," << y;
          } else {
            ASSERT_EQ(got.rgb(), want.rgb()) << x << "," << y;
          }
        }
      }
  }
}

}  // namespace
}  // namespace vistrel
