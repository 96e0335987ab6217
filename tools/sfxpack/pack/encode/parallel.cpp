#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

int CoreBudget::take(int wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  int granted = std::max(0, std::min(wanted, idle_));
  idle_ -= granted;
  return granted;
}

int CoreBudget::take_share(int wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  int granted = std::max(0, std::min(wanted, (idle_ + 1) / 2));
  idle_ -= granted;
  return granted;
}

void CoreBudget::give(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_ += count;
}

void parallel_for(size_t count, CoreBudget* cores, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::atomic<int> helping{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto run = [&](size_t i) {
    try {
      fn(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  // A helper's core goes back as soon as nothing is left to begin.
  auto helper = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) run(i);
    --helping;
    cores->give(1);
  };
  std::vector<std::thread> threads;
  auto add_helpers = [&](int n) {
    for (int h = 0; h < n; ++h) {
      ++helping;
      try {
        threads.emplace_back(helper);
      } catch (...) {
        --helping;  // no thread to be had: the others do the work
        cores->give(1);
      }
    }
  };
  if (cores && count > 1) add_helpers(cores->take_share(static_cast<int>(std::min<size_t>(count - 1, 1024))));
  for (size_t i; (i = next.fetch_add(1)) < count;) {
    run(i);
    // Cores that fell idle meanwhile join in while there is more to begin
    // than there are hands.
    if (cores) {
      const size_t begun = std::min(count, next.load());
      const size_t left = count - begun;
      if (left > static_cast<size_t>(helping.load()) + 1) add_helpers(cores->take(1));
    }
  }
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}
