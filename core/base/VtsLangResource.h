#pragma once
// The shared language resource: the run-time texts of the foundation classes (log
// kinds, the background dispatcher, power alarms, video sources), asked for by
// number through GetVtsLangText from any thread.
#include <cstdint>
#include <string>

#include "core/base/QvLang.h"
#include "core/base/QvLangTable.h"

namespace vistrel {

// The numbered texts of the shared resource.
enum TVtsLangTextId : int32_t {
  VTSLANG_CLAI_WARNING = 1,
  VTSLANG_CLAI_EXCEPTION = 2,
  VTSLANG_CLAI_MOTION = 3,
  VTSLANG_CLAI_STOPEXCEPTION = 4,
  VTSLANG_CLAI_POWERMESSAGE = 5,
  VTSLANG_CLAI_CAMERAINFO = 6,
  VTSLANG_CLAI_ALARM = 7,
  VTSLANG_STREAMERROR = 8,
  VTSLANG_JPEGLOADINGERROR = 9,
  VTSLANG_BGDSERVER_STARTED = 10,
  VTSLANG_BGDSERVER_DONE = 11,
  VTSLANG_BGDSERVER_OVERLOAD = 12,
  VTSLANG_BGDSERVER_REQUESTERROR = 13,
  VTSLANG_BGDSERVER_THREADTERMINATED = 14,
  VTSLANG_ALARM_POWERDISCONNECTED = 15,
  VTSLANG_ALARM_POWERCONNECTED = 16,
  VTSLANG_ALARM_LOWBATTERY = 17,
  VTSLANG_ALARM_CRITICALBATTERY = 18,
  VTSLANG_ALARM_MOTIONDETECTED = 19,
  VTSLANG_RLY_NOTLOGGED = 21,
  VTSLANG_VS_STREAMREADERROR = 23,
  VTSLANG_VS_READCAMERASETUPERROR = 25,
  VTSLANG_VS_ALLCAMERAS = 26,
  VTSLANG_VS_UNKNOWNVIDEOSOURCE = 27,
  VTSLANG_VS_CONNECTED = 28,
  VTSLANG_VS_DISCONNECTED = 29,
  VTSLANG_VS_IMAGESCANNINGRESTARTEDAT = 30,
  VTSLANG_VS_IMAGESCANNINGSTOPPEDBYUSER = 31,
  VTSLANG_VS_IMAGESCANNINGSTOPPED = 32,
  VTSLANG_VS_VDSTHREADTERMINATED = 33,
  VTSLANG_VS_INVALIDCAMERAINDEX = 34,
  VTSLANG_VS_CAMERANOTRESPONDINGTERMINATED = 35,
  VTSLANG_VS_TRYINGRECONNECTCAMERA = 36,
  VTSLANG_VS_STARTED = 37,
  VTSLANG_VS_DONE = 38,
  VTSLANG_VS_IMAGERESOLUTION = 39,
  VTSLANG_VS_NOTSUPPORTED = 40,
  VTSLANG_VS_FORCERECORDING = 41,
};

// The generated text table of the shared resource (ids 1 to 41; 20, 22 and 24 empty).
const TQvLangTable& vts_dm_langresource_lgd();

// Sets the driver's callbacks to the shared table and initialises its strings.
void InstallVtsLangResource(TQvPasFileLangDriver& driver);

// The data module of the shared texts. The server core creates one; while it
// exists GetVtsLangText reads from it.
class Tdm_vts_langresource {
 public:
  Tdm_vts_langresource();
  ~Tdm_vts_langresource();
  Tdm_vts_langresource(const Tdm_vts_langresource&) = delete;
  Tdm_vts_langresource& operator=(const Tdm_vts_langresource&) = delete;

  TQvPasFileLangDriver& lg_dm_vts_langresource() { return driver_; }

 private:
  TQvPasFileLangDriver driver_;
};

// The text of the shared resource in its current language; "" for an unknown id
// and before the resource module exists (or after it is gone).
std::string GetVtsLangText(int32_t index);

}  // namespace vistrel
