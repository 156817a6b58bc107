/*
 * Numbers names in order of first request from a locked table, so a number holds for this run of
 * the process alone.
 */
#include "core/platform/RegisteredMessage.h"

#include <cctype>
#include <map>
#include <mutex>

#include "core/platform/Errors.h"

namespace vistrel {

uint32_t RegisterWindowMessage(const std::string& name) {
  if (name.empty()) throw Exception("Invalid message name");
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static std::mutex mutex;
  static std::map<std::string, uint32_t> numbers;
  std::lock_guard<std::mutex> guard(mutex);
  auto it = numbers.find(key);
  if (it != numbers.end()) return it->second;
  // Entries are never removed, so the table's size is the next free offset: the third name gets
  // 0xC002.
  const uint32_t next = kFirstRegisteredMessage + static_cast<uint32_t>(numbers.size());
  if (next > 0xFFFF) throw Exception("Too many registered messages");
  numbers.emplace(key, next);
  return next;
}

}  // namespace vistrel
