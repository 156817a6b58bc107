// The main window's banner: the picture control's tiling, the glue of the downloader
// and the package (hidden: no download), a hand-built package shown in turn, the
// newest downloaded package chosen and stored, and the click's address.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <map>

#include "DesktopRig.h"
#include "apps/desktop/MainBanner.h"
#include "core/platform/Folders.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::DesktopRig;
using testing::TempDir;

// PNG keeps colours exactly, which lets the tests compare pixels for equality.
std::string Png(QColor color, int width = 10, int height = 5) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Lowest byte first, whatever the machine's own order: 99 is written as 63 00 00 00.
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A package as the maker's server holds it: the header, then each picture entry.
std::string Package(const std::vector<std::pair<std::string, std::string>>& pictures, int32_t interval) {
  // The header comes to 64 bytes, eight 32-bit values and 32 zero bytes; each entry takes 44 bytes
  // besides its link and its picture data.
  std::string b;
  Put32(b, 0x24A58E21);
  Put32(b, 0x904D20AB);
  Put32(b, static_cast<uint32_t>(pictures.size()));
  for (int i = 0; i < 4; ++i) Put32(b, 0);  // kept
  Put32(b, static_cast<uint32_t>(interval));
  b += std::string(32, '\0');
  for (const auto& [link, data] : pictures) {
    // The length stands before the link, so an entry without a link has just four zero bytes here.
    Put32(b, static_cast<uint32_t>(link.size()));
    b += link;
    Put32(b, 99);  // not JPEG, GIF nor TIFF: a bitmap type, read by its bytes
    Put32(b, static_cast<uint32_t>(data.size()));
    b += data;
    b += std::string(32, '\0');
  }
  return b;
}

// One pixel is enough, since the pictures made by Png are a single flat colour.
QColor Shown(TBannerImage& picture) { return picture.BannerPicture().pixelColor(1, 1); }

TEST(MainBanner, ThePictureIsRepeatedAcrossTheWidthUnlessSingle) {
  TBannerImage picture;
  picture.resize(25, 5);
  QImage red(10, 5, QImage::Format_RGB32);
  red.fill(Qt::red);
  picture.SetBannerPicture(red);
  QImage shot(25, 5, QImage::Format_RGB32);
  shot.fill(Qt::white);
  picture.render(&shot);
  // The 25 pixels hold two whole copies (0 to 9 and 10 to 19) and the first five columns of a
  // third; the points checked are the edges of each.
  for (int x : {0, 9, 10, 19, 20, 24}) EXPECT_EQ(shot.pixelColor(x, 2), QColor(Qt::red)) << x;
  picture.SetSingleImage(true);
  // Wiped first, or the red left at x = 15 by the tiled drawing would still be there when the
  // single picture is checked.
  shot.fill(Qt::white);
  picture.render(&shot);
  EXPECT_EQ(shot.pixelColor(5, 2), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(15, 2), QColor(Qt::white));
}

TEST(MainBanner, TheMainWindowsBannerStaysHiddenAndDownloadsNothing) {
  DesktopRig rig;
  rig.window->show();
  TMainBanner& banner = rig.window->Banner();
  ASSERT_NE(rig.window->findChild<TBannerImage*>("im_banner"), nullptr);
  EXPECT_FALSE(banner.Picture()->isVisible());
  // PostMessage only queues the message; the pump on the next line delivers it, so the checks
  // after it see the window's reaction.
  PostMessage(rig.window->Handle(), WM_VCAM_BANNER);
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(banner.Downloader().WorkerRunning());
  EXPECT_FALSE(banner.StartDownload());
}

TEST(MainBanner, TheNewestPackageIsStoredLoadedAndShownInTurnWhileVisible) {
  TempDir data;
  // The stored version lies between the two tvkbc packages written below, 0_0_9 and 0_2_0, so one
  // is older and one is newer.
  std::map<std::string, std::string> config{{"BANNER_LASTVERSION", "tvkbc_0_1_0.rbn"}};
  std::vector<std::string> opened;
  QWidget parent;
  TMainBannerEnv env;
  // A key that is not in the map reads as an empty text. The lambdas keep references to the locals
  // above, which therefore have to be declared before the banner and outlive it.
  env.readConfig = [&](const std::string& key) { return config[key]; };
  env.writeConfig = [&](const std::string& key, const std::string& value) { config[key] = value; };
  env.dataDir = [&] { return data.Path(); };
  env.introPage = "https://maker.example/intro";
  env.open = [&](const std::string& address) { opened.push_back(address); };
  TMainBanner banner(&parent, env);
  ForceDirectories(data.File("upd"), 0700);
  // Older than the stored one, the newest, one of the English prefix.
  testing::WriteFileBytes(data.File("upd/tvkbc_0_0_9.rbn"), Package({{"", Png(Qt::black)}}, 5000));
  // Each picture has its own colour to be known by, and the links cover three cases: a web
  // address, none, and an address of another kind.
  testing::WriteFileBytes(
      data.File("upd/tvkbc_0_2_0.rbn"),
      Package({{"https://a.example/", Png(Qt::red)}, {"", Png(Qt::green)}, {"ftp://no", Png(Qt::blue)}}, 4000));
  // Has the highest number but the other prefix; were it chosen, the stored name and the count of
  // three pictures below would both be wrong.
  testing::WriteFileBytes(data.File("upd/tvkbe_9_9_9.rbn"), Package({{"", Png(Qt::black)}}, 5000));
  banner.OnPackageDownloaded(data.File("upd/tvkbc_0_2_0.rbn"));
  EXPECT_EQ(config["BANNER_LASTVERSION"], "tvkbc_0_2_0.rbn");
  ASSERT_EQ(banner.Package().Count(), 3);

  // Hidden: the rotation shows nothing.
  banner.ShowNext();
  EXPECT_TRUE(banner.Picture()->BannerPicture().isNull());
  parent.show();
  banner.Picture()->show();
  std::vector<QColor> colors;
  std::vector<std::string> links;
  // Four turns over three pictures show the return to the first. That the first colour is red also
  // shows that the call made while hidden used up no turn.
  for (int i = 0; i < 4; ++i) {
    banner.ShowNext();
    colors.push_back(Shown(*banner.Picture()));
    links.push_back(banner.Link());
  }
  EXPECT_EQ(colors, (std::vector<QColor>{Qt::red, Qt::green, Qt::blue, Qt::red}));
  // The ftp address comes out empty, just like the entry without a link.
  EXPECT_EQ(links, (std::vector<std::string>{"https://a.example/", "", "", "https://a.example/"}));
  // The fourth turn left the red picture showing, so this click opens that picture's own address.
  banner.OnClick();
  banner.ShowNext();  // green: no link
  banner.OnClick();
  // Without a link the click goes to the intro page with the package's file name as a parameter,
  // its dot written as %2E.
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://a.example/", "https://maker.example/intro?bfn=tvkbc_0_2_0%2Erbn"}));
}

}  // namespace
}  // namespace vistrel
