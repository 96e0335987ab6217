// Sharing the cores among the packer's work: a budget of idle cores, and a
// loop whose iterations run on the calling thread and on helper threads, as
// many as the budget grants at its start and whenever cores fall idle later.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

class CoreBudget {
 public:
  explicit CoreBudget(int idle) : idle_(idle) {}
  // Up to `wanted` cores, without waiting; the number granted.
  int take(int wanted);
  // The same, but at most half of the idle cores (rounded up), so that
  // another file starting at the same time finds some too.
  int take_share(int wanted);
  void give(int count);

 private:
  std::mutex mutex_;
  int idle_;
};

// Runs fn(0) .. fn(count - 1), each once, in no particular order; helpers
// come from `cores` (none when it is null) and each goes back to it when
// nothing is left to begin. The first exception thrown by fn is thrown again
// once every iteration is done.
void parallel_for(size_t count, CoreBudget* cores, const std::function<void(size_t)>& fn);
