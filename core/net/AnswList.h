#pragma once
// The answer table of a packet connection: a sender that expects a reply reserves
// a slot, puts the slot's answer id into the frame header and either waits for the
// reply or is called back with it. The replying side only echoes the id.
//
// An answer id is the slot index in its low 16 bits and the slot's generation above
// them, so a reply that arrives after its waiter gave up can never reach a later
// request that reuses the slot.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/platform/Errors.h"
#include "core/platform/Stream.h"

namespace vistrel {

class tAnswList;
class tAnswItem;
struct tAnswCore;

class tAnswItem {
 public:
  using AnswerHandler = std::function<void(tAnswList& list, tAnswItem& item)>;
  // Freeing an item empties its slot.
  ~tAnswItem();
  tAnswItem(const tAnswItem&) = delete;
  tAnswItem& operator=(const tAnswItem&) = delete;

  // The answer stream (positioned at 0 when delivered), or null before an answer came.
  TMemoryStream* GetData();
  bool IsAnswered() const;
  int32_t Id() const { return id_; }
  int SlotIndex() const { return static_cast<int>(id_ & 0xFFFF); }

 private:
  friend class tAnswList;
  tAnswItem(std::shared_ptr<tAnswCore> core, int32_t id, AnswerHandler handler);

  std::shared_ptr<tAnswCore> core_;
  int32_t id_;
  AnswerHandler handler_;
  mutable std::mutex mutex_;
  std::condition_variable answeredCond_;
  bool answered_ = false;
  std::unique_ptr<TMemoryStream> answer_;
};

class tAnswList {
 public:
  using AnswerHandler = tAnswItem::AnswerHandler;
  static constexpr int kMaxSlots = 0x10000;

  tAnswList();
  // Frees every item still held by the table (items handed to waiters stay theirs).
  ~tAnswList();
  tAnswList(const tAnswList&) = delete;
  tAnswList& operator=(const tAnswList&) = delete;

  // The first empty slot from 0 upward, else a new one; returns its answer id.
  int32_t Reserve(AnswerHandler handler = nullptr);
  // The pending item of an id; "Invalid index of answer" for a negative id, one
  // beyond the list, an empty slot or a slot reserved again since.
  tAnswItem* Get(int32_t id);
  // Frees the item of a pending id (nothing when the id names none).
  void Free(int32_t id);
  // Waits for the answer up to timeoutMs. On the main thread window messages are
  // pumped meanwhile, and a quit message ends the wait at once. Without an answer
  // the item is freed and null returned; with one the caller gets the item.
  std::unique_ptr<tAnswItem> WaitFor(int32_t id, int timeoutMs);
  // Stores a reply (copied from its position 0). An item with a handler is taken out
  // of its slot, called (outside the table's lock) and freed. An id that names no
  // pending slot is ignored.
  void Deliver(int32_t id, TStream& answer);
  // Number of slots (empty ones included).
  int Count() const;

 private:
  std::shared_ptr<tAnswCore> core_;
};

}  // namespace vistrel
