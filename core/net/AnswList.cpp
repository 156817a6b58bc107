#include "core/net/AnswList.h"

#include <algorithm>
#include <chrono>

#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"

namespace vistrel {

namespace {
constexpr int32_t kIndexMask = 0xFFFF;
constexpr int kGenerationShift = 16;
constexpr int32_t kGenerationMask = 0x7FFF;  // the id stays positive; -1 means "no answer"
}  // namespace

struct tAnswSlot {
  tAnswItem* item = nullptr;         // the slot's item, or null when empty
  std::unique_ptr<tAnswItem> owned;  // set while the table holds the item
  int32_t generation = 0;            // of the slot's current (or last) item
};

struct tAnswCore {
  std::recursive_mutex mutex;
  std::vector<tAnswSlot> slots;

  // The slot that a live id names, or null.
  tAnswSlot* Find(int32_t id) {
    if (id < 0) return nullptr;
    const size_t index = static_cast<size_t>(id & kIndexMask);
    if (index >= slots.size()) return nullptr;
    tAnswSlot& s = slots[index];
    if (!s.item || s.item->Id() != id) return nullptr;
    return &s;
  }
};

// ---- tAnswItem ------------------------------------------------------------------------

tAnswItem::tAnswItem(std::shared_ptr<tAnswCore> core, int32_t id, AnswerHandler handler)
    : core_(std::move(core)), id_(id), handler_(std::move(handler)) {}

tAnswItem::~tAnswItem() {
  std::lock_guard<std::recursive_mutex> g(core_->mutex);
  if (tAnswSlot* s = core_->Find(id_); s && s->item == this) {
    s->item = nullptr;
    // When the table still holds this item, the delete came from elsewhere
    // (a caller that took the raw pointer): let go without deleting twice.
    if (s->owned) (void)s->owned.release();
  }
}

TMemoryStream* tAnswItem::GetData() {
  std::lock_guard<std::mutex> g(mutex_);
  return answer_.get();
}

bool tAnswItem::IsAnswered() const {
  std::lock_guard<std::mutex> g(mutex_);
  return answered_;
}

// ---- tAnswList ------------------------------------------------------------------------

tAnswList::tAnswList() : core_(std::make_shared<tAnswCore>()) {}

tAnswList::~tAnswList() {
  std::vector<std::unique_ptr<tAnswItem>> held;
  {
    std::lock_guard<std::recursive_mutex> g(core_->mutex);
    for (auto& s : core_->slots) {
      if (s.owned) held.push_back(std::move(s.owned));
    }
  }
  held.clear();  // each destructor empties its slot
}

int32_t tAnswList::Reserve(AnswerHandler handler) {
  std::lock_guard<std::recursive_mutex> g(core_->mutex);
  size_t index = 0;
  while (index < core_->slots.size() && core_->slots[index].item) ++index;
  if (index == core_->slots.size()) {
    if (index >= static_cast<size_t>(kMaxSlots)) throw Exception("Answer table is full");
    core_->slots.emplace_back();
  } else {
    tAnswSlot& s = core_->slots[index];
    s.generation = (s.generation + 1) & kGenerationMask;
  }
  tAnswSlot& s = core_->slots[index];
  const int32_t id = (s.generation << kGenerationShift) | static_cast<int32_t>(index);
  s.owned.reset(new tAnswItem(core_, id, std::move(handler)));
  s.item = s.owned.get();
  return id;
}

tAnswItem* tAnswList::Get(int32_t id) {
  std::lock_guard<std::recursive_mutex> g(core_->mutex);
  tAnswSlot* s = core_->Find(id);
  if (!s) throw Exception("Invalid index of answer");
  return s->item;
}

void tAnswList::Free(int32_t id) {
  std::unique_ptr<tAnswItem> item;
  {
    std::lock_guard<std::recursive_mutex> g(core_->mutex);
    tAnswSlot* s = core_->Find(id);
    if (!s || !s->owned) return;
    item = std::move(s->owned);
  }
}

int tAnswList::Count() const {
  std::lock_guard<std::recursive_mutex> g(core_->mutex);
  return static_cast<int>(core_->slots.size());
}

std::unique_ptr<tAnswItem> tAnswList::WaitFor(int32_t id, int timeoutMs) {
  tAnswItem* item;
  {
    std::lock_guard<std::recursive_mutex> g(core_->mutex);
    tAnswSlot* s = core_->Find(id);
    if (!s || !s->owned) return nullptr;
    item = s->item;
  }
  // The item stays in the table while waiting; only this waiter frees it, so the
  // pointer stays valid (a handler-less item is never freed by Deliver).
  bool answered;
  if (MessageLoop::IsMainThread()) {
    answered =
        MessageLoop::Current().WaitWithMessages([item] { return item->IsAnswered(); }, timeoutMs) == WAIT_OBJECT_0;
  } else {
    std::unique_lock<std::mutex> lk(item->mutex_);
    answered = item->answeredCond_.wait_for(lk, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                            [item] { return item->answered_; });
  }
  answered = answered || item->IsAnswered();
  std::unique_ptr<tAnswItem> out;
  {
    std::lock_guard<std::recursive_mutex> g(core_->mutex);
    tAnswSlot* s = core_->Find(id);
    if (s && s->owned) out = std::move(s->owned);  // handed out; the slot stays taken until freed
  }
  if (!answered) out.reset();
  return out;
}

void tAnswList::Deliver(int32_t id, TStream& answer) {
  std::unique_ptr<tAnswItem> takeOut;
  tAnswItem* item;
  {
    std::lock_guard<std::recursive_mutex> g(core_->mutex);
    tAnswSlot* s = core_->Find(id);
    if (!s) return;
    item = s->item;
    {
      std::lock_guard<std::mutex> ig(item->mutex_);
      if (item->answered_ && item->handler_) return;  // a handler runs once
      auto copy = std::make_unique<TMemoryStream>();
      answer.SetPosition(0);
      copy->CopyFrom(answer, answer.GetSize());
      copy->SetPosition(0);
      item->answer_ = std::move(copy);
      item->answered_ = true;
    }
    item->answeredCond_.notify_all();
    // A waiter on the main thread pumps messages instead of waiting on the condition.
    if (!item->handler_) MessageLoop::WakeWaiters();
    if (item->handler_) {
      // Taken out under the lock, so no second reply and no table destructor can
      // reach it while its handler runs without the table's lock.
      takeOut = std::move(s->owned);
      if (!takeOut) return;  // in a waiter's hands: the waiter frees it
    }
  }
  if (takeOut) {
    struct Freer {
      std::unique_ptr<tAnswItem>& p;
      ~Freer() { p.reset(); }
    } freer{takeOut};
    takeOut->handler_(*this, *takeOut);
  }
}

}  // namespace vistrel
