// The main window on a real core, offscreen: events from worker threads, every way the
// program ends, the preview, the saved state, the login gate, the tray and the alarm
// sound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTreeWidget>
#include <atomic>
#include <fstream>
#include <thread>

#include "DesktopRig.h"
#include "apps/desktop/AlarmSound.h"
#include "apps/desktop/FullScreen.h"
#include "apps/desktop/VistrelMain.h"
#include "apps/desktop/Zones.h"
#include "core/base/ThreadTimer.h"
#include "core/capture/VideoSourceManager.h"

namespace vistrel {
namespace {

using testing::DesktopRig;

// A small JPEG of one colour.
std::string Jpeg(QColor color) {
  // All pixels have one colour, so the tests can read any point; they take the centre at (32, 24).
  QImage image(64, 48, QImage::Format_RGB888);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG");
  // The size is given explicitly because JPEG data contains zero bytes, at which a plain C string
  // would end.
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

TEST(VcamFmMain, EventsQueuedFromWorkerThreadsAreHandledOnTheMainThreadAndFreed) {
  DesktopRig rig;
  auto source = rig.AddSource(3);
  ASSERT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles().size() == 3; }));
  // Read before the threads start, because the camera is removed while they run.
  const int32_t uix0 = source->Camera(0)->GetUix();
  source->Camera(1)->SetName("renamed");

  // Changes posted from several threads, one removal sent (it waits for the main thread).
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads run; the rest is shared
    // by reference and outlives them because they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        rig.window->OnCameraChanged(source.get(), kChangeChanged, static_cast<uint32_t>(source->Camera(1)->GetUix()));
        rig.window->OnSourceChanged(source.get(), kChangeChanged);
      }
      // Unlike the posted changes, this call returns only once the main thread has handled the
      // removal. One thread does it, in the middle of the others' traffic.
      if (t == 0) rig.window->OnCameraRemoved(source.get(), source->Camera(0));
      ++done;
    });
  }
  // Pumping has to come before joining: a join here first would leave the removing thread waiting
  // for a main thread that no longer handles messages. done rises after a thread's last event, so
  // with done at 4 a pending count of 0 is final.
  EXPECT_TRUE(DesktopRig::Pump([&] { return done == 4 && rig.window->PendingEventCount() == 0; }));
  for (auto& t : threads) t.join();
  const auto tiles = rig.window->Tiles();
  ASSERT_EQ(tiles.size(), 2u);
  for (const auto& tile : tiles) EXPECT_NE(tile.uix, uix0);
  // The removed camera was the first, so the renamed second one has moved up to the front.
  EXPECT_EQ(tiles[0].name, "renamed");
  EXPECT_EQ(rig.window->FullScreenView(), nullptr);
}

TEST(VcamFmMain, ACameraChangeAfterTheCoreBeganToEndChangesNothingAndIsFreedWithTheWindow) {
  DesktopRig rig;
  auto source = rig.AddSource(1);
  ASSERT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles().size() == 1; }));
  rig.core->Shutdown();
  // A removal that would take the tile away while the core is running. After Shutdown it must have
  // no effect.
  rig.window->OnCameraChanged(source.get(), kChangeRemoved, static_cast<uint32_t>(source->Camera(0)->GetUix()));
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(rig.window->Tiles().size(), 1u);
  // The event stays queued even after pumping; it is released when the rig destroys the window.
  EXPECT_EQ(rig.window->PendingEventCount(), 1);
}

// Every way the program ends saves the window state and closes the core once.
struct EndingCase {
  // One way to end the program: a name for the failure trace, the action, and the exit state the
  // window must then report.
  const char* name;
  std::function<void(DesktopRig&)> end;
  TExitState state;
};

TEST(VcamFmMain, EveryEndingSavesTheStateAndClosesTheCoreOnce) {
  const EndingCase cases[] = {
      {"operator (Ukončit, Alt+X)", [](DesktopRig& r) { r.window->findChild<QAction*>("ac_shutdown")->trigger(); },
       esOperator},
      {"SIGINT", [](DesktopRig& r) { PostMessage(r.window->Handle(), WM_VCAM_ENDPROGRAM, esEnded); }, esEnded},
      {"SIGTERM", [](DesktopRig& r) { PostMessage(r.window->Handle(), WM_VCAM_ENDPROGRAM, esSessionEnd); },
       esSessionEnd},
      {"session end, then the signal",
       [](DesktopRig& r) {
         // The request alone ends nothing, but it is remembered: the signal that follows carries
         // esEnded, and the state still has to be esSessionEnd.
         r.window->OnCommitDataRequest();
         PostMessage(r.window->Handle(), WM_VCAM_ENDPROGRAM, esEnded);
       },
       esSessionEnd},
      {"the core ended the loop", [](DesktopRig& r) { r.window->EndProgram(esTerminated); }, esTerminated},
      {"the guardian's end request, then the loop's end",
       [](DesktopRig& r) {
         // The core is already closed when the window hears of the end. The window must still save
         // its state, and the core must not be closed a second time.
         r.core->CloseOnce();
         r.window->EndProgram(esTerminated);
       },
       esTerminated},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, because an ended window and core cannot be used again.
    DesktopRig rig;
    rig.window->show();
    c.end(rig);
    // Some endings are only posted messages and take effect while the loop is pumped; the direct
    // ones pass here at once.
    EXPECT_TRUE(DesktopRig::Pump([&] { return rig.window->Closing(); }));
    EXPECT_EQ(rig.window->ExitState(), c.state);
    EXPECT_EQ(rig.window->SaveCount(), 1);
    EXPECT_TRUE(rig.core->IsShutdownDone());
    EXPECT_FALSE(rig.window->isVisible());
    // The default of 0 can never match the width of a shown window, so this proves that the width
    // was really written.
    EXPECT_EQ(rig.Config().ReadInteger("RK_VTS_MFWD", 0), rig.window->width());
    // A second ending of any kind does nothing more.
    rig.window->EndProgram(esOperator);
    // Sends a second ending by both routes, the direct call and the message. Neither may save
    // again or replace the first exit state.
    PostMessage(rig.window->Handle(), WM_VCAM_ENDPROGRAM, esEnded);
    MessageLoop::Current().PumpMessages();
    EXPECT_EQ(rig.window->SaveCount(), 1);
    EXPECT_EQ(rig.window->ExitState(), c.state);
  }
}

TEST(VcamFmMain, TheCloseBoxEndsNothingAndACancelledSessionEndStopsNothing) {
  DesktopRig rig;
  rig.window->show();
  rig.window->AddTrayIcon();
  ASSERT_FALSE(rig.window->TrayAdded());
  // With a tray or a guardian the window could be hidden here; without either it has to stay on
  // the screen.
  rig.window->close();
  // No tray here and no guardian: hidden, nothing would lead back to the window.
  EXPECT_TRUE(rig.window->isVisible());
  rig.window->OnCommitDataRequest();  // the session manager may still cancel
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(rig.window->ExitState(), esRunning);
  EXPECT_FALSE(rig.window->Closing());
  // A session that may still be cancelled must leave the core running and the state unsaved, as if
  // nothing had been asked.
  EXPECT_FALSE(rig.core->IsTerminating());
  EXPECT_EQ(rig.window->SaveCount(), 0);
  EXPECT_EQ(rig.window->findChild<QAction*>("ac_shutdown")->shortcut(), QKeySequence(Qt::ALT | Qt::Key_X));
}

TEST(VcamFmMain, ThePreviewFollowsTheSelectedCameraAndMovesOnWhenItIsRemoved) {
  DesktopRig rig;
  auto source = rig.AddSource(2);
  // The pictures are in place before the source starts, so the preview has one as soon as a camera
  // is selected.
  source->Camera(0)->jpeg = Jpeg(Qt::red);
  source->Camera(1)->jpeg = Jpeg(Qt::blue);
  ASSERT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles().size() == 2; }));
  const int32_t first = source->Camera(0)->GetUix();
  const int32_t second = source->Camera(1)->GetUix();
  source->Start();  // only an active camera hands out its picture
  ASSERT_TRUE(DesktopRig::Pump([&] { return source->IsActive(); }));
  rig.window->SelectPreviewCamera(first);
  ASSERT_EQ(rig.window->PreviewCamera(), first);
  ASSERT_FALSE(rig.window->PreviewImage().isNull());
  // JPEG is lossy, so the test asks for a strong red instead of the exact value 255.
  EXPECT_GT(QColor(rig.window->PreviewImage().pixel(32, 24)).red(), 200);

  // The next camera's picture takes the place at once.
  rig.window->OnCameraRemoved(source.get(), source->Camera(0));
  EXPECT_EQ(rig.window->PreviewCamera(), second);
  ASSERT_FALSE(rig.window->PreviewImage().isNull());
  EXPECT_GT(QColor(rig.window->PreviewImage().pixel(32, 24)).blue(), 200);
  // A uix that has no tile selects nothing.
  rig.window->SelectPreviewCamera(first);
  EXPECT_EQ(rig.window->PreviewCamera(), second);
}

TEST(VcamFmMain, TheFullScreenViewKeepsOneTilePerCamera) {
  DesktopRig rig;
  Tfm_vts_fullscreen view;
  // Attached before the source is added, so that the view receives its tiles along with the
  // window.
  rig.window->SetFullScreenView(&view);
  auto source = rig.AddSource(2);
  ASSERT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles().size() == 2; }));
  EXPECT_EQ(view.TileCount(), 2);
  // The uix already has a tile, so the count stays at 2 although name and other arguments differ.
  view.AddTile(source->Camera(0)->GetUix(), "again", "00000000", false);
  EXPECT_EQ(view.TileCount(), 2);
  // Removing a uix without a tile must leave the others alone.
  view.RemoveTile(0x5000);
  EXPECT_EQ(view.TileCount(), 2);
  rig.window->OnCameraRemoved(source.get(), source->Camera(1));
  EXPECT_EQ(view.TileCount(), 1);
  EXPECT_FALSE(view.HasTile(source->Camera(1)->GetUix()));
  // The view is declared after the rig and is destroyed first, so the window has to let go of the
  // pointer before that.
  rig.window->SetFullScreenView(nullptr);
}

TEST(VcamFmMain, TheSavedPositionIsKeptOnTheScreenAndWrittenBackAsItWasRead) {
  TVcamMainEnv env;
  // A fixed screen size makes the result independent of the machine that runs the test.
  env.screenSize = QSize(1280, 1024);
  DesktopRig rig(env);
  TVRavUvefig& config = rig.Config();
  config.WriteInteger("RK_VTS_MFWD", 700);
  config.WriteInteger("RK_VTS_MFHG", 450);
  config.WriteInteger("RK_VTS_MFTP", 900);  // 900 + 450 lies below the screen
  config.WriteInteger("RK_VTS_MFLF", 30);
  rig.window->LoadState();
  // The bottom would be at 900 + 450 = 1350, below 1024, so the top goes back to 0. The right edge
  // is at 30 + 700 = 730, within 1280, so the left position stays.
  EXPECT_EQ(rig.window->pos(), QPoint(30, 0));
  EXPECT_EQ(rig.window->size(), QSize(700, 450));
  rig.window->SaveState();
  // The corrected top is what gets saved, not the 900 that was read.
  EXPECT_EQ(config.ReadInteger("RK_VTS_MFTP", -1), 0);
  EXPECT_EQ(config.ReadInteger("RK_VTS_MFLF", -1), 30);
  EXPECT_EQ(config.ReadInteger("RK_VTS_MFWD", -1), 700);
  EXPECT_EQ(config.ReadInteger("RK_VTS_MFWST", -1), 0);
}

TEST(VcamFmMain, AMaximisedWindowKeepsItsNormalSizeAndTheStripStaysWithinItsTiles) {
  DesktopRig rig;
  TVRavUvefig& config = rig.Config();
  config.WriteInteger("RK_VTS_THC", 2);
  config.WriteInteger("RK_VTS_TWNW", 900);  // more than 2 x 160
  config.WriteInteger("RK_VTS_MFWD", 700);
  // 2 stands for maximised in the saved state; a normal window saves 0, as the test before this
  // one shows.
  config.WriteInteger("RK_VTS_MFWST", 2);
  config.WriteBool("RK_VTS_FSC", true);
  rig.window->LoadState();
  EXPECT_TRUE(rig.window->windowState() & Qt::WindowMaximized);
  EXPECT_TRUE(rig.window->FullViewOn());
  rig.window->show();
  MessageLoop::Current().PumpMessages();
  rig.window->SaveState();
  // Two tiles of 160 limit the strip to 320, whatever was stored. The layout may make it narrower,
  // so only the upper bound is checked.
  EXPECT_LE(config.ReadInteger("RK_VTS_TWNW", 0), 320);
  EXPECT_EQ(config.ReadInteger("RK_VTS_MFWD", 0), 700);  // not written while maximised
  EXPECT_EQ(config.ReadInteger("RK_VTS_MFWST", 0), 2);
  EXPECT_TRUE(config.ReadBool("RK_VTS_FSC", false));
  EXPECT_EQ(config.IniFile().ReadSectionValues(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CW)).size(), 0u);
}

TEST(VcamFmMain, SourcesThatRanAtTheLastEndStartFiveSecondsAfterTheStartTwoSecondsApart) {
  DesktopRig rig;
  for (int i = 0; i < 3; ++i) rig.AddSource(1);
  const std::string section = TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_VDMR);
  // The key is the number of the source in eight digits; "1" means it was running at the last end.
  // Sources 0 and 2 qualify, 1 was stopped, and 7 does not exist and must be skipped.
  rig.Config().IniFile().WriteString(section, "00000000", "1");
  rig.Config().IniFile().WriteString(section, "00000007", "1");  // no such source
  rig.Config().IniFile().WriteString(section, "00000001", "0");
  rig.Config().IniFile().WriteString(section, "00000002", "1");
  std::vector<std::string> lines;
  // Set before LoadState, which announces the planned starts through this callback.
  rig.core->SetStatusCallback(
      [&](const std::string& text, TCameraLogAdvancedInfo, TDateTime) { lines.push_back(text); });
  rig.window->LoadState();
  Tdm_threadtimer* timers = rig.core->TimerModule1();
  // One timer for each source to be started, numbered from 4096. No third timer may exist for the
  // stopped source or the unknown one.
  EXPECT_GE(timers->IndexOfTimer(4096), 0);
  EXPECT_GE(timers->IndexOfTimer(4097), 0);
  EXPECT_EQ(timers->IndexOfTimer(4098), -1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "VDS " + rig.sources[0]->GetName() + " bude spuštěn za 5 sec."),
            lines.end());
  // The delay counts the sources being started and not their numbers: source 2 is the second to
  // start and gets 5 + 2 = 7 seconds, not 9.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "VDS " + rig.sources[2]->GetName() + " bude spuštěn za 7 sec."),
            lines.end());
  // One millisecond past the first delay. The next advance brings the clock to 7001, just past the
  // second.
  rig.clock.Advance(5001);
  EXPECT_TRUE(DesktopRig::Pump([&] { return rig.sources[0]->IsActive(); }));
  EXPECT_FALSE(rig.sources[2]->IsActive());
  rig.clock.Advance(2000);
  EXPECT_TRUE(DesktopRig::Pump([&] { return rig.sources[2]->IsActive(); }));
  // Checked last, after both delays have run out, so a late start of the stopped source would
  // show.
  EXPECT_FALSE(rig.sources[1]->IsActive());
}

TEST(VcamFmMain, TheLoginGateComparesTheStoredValuesAndNeverShowsThem) {
  // These locals are declared before the rig, so the login callback can use them for as long as
  // the window exists. The answer is read at each call, and the test can change it later.
  std::vector<std::tuple<std::string, std::string, std::string>> asked;
  bool answer = false;
  TVcamMainEnv env;
  env.login = [&](const std::string& caption, const std::string& user, const std::string& password) {
    asked.emplace_back(caption, user, password);
    return answer;
  };
  DesktopRig rig(env);
  rig.Config().WriteScrambled("RK_VTS_URA", "operator");
  rig.Config().WriteScrambled("RK_VTS_URP", "s3cret");
  // Hidden: the tray's end asks, and a wrong login ends nothing.
  rig.window->Shutdown();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_tuple(std::string("Login"), std::string("operator"), std::string("s3cret")));
  EXPECT_EQ(rig.window->ExitState(), esRunning);
  // A second start while hidden asks too; shown, the window asks nothing.
  rig.window->OnInstanceShowRequest();
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(rig.window->isVisible());
  answer = true;
  rig.window->OnInstanceShowRequest();
  EXPECT_TRUE(rig.window->isVisible());
  // Now that the window is visible the check passes without asking; the count stays at 3.
  EXPECT_TRUE(rig.window->CheckLogin());
  EXPECT_EQ(asked.size(), 3u);
  // The stored password goes to the login callback but may not appear in the status line.
  EXPECT_EQ(rig.window->StatusText().toStdString().find("s3cret"), std::string::npos);
}

// A source that connects on its own after its start, as a camera server's does.
class TConnectingSource : public testing::TTestVideoSource {
 public:
  using TTestVideoSource::TTestVideoSource;
  bool IsConnected() override { return connected; }
  // Atomic because the test sets it while other threads may ask the source for its state.
  std::atomic<bool> connected{false};
};

TEST(VcamFmMain, ASourceThatConnectsLaterTurnsItsNodeGreen) {
  DesktopRig rig;
  // Built by hand because the test needs this class. It is also put into the rig's list, as the
  // other sources are.
  auto source = std::make_shared<TConnectingSource>(rig.core->SourceManager(), rig.clock, 1);
  rig.sources.push_back(source);
  rig.core->SourceManager()->AddSource(source);
  ASSERT_TRUE(DesktopRig::Pump([&] { return rig.window->Tiles().size() == 1; }));
  auto* tree = rig.window->findChild<QTreeWidget*>("tv_sources");
  QTreeWidgetItem* node = tree->topLevelItem(0);
  // Icon 4 stands for the source before it is connected, and 10 is expected afterwards.
  EXPECT_EQ(node->data(0, kNodeIconRole).toInt(), 4);
  // Connected later, with no word from the source itself: its camera's change tells.
  source->connected = true;
  // The camera change says nothing about the connection itself; handling it must make the window
  // ask the source again.
  rig.window->OnCameraChanged(source.get(), kChangeChanged, static_cast<uint32_t>(source->Camera(0)->GetUix()));
  EXPECT_TRUE(DesktopRig::Pump([&] { return node->data(0, kNodeIconRole).toInt() == 10; }));
}

TEST(VcamFmMain, AnInvalidZoneIsRefusedInTheWindowsLanguage) {
  DesktopRig rig;
  // A try block instead of EXPECT_THROW, because the text of the message is what matters here.
  try {
    rig.window->Zones().Activate(3);
    // Reached only if Activate returns, so accepting the zone fails the test as well.
    ADD_FAILURE() << "zone bit 3 accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Neplatné číslo zóny");
  }
}

TEST(VcamFmMain, TheStatusLineShowsOneTimeStamp) {
  const TDateTime time = EncodeDateTime(2026, 12, 18, 2, 38, 37, 718);
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"18.12.26 02:38:37:718 - Demo - Záznam obrazu spuštěn",
       "18.12.2026  02:38:37:718 - Demo - Záznam obrazu spuštěn"},
      {"Záznam obrazu spuštěn", "18.12.2026  02:38:37:718 - Záznam obrazu spuštěn"},
      {"VDS Demo - 18.12.26 02:38:37:718 - x", "18.12.2026  02:38:37:718 - VDS Demo - 18.12.26 02:38:37:718 - x"},
  };
  // A short stamp at the start of the text is replaced by the long one with a four-digit year. A
  // text without a stamp gets one in front. A stamp further inside belongs to the text and stays,
  // so the third case shows both.
  for (const Case& c : cases) EXPECT_EQ(StatusLineText(c.text, time), c.shown);
}

TEST(VcamFmMain, AWindowNeverShownSavesThePanelWidthsItWasGiven) {
  DesktopRig rig;
  TVRavUvefig& config = rig.Config();
  config.WriteInteger("RK_VTS_TWNW", 300);
  config.WriteInteger("RK_VTS_TRW", 190);
  // The window has had no layout on screen yet, so its panels have no real widths. SaveState must
  // write back the loaded 300 and 190 and not whatever the panels report.
  rig.window->LoadState();
  rig.window->SaveState();
  EXPECT_EQ(config.ReadInteger("RK_VTS_TWNW", 0), 300);
  EXPECT_EQ(config.ReadInteger("RK_VTS_TRW", 0), 190);
}

TEST(VcamFmMain, TheStripLeavesThePreviewAtLeastATileWide) {
  struct Case {
    int perRow, room, wanted, strip;
  } cases[] = {
      {2, 1000, 320, 320},  // room enough: as wanted
      {2, 1000, 900, 320},  // never wider than its tiles at full size
      {2, 460, 320, 293},   // a small screen: preview - 20 >= strip / 2
      {3, 460, 480, 330},   // preview 130 - 20 >= 330 / 3
      {1, 100, 160, 40},   {2, 10, 320, 0},
  };
  for (const Case& c : cases) {
    // The strip is the smallest of the wanted width, 160 for each tile in a row, and what leaves
    // the preview a tile's width plus 20. For two tiles and room 460, 460 - s - 20 >= s / 2 gives
    // s <= 293.3, so 293. For one tile and room 100, 80 >= 2s gives 40.
    const int strip = StripWidthFor(c.perRow, c.room, c.wanted);
    EXPECT_EQ(strip, c.strip) << c.perRow << " " << c.room << " " << c.wanted;
    // A strip of 0 means there was no room at all. With room 10 the preview would come out at 10 -
    // 0 - 20 = -10, and the rule cannot hold.
    if (strip > 0) {
      EXPECT_GE(c.room - strip - 20, strip / c.perRow);
    }
  }
}

TEST(VcamFmMain, ASavedSizeLargerThanTheScreenIsFittedToIt) {
  TVcamMainEnv env;
  env.screenSize = QSize(640, 512);  // 1280 x 1024 at twice the scale
  DesktopRig rig(env);
  TVRavUvefig& config = rig.Config();
  config.WriteInteger("RK_VTS_MFWD", 826);
  config.WriteInteger("RK_VTS_MFHG", 500);
  rig.window->LoadState();
  // The width 826 is cut to the screen's 640, while 500 fits below 512 and stays. Each side is
  // fitted on its own, without keeping the proportions.
  EXPECT_EQ(rig.window->size(), QSize(640, 500));
  EXPECT_EQ(rig.window->pos(), QPoint(0, 0));
}

TEST(VcamFmMain, WithoutATrayTheWindowIsShownInsteadOfHidingIntoNothing) {
  DesktopRig rig;
  // Makes sure the platform really has no tray, since the rest of the test means nothing with one.
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  rig.window->AddTrayIcon();
  EXPECT_FALSE(rig.window->TrayAdded());
  // Nothing in this test calls show, so the window can only have been shown by AddTrayIcon finding
  // no tray.
  EXPECT_TRUE(rig.window->isVisible());
  QMenu* tray = rig.window->TrayMenu();
  ASSERT_EQ(tray->actions().size(), 5);
  EXPECT_EQ(tray->actions()[0]->text(), "Vistrel");
  EXPECT_EQ(tray->actions()[4]->objectName(), "ac_shutdown");
}

TEST(VcamFmMain, AnAlarmLinePlaysTheSoundFromThePrivateDataFolder) {
  std::vector<std::string> played;
  // Starts as true, so the final check fails unless the nested call really ran and was refused.
  bool nestedAccepted = true;
  TVcamMainEnv env;
  // The player has to be in the environment before the rig is built, yet it needs the rig. It goes
  // through this pointer, which is filled in before the first alarm line.
  DesktopRig* rigPtr = nullptr;
  env.alarmPlayer = [&](const std::string& path) {
    played.push_back(path);
    // A second request while the first is being handled is dropped.
    nestedAccepted = rigPtr->window->AlarmSound().Play();
  };
  DesktopRig rig(env);
  rigPtr = &rig;
  // An alarm line with the sound switched off. Pumping afterwards gives a wrongly queued sound the
  // chance to show up.
  rig.window->OnStatusLine("no sound while switched off", claiAlarm, 45000.5);
  MessageLoop::Current().PumpMessages();
  EXPECT_TRUE(played.empty());
  rig.Config().SetAlarmSoundEnabled(true);
  rig.window->OnStatusLine("a debug line", claiDebug, 45000.5);
  rig.window->OnStatusLine("motion", claiMotion, 45000.5);
  // Of these three lines only this one is an alarm, so exactly one sound may be played.
  rig.window->OnStatusLine("alarm", claiAlarmFrameSequence, 45000.5);
  ASSERT_TRUE(DesktopRig::Pump([&] { return !played.empty(); }));
  EXPECT_EQ(played.size(), 1u);
  EXPECT_FALSE(nestedAccepted);
  const std::string expected = rig.Config().GetDataDir() + "/" + kAlarmSoundFile;
  EXPECT_EQ(played[0], expected);
  struct stat st {};
  ASSERT_EQ(stat(expected.c_str(), &st), 0);
  // The mask keeps the permission bits; only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(expected, std::ios::binary);
  // A WAV file starts with "RIFF", four bytes of length and then "WAVE", so twelve bytes are
  // enough to recognise it.
  std::string head(12, '\0');
  in.read(head.data(), 12);
  EXPECT_EQ(head.substr(0, 4), "RIFF");
  EXPECT_EQ(head.substr(8, 4), "WAVE");
  // The status line shows the last line that was no debug line, with its time.
  EXPECT_TRUE(rig.window->StatusText().endsWith(" - alarm"));
  // 45000.5 is noon on day 45000 of the TDateTime count, which is 15 March 2023.
  EXPECT_TRUE(rig.window->StatusText().startsWith("15.03.2023  12:00:00:000"));
}

TEST(VistrelMain, TheGuardianTakesOverOnlyAPlainStartWhenItIsBesideTheProgramAndNotRunning) {
  // The arguments are the command line, whether the guardian is already running, and whether it
  // lies beside the program. Each line after this one changes a single condition, and each change
  // alone must prevent the handover.
  EXPECT_TRUE(ShouldHandOverToGuardian({}, false, true));
  EXPECT_FALSE(ShouldHandOverToGuardian({"/wg", "/123"}, false, true));
  EXPECT_FALSE(ShouldHandOverToGuardian({}, true, true));
  EXPECT_FALSE(ShouldHandOverToGuardian({}, false, false));
}

TEST(VistrelMain, StartingInTheTrayHidesTheWindowOnlyWhereATrayIconStandsForIt) {
  struct Case {
    bool startInTray, trayAdded, fromGuardian;
    TStartShow expected;
  };
  const Case cases[] = {
      {false, false, false, TStartShow::Shown},    {false, true, false, TStartShow::Shown},
      {true, true, false, TStartShow::Hidden},     {true, false, true, TStartShow::Hidden},
      {true, false, false, TStartShow::Minimised},  // no tray: never hidden into nothing
  };
  for (const Case& c : cases) {
    // Hiding needs both the wish to start in the tray and something that leads back to the window:
    // its own tray icon or the guardian that started it. With the wish alone the window is
    // minimised; without the wish it is shown even if there is an icon.
    EXPECT_EQ(StartShowMode(c.startInTray, c.trayAdded, c.fromGuardian), c.expected)
        << c.startInTray << c.trayAdded << c.fromGuardian;
  }
}

}  // namespace
}  // namespace vistrel
