/*
 * Pins down the text table of the language resource from the outside: which ids carry a key, what
 * each key reads in Czech and English, and when a lookup finds anything at all. A text can be
 * reached by id through GetVtsLangText, which needs a living Tdm_vts_langresource, or by key
 * through that module's driver. The language is switched on the shared LangManager() or on the
 * driver itself. The last test runs lookups on other threads while modules are created and
 * destroyed.
 */
#include "core/base/VtsLangResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vistrel {
namespace {

class VtsLangResourceTest : public ::testing::Test {
 protected:
  // The language sits in the shared manager and outlasts a test. The two-language test ends in
  // English, so without a reset on both sides the Czech expectations of the other tests would
  // depend on the order they run in.
  void SetUp() override { LangManager().SetLanguage(qvlCzech); }
  void TearDown() override { LangManager().SetLanguage(qvlCzech); }
};

TEST_F(VtsLangResourceTest, LookupBeforeAndAfterTheModuleGivesEmptyText) {
  // This holds only while no module is alive, so each test keeps its module in a local variable
  // and no fixture member may hold one.
  EXPECT_EQ(GetVtsLangText(1), "");
  {
    // The inner block ends the module's life before the last lookup, which shows that the
    // destructor takes the texts away again.
    Tdm_vts_langresource module;
    EXPECT_EQ(GetVtsLangText(1), "Důležité upozornění");
  }
  EXPECT_EQ(GetVtsLangText(1), "");
}

TEST_F(VtsLangResourceTest, ModuleDriverIsNamedAndLoaded) {
  Tdm_vts_langresource module;
  TQvPasFileLangDriver& driver = module.lg_dm_vts_langresource();
  EXPECT_EQ(driver.Name(), "lg_dm_vts_langresource");
  EXPECT_EQ(driver.GetFullName(), "vts_dm_langresource.dm_vts_langresource.lg_dm_vts_langresource");
  EXPECT_FALSE(driver.DirectInit());
  EXPECT_TRUE(driver.ButtonCaptMode());
  EXPECT_TRUE(driver.StringsLoaded());
  // The count covers the id range, gaps included: 38 texts plus the three ids without one (20, 22
  // and 24) give 41.
  EXPECT_EQ(driver.KeyCount(), 41);
  // Three gaps inside the range, then the ids just below and just above it, and a negative one.
  // Each must give an empty text by both routes, not an exception or a neighbour's text.
  for (int32_t id : {0, 20, 22, 24, 42, -5}) {
    EXPECT_EQ(GetVtsLangText(id), "") << id;
    EXPECT_EQ(driver.GetStringByIndex(id), "") << id;
  }
}

// Every text of the table, typed by hand: the system's own texts, typos and Czech
// in the English table included.
TEST_F(VtsLangResourceTest, TextsInBothLanguages) {
  // Each row is id, key, Czech text, English text. The comparison is exact, so a changed letter,
  // accent or space in the resource has to be changed here too. Ids 20, 22 and 24 are left out
  // because they have no key.
  const std::vector<std::tuple<int32_t, std::string, std::string, std::string>> cases = {
      {1, "vrm_classes.lgs_claiWarning", "Důležité upozornění", "Důležité upozornění"},
      {2, "vrm_classes.lgs_claiException", "Chyba", "Chyba"},
      {3, "vrm_classes.lgs_claiMotion", "Detektor pohybu", "Detektor pohybu"},
      {4, "vrm_classes.lgs_claiStopException", "Chyba", "Chyba"},
      {5, "vrm_classes.lgs_claiPowerMessage", "Napájení systému", "Napájení systému"},
      {6, "vrm_classes.lgs_claiCameraInfo", "Informace kamery", "Informace kamery"},
      {7, "vrm_classes.lgs_claiAlarm", "Alarm", "Alarm"},
      {8, "vrm_classes.lgs_streamerror", "chyba čtení/zápisu ze/do streamu", "stream read/write error"},
      {9, "vrm_classes.lgs_jpegloadingerror", "Chyba při načítání JPEG obrázku", "JPEG loading error"},
      {10, "vts_bgdserver_started", "spuštěn", "started"},
      {11, "vts_bgdserver_done", "ukončen", "done"},
      {12, "vts_bgdserver_bgdrequestsoverload", "Počet úloh zpracovávaných na pozadí byl překročen!",
       "Background requests overload!"},
      {13, "vts_bgdserver_bgdrequestserror", "Chyba při obsluze požadavku zpracovávaného na pozadí",
       "Background request error"},
      {14, "vts_bgdserver_threadterminated", "Běh vlákna byl přerušen", "Terminated thread"},
      {15, "lgs_alarm_computerpowerdisconnected", "Počítač byl odpojen od napájení ze sítě",
       "Počítač byl odpojen od napájení ze sítě"},
      {16, "lgs_alarm_computerpowerconnected", "Počítač připojen k napájení ze sítě",
       "Počítač připojen k napájení ze sítě"},
      {17, "lgs_alarm_lowbattery", "Baterie počítače je téměř vybitá", "Baterie počítače je téměř vybitá"},
      {18, "lgs_alarm_criticalbatterystate", "Kritický stav baterie", "Kritický stav baterie"},
      {19, "lgs_alarm_motiondetected", "Detekce pohybu", "Motion detected"},
      {21, "rly_client_notlogged", "RLY klient není přihlášen na serverový účet",
       "RLY client is not logged in server account"},
      {23, "vcam_du_videosource_lgs_streamreaderror", "chyba čtení ze streamu", "stream read error"},
      {25, "vcam_du_videosource_lgs_readcamerasetuperror", "Chyba při čtení interního nastavení kamer",
       "Chyba při čtení interního nastavení kamer"},
      {26, "vcam_du_videosource_lgs_allcameras", "Všechny kamery", "Všechny kamery"},
      {27, "vcam_du_videosource_lgs_unknownvideosource", "Neznámý zdroj obrazu kamery", "Unknown videosource"},
      {28, "vcam_du_videosource_lgs_connected", "spojeno", "connected"},
      {29, "vcam_du_videosource_lgs_disconnected", "odpojeno", "disconnected"},
      {30, "vcam_du_videosource_lgs_imagescannignrestartedat", "Snímání obrazu kamery bude obnoveno za",
       "Snímání obrazu kamery bude obnoveno za"},
      {31, "vcam_du_videosource_lgs_imagescanningstoppedbyuser", "Snímání obrazu kamery bylo zastaveno uživatelem",
       "Snímání obrazu kamery bylo zastaveno uživatelem"},
      {32, "vcam_du_videosource_lgs_imagescanningstopped", "Snímání obrazu kamery bylo zastaveno",
       "Snímání obrazu kamery bylo zastaveno"},
      {33, "vcam_du_videosource_lgs_vdsthreadterminated", "Vlákno VDS bylo přerušeno", "VDS thread terminated"},
      {34, "vcam_du_videosource_lgs_invalidcameraindex", "Neplatný index kamery", "Neplatný index kamery"},
      {35, "vcam_du_videosource_lgs_cameranotrespondingterminated",
       "Kamera neodpovídá, snímání bude přerušeno (guardian)", "Camara not responding - terminated (guardian)!"},
      {36, "vcam_du_videosource_lgs_tryingreconnectcamera", "Pokus o opětovné připojení kamery",
       "Pokus o opětovné připojení kamery"},
      {37, "vcam_du_videosource_lgs_started", "spuštěno", "spuštěno"},
      {38, "vcam_du_videosource_lgs_done", "zastaveno", "zastaveno"},
      {39, "vcam_du_videosource_lgs_imageresolution", "Rozlišení obrázku", "Rozlišení obrázku"},
      {40, "vcam_du_videosource_lgs_notsupported", "není podporováno", "není podporováno"},
      {41, "vcam_du_videosource_lgs_forcerecording",
       "Záznam kamery bude automaticky spuštěn (v konfiguraci je nastaveno \"Při snímání obrazu vždy spustit "
       "záznam\")",
       "Záznam kamery bude automaticky spuštěn (v konfiguraci je nastaveno \"Při snímání obrazu vždy spustit "
       "záznam\")"},
  };
  // Adds one for each id that has a key. The loops below visit only the listed rows, so a text
  // added to the resource at a free id such as 20 would go unnoticed without this count: it would
  // give 39 against 38 rows.
  int withKey = 0;  // nothing beyond the table
  for (int32_t id = 1; id <= 41; ++id) withKey += !vts_dm_langresource_lgd().KeyByIndex(id).empty();
  EXPECT_EQ(withKey, static_cast<int>(cases.size()));
  Tdm_vts_langresource module;
  // The reference points into the module, so it may be used only as long as the module lives.
  TQvPasFileLangDriver& driver = module.lg_dm_vts_langresource();
  for (const auto& [id, key, czech, english] : cases) {
    EXPECT_EQ(vts_dm_langresource_lgd().KeyByIndex(id), key) << id;
    EXPECT_EQ(GetVtsLangText(id), czech) << id;
    EXPECT_EQ(driver.GetString(key), czech) << id;
  }
  // The module stays alive across the switch: the driver already loaded must follow the manager's
  // language, by id as well as by key.
  LangManager().SetLanguage(qvlEnglish);
  for (const auto& [id, key, czech, english] : cases) {
    EXPECT_EQ(GetVtsLangText(id), english) << id;
    EXPECT_EQ(driver.GetString(key), english) << id;
  }
}

// Three threads look up one text without pause while this thread builds and destroys the module
// 200 times. The test asks that a lookup gives either no text or a whole one, whatever moment it
// hits.
TEST_F(VtsLangResourceTest, WorkersLookUpWhileTheModuleComesAndGoes) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (!stop) {
        // The result is held in a string of the worker's own, so the checks below work on one
        // value even if the module goes away in between.
        const std::string text = GetVtsLangText(10);
        // Three results are right: empty between two modules, Czech, or English after an odd
        // round's switch. Anything else, such as a half-read text, is counted.
        if (!text.empty() && text != "spuštěn" && text != "started") ++bad;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    Tdm_vts_langresource module;
    // Odd rounds also change the language on the driver, so the lookups meet a switch as well as a
    // load and an unload.
    if (round % 2) module.lg_dm_vts_langresource().SetLanguage(qvlEnglish);
  }
  // The flag must be set before the joins, or the workers would loop for ever. The joins must come
  // before the end of the test, since the workers use its local variables by reference.
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vistrel
