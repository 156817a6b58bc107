#pragma once
// A generated text table of one window or module, held as C++ data (UTF-8): the
// numbered texts from a minimum to a maximum, each with its key, a Czech and an
// English text. A window adds its table as a function returning a static
// TQvLangTable and installs it into its driver with InstallLangTable; nothing else
// is needed per window.
//
//   const TQvLangTable& vcam_fm_main_lgd() {
//     static const TQvLangTable table("vcam_fm_main_lgd", 1, 2, {
//         {1, "fm_vcam_main.fm_vcam_main", "Hlavní okno", "Main window"},
//         {2, "fm_vcam_main.lgs_ready", "Připraven", "Ready"},
//     });
//     return table;
//   }
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/base/QvLang.h"

namespace vistrel {

struct TQvLangTableEntry {
  int32_t id;
  const char* key;
  const char* czech;
  const char* english;
};

class TQvLangTable {
 public:
  // Ids outside min..max or given twice are a fault of the table and raise
  // "Invalid language table <unit>: id <id>". Ids in the range without an entry
  // have an empty key and empty texts.
  TQvLangTable(std::string unitName, int32_t min, int32_t max, std::initializer_list<TQvLangTableEntry> entries);

  const std::string& UnitName() const { return unitName_; }
  int32_t Min() const { return min_; }
  int32_t Max() const { return max_; }

  // The three answers a driver's callbacks give: "" for unknown ids and names.
  std::string KeyByIndex(int32_t id) const;
  std::string TextByIndex(TQvLangType language, int32_t id) const;
  // "QV_LANG_CONST_MIN" and "QV_LANG_CONST_MAX" as decimal text.
  std::string ConstValue(const std::string& name) const;

 private:
  const TQvLangTableEntry* Find(int32_t id) const;

  std::string unitName_;
  int32_t min_;
  int32_t max_;
  std::vector<TQvLangTableEntry> byId_;  // index id - min; empty entries have key nullptr
};

// Sets the driver's three callbacks to the table, which must outlive the driver (as
// a static table does). This is what an init procedure registered with the manager
// under the driver's full name does.
void SetLangTableCallbacks(TQvPasFileLangDriver& driver, const TQvLangTable& table);
// The install routine a window calls: the callbacks, then InitStrings.
void InstallLangTable(TQvPasFileLangDriver& driver, const TQvLangTable& table);

}  // namespace vistrel
