/*
 * Serves the numbered texts of one table by index and hooks that table up to a language driver.
 * The constructor spreads the entries over a vector addressed by id minus the minimum, so a later
 * lookup is a range test and one array access in Find. The key and text lookups turn a null from
 * Find into an empty string. The driver's callbacks hold a pointer to the table, and
 * InstallLangTable sets them before it calls InitStrings.
 */
#include "core/base/QvLangTable.h"

#include "core/platform/Errors.h"

namespace vistrel {

TQvLangTable::TQvLangTable(std::string unitName, int32_t min, int32_t max,
                           std::initializer_list<TQvLangTableEntry> entries)
    : unitName_(std::move(unitName)), min_(min), max_(max) {
  // A maximum below the minimum leaves the vector empty, and then the range test below refuses
  // every entry. With 5 to 7 there are three slots, and id 6 lands in slot 1.
  if (max_ >= min_) byId_.assign(static_cast<size_t>(max_ - min_) + 1, TQvLangTableEntry{0, nullptr, nullptr, nullptr});
  for (const TQvLangTableEntry& e : entries) {
    // The range tests must come first because they guard the index; a key already in the slot
    // means the id was given before.
    if (e.id < min_ || e.id > max_ || byId_[static_cast<size_t>(e.id - min_)].key != nullptr || e.key == nullptr ||
        e.czech == nullptr || e.english == nullptr) {
      throw Exception("Invalid language table " + unitName_ + ": id " + std::to_string(e.id));
    }
    byId_[static_cast<size_t>(e.id - min_)] = e;
  }
}

const TQvLangTableEntry* TQvLangTable::Find(int32_t id) const {
  if (id < min_ || id > max_) return nullptr;
  const TQvLangTableEntry& e = byId_[static_cast<size_t>(id - min_)];
  return e.key ? &e : nullptr;
}

std::string TQvLangTable::KeyByIndex(int32_t id) const {
  const TQvLangTableEntry* e = Find(id);
  return e ? e->key : "";
}

std::string TQvLangTable::TextByIndex(TQvLangType language, int32_t id) const {
  const TQvLangTableEntry* e = Find(id);
  if (!e) return "";
  switch (language) {
    case qvlCzech:
      return e->czech;
    case qvlEnglish:
      return e->english;
  }
  return "";
}

std::string TQvLangTable::ConstValue(const std::string& name) const {
  if (name == "QV_LANG_CONST_MIN") return std::to_string(min_);
  if (name == "QV_LANG_CONST_MAX") return std::to_string(max_);
  return "";
}

void SetLangTableCallbacks(TQvPasFileLangDriver& driver, const TQvLangTable& table) {
  const TQvLangTable* t = &table;
  driver.SetCallbacks([t](int32_t id) { return t->KeyByIndex(id); },
                      [t](TQvLangType language, int32_t id) { return t->TextByIndex(language, id); },
                      [t](const std::string& name) { return t->ConstValue(name); });
}

void InstallLangTable(TQvPasFileLangDriver& driver, const TQvLangTable& table) {
  SetLangTableCallbacks(driver, table);
  driver.InitStrings();
}

}  // namespace vistrel
