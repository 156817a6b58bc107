#pragma once
// Classes registered by id, for stream forms that name the class of what
// follows by a number (image filters, text overlay items). Filled when the
// program starts; entries are never removed.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "core/platform/Errors.h"

namespace vistrel {

template <class Factory>
class TClassRegistry {
 public:
  TClassRegistry(std::string duplicateMessage, std::string notFoundMessage)
      : duplicateMessage_(std::move(duplicateMessage)), notFoundMessage_(std::move(notFoundMessage)) {}

  // A class or an id registered a second time raises the duplicate message.
  void Register(int32_t id, const std::type_info& itemClass, Factory factory) {
    std::lock_guard<std::mutex> guard(lock_);
    if (byId_.count(id) != 0 || byClass_.count(std::type_index(itemClass)) != 0) throw Exception(duplicateMessage_);
    byId_.emplace(id, std::move(factory));
    byClass_.emplace(std::type_index(itemClass), id);
  }

  // An id without a class raises the not-found message. The reference stays
  // valid: entries are never removed.
  const Factory& Find(int32_t id) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = byId_.find(id);
    if (it == byId_.end()) throw Exception(notFoundMessage_);
    return it->second;
  }

 private:
  const std::string duplicateMessage_;
  const std::string notFoundMessage_;
  mutable std::mutex lock_;
  std::map<int32_t, Factory> byId_;
  std::map<std::type_index, int32_t> byClass_;
};

}  // namespace vistrel
