/*
 * Loops borrow helpers from a mutex-guarded count of idle cores without waiting for one to come
 * free; with none idle, the calling thread runs every iteration itself.
 */
#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

int CoreBudget::take(int wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Wanting 8 with 3 idle grants 3; a negative request grants 0.
  int granted = std::max(0, std::min(wanted, idle_));
  idle_ -= granted;
  return granted;
}

void CoreBudget::give(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_ += count;
}

void parallel_for(size_t count, CoreBudget* cores, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  int helpers = 0;
  // The caller works too, so 4 iterations ask for 3 helpers.
  if (cores && count > 1) helpers = cores->take(static_cast<int>(std::min<size_t>(count - 1, 1024)));
  std::vector<std::thread> threads;
  try {
    for (int h = 0; h < helpers; ++h) threads.emplace_back(work);
  } catch (...) {
    // No thread to be had: the ones running and this one do the work.
  }
  work();
  for (std::thread& t : threads) t.join();
  // Returns the whole grant, even if fewer threads started.
  if (cores) cores->give(helpers);
  // Rethrown only after the joins, since helpers use this frame's locals.
  if (failure) std::rethrow_exception(failure);
}
