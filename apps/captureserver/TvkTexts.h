#pragma once
// The text tables of the camera server's windows (Czech and English).
#include "core/base/QvLangTable.h"

namespace vistrel {

const TQvLangTable& tvksrv_fm_main_lgd();
const TQvLangTable& tvksrv_fm_options_lgd();
const TQvLangTable& tvksrv_fm_events_lgd();
const TQvLangTable& tvkcon_fm_login_lgd();
const TQvLangTable& tvk_fm_selectlanguage_lgd();

}  // namespace vistrel
