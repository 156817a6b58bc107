#pragma once
// The hourglass for the length of a block: shown when made, the previous cursor back
// when it goes, also when the block is left by an exception. Blocks may nest.
namespace vistrel {

class TBusyCursor {
 public:
  TBusyCursor();
  ~TBusyCursor();
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace vistrel
