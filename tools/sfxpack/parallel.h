// Sharing the cores among the packer's work: a budget of idle cores, and a
// loop whose iterations run on the calling thread and on as many helper
// threads as the budget grants at its start.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

class CoreBudget {
 public:
  explicit CoreBudget(int idle) : idle_(idle) {}
  // Up to `wanted` cores, without waiting; the number granted.
  int take(int wanted);
  void give(int count);

 private:
  std::mutex mutex_;
  int idle_;
};

// Runs fn(0) .. fn(count - 1), each once, in no particular order; helpers
// come from `cores` (none when it is null) and go back to it at the end. The
// first exception thrown by fn is thrown again once every iteration is done.
void parallel_for(size_t count, CoreBudget* cores, const std::function<void(size_t)>& fn);
