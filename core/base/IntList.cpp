/*
 * Holds the numbers in one vector; Add, Delete and Clear end in Changed, which calls OnChange
 * unless Assign is running. The sorted mode decides how Add places a value and how IndexOf
 * searches. Both use binary searches then, so items_ must be in ascending order whenever sorted_
 * is set.
 */
#include "core/base/IntList.h"

#include <algorithm>
#include <string>

#include "core/platform/Errors.h"

namespace vistrel {

namespace {
[[noreturn]] void IndexError(int index) { throw Exception("List index out of bounds (" + std::to_string(index) + ")"); }
}  // namespace

void TIntList::Changed() {
  if (OnChange && !updating_) {
    // A copy, so that a handler that replaces OnChange does not destroy the running one.
    const TChangeEvent handler = OnChange;
    handler(*this);
  }
}

int TIntList::Add(int32_t value) {
  int index;
  if (sorted_) {
    // Inserting 3 into 1, 3, 3, 5 gives index 3, behind its equals.
    const auto it = std::upper_bound(items_.begin(), items_.end(), value);
    index = static_cast<int>(it - items_.begin());
    items_.insert(it, value);
  } else {
    index = static_cast<int>(items_.size());
    items_.push_back(value);
  }
  Changed();
  return index;
}

void TIntList::Delete(int index) {
  if (index < 0 || index >= GetCount()) IndexError(index);
  items_.erase(items_.begin() + index);
  Changed();
}

int32_t TIntList::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) IndexError(index);
  return items_[static_cast<size_t>(index)];
}

int TIntList::IndexOf(int32_t value) const {
  if (sorted_) {
    const auto it = std::lower_bound(items_.begin(), items_.end(), value);
    return it != items_.end() && *it == value ? static_cast<int>(it - items_.begin()) : -1;
  }
  const auto it = std::find(items_.begin(), items_.end(), value);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void TIntList::Assign(const TIntList& other) {
  // Copied first: assigning a list to itself keeps its items.
  const std::vector<int32_t> source = other.items_;
  updating_ = true;
  try {
    Clear();
    // Add follows this list's own mode, so 3, 1, 2 arrives as 1, 2, 3 when it is sorted.
    for (int32_t v : source) Add(v);
  } catch (...) {
    updating_ = false;
    throw;
  }
  // Cleared before Changed, which would otherwise stay silent.
  updating_ = false;
  Changed();
}

void TIntList::Clear() {
  items_.clear();
  Changed();
}

void TIntList::SetSorted(bool sorted) {
  if (sorted && !sorted_) std::stable_sort(items_.begin(), items_.end());
  sorted_ = sorted;
}

}  // namespace vistrel
