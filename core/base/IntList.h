#pragma once
// A list of 32-bit integers with an optional sorted mode and a change callback.
// Not thread-safe: its owner guards it.
#include <cstdint>
#include <functional>
#include <vector>

namespace vistrel {

class TIntList {
 public:
  using TChangeEvent = std::function<void(TIntList& list)>;

  TIntList() = default;
  virtual ~TIntList() = default;
  TIntList(const TIntList&) = delete;
  TIntList& operator=(const TIntList&) = delete;

  // Appends (in sorted mode: inserts after equal items, so the list stays ascending),
  // then notifies. Returns the index the value got.
  int Add(int32_t value);
  // Raises "List index out of bounds (<index>)" for a bad index; then notifies.
  void Delete(int index);
  int32_t GetItem(int index) const;
  int32_t operator[](int index) const { return GetItem(index); }
  int GetCount() const { return static_cast<int>(items_.size()); }
  // The first index of the value or -1; a binary search in sorted mode.
  int IndexOf(int32_t value) const;
  // Clears and adds every item of the other list, notifying once at the end.
  void Assign(const TIntList& other);
  // Empties the list, then notifies.
  virtual void Clear();

  bool Sorted() const { return sorted_; }
  // Turning the sorted mode on sorts the items present (without notifying).
  void SetSorted(bool sorted);

  const std::vector<int32_t>& Items() const { return items_; }

  // Called after every change while no Assign is running.
  TChangeEvent OnChange;

 private:
  void Changed();

  std::vector<int32_t> items_;
  bool sorted_ = false;
  bool updating_ = false;
};

}  // namespace vistrel
