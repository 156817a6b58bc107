/*
 * Supplies numbered Czech and English texts to whichever thread asks for them. Constructing a
 * Tdm_vts_langresource publishes it through g_resource and fills its driver from the static table;
 * GetVtsLangText then looks a number up in that driver, and the destructor withdraws the pointer.
 * Publishing, withdrawing and lookup share ResourceLock, so a module cannot go away in the middle
 * of a lookup. Without a module the lookup yields an empty text instead of failing.
 */
#include "core/base/VtsLangResource.h"

#include "core/platform/Sync.h"

namespace vistrel {

// Built once, on the first call, and shared by reference from then on. A row holds the id, the
// key, the Czech text and the English text: id 10 gives "spuštěn" in Czech and "started" in
// English. The ids are the values of TVtsLangTextId, so a row and its enumerator must change
// together; the 1 and 41 ahead of the rows are the lowest and highest id.
const TQvLangTable& vts_dm_langresource_lgd() {
  // Where an English text is Czech, that is the text the English table holds.
  // Ids 20, 22 and 24 are not used and stay empty.
  static const TQvLangTable table(
      "vts_dm_langresource_lgd", 1, 41,
      {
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
      });
  return table;
}

// The table is a function-local static, so it still exists after this call for the driver's
// callbacks to read.
void InstallVtsLangResource(TQvPasFileLangDriver& driver) { InstallLangTable(driver, vts_dm_langresource_lgd()); }

namespace {

// The process-wide reference to the module. Worker threads look texts up while the
// main thread may destroy the module, so both happen under this lock.
TCriticalSection& ResourceLock() {
  // Allocated once and never deleted, so the lock still works when a module is destroyed or a text
  // looked up during static destruction.
  static TCriticalSection* lock = new TCriticalSection();
  return *lock;
}
// Not owned. Null means there is no module to read; touch it only while holding ResourceLock.
Tdm_vts_langresource* g_resource = nullptr;

}  // namespace

Tdm_vts_langresource::Tdm_vts_langresource() : driver_("lg_dm_vts_langresource") {
  driver_.SetUnitOwner("vts_dm_langresource");
  driver_.SetFormOwner("dm_vts_langresource");
  driver_.SetButtonCaptMode(true);
  driver_.SetDirectInit(false);
  {
    TLockGuard guard(ResourceLock());
    // A second module takes over from the first, which stays alive but is no longer read.
    g_resource = this;
  }
  InstallVtsLangResource(driver_);
}

Tdm_vts_langresource::~Tdm_vts_langresource() {
  // Waits for a lookup in progress to finish. The lock is released when this body ends, before
  // driver_ is destroyed, but by then no new lookup can reach this module through g_resource.
  TLockGuard guard(ResourceLock());
  // Only the registered module clears the pointer: of two modules, destroying the older leaves the
  // newer in service, while destroying the newer leaves none, even if the older still exists.
  if (g_resource == this) g_resource = nullptr;
}

std::string GetVtsLangText(int32_t index) {
  TLockGuard guard(ResourceLock());
  if (!g_resource) return "";
  // The returned string is built before the guard lets go, so the caller can keep it after the
  // module is gone.
  return g_resource->lg_dm_vts_langresource().GetStringByIndex(index);
}

}  // namespace vistrel
