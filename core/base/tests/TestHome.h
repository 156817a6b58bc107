#pragma once
// Settings a test's home folder needs so that the test behaves alike on every machine.
#include <string>

#include "core/base/IniFile.h"
#include "core/base/VRavUvefig.h"

namespace vistrel::testing {

// The server records nothing while the record folder's disk has less than RK_VTS_MHS
// per cent free (5 by default). A test machine's disk is often fuller than that (5 % of
// a 250 GB disk is 12 GB), and a test that expects records would then fail on the
// machine instead of on the code: the homes of such tests set the limit to 0.
inline void RecordOnAnyFreeSpace(const std::string& iniFile) {
  TIniFile(iniFile).WriteInteger(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CMN), "RK_VTS_MHS", 0);
}

}  // namespace vistrel::testing
