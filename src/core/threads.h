// Background work on plain detached threads.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace mirl {

// Starts `work` on a new detached thread; false when the system refuses one.
inline bool try_spawn_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Starts `work` on a new detached thread; a refused thread stops the program.
inline void spawn_detached(std::function<void()> work) {
  if (!try_spawn_detached(std::move(work))) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

// A single-flight start: swaps `flag` to true and, when it was false, runs
// `prepare` on the caller's thread (work that must never overlap a run, such
// as removing the files a run writes), then `work` on a new detached thread
// that stores false back when it ends. Returns false, having done nothing,
// when a run was already under way. Should the system refuse the thread, the
// flag is cleared again and the line is logged.
inline bool spawn_single_flight(std::atomic<bool>& flag, const std::function<void()>& prepare,
                                std::function<void()> work) {
  if (flag.exchange(true, std::memory_order_acq_rel)) return false;
  if (prepare) prepare();
  if (!try_spawn_detached([&flag, work = std::move(work)] {
        work();
        flag.store(false, std::memory_order_release);
      })) {
    flag.store(false, std::memory_order_release);
    std::fputs("failed to spawn thread\n", stderr);
  }
  return true;
}

inline bool spawn_single_flight(std::atomic<bool>& flag, std::function<void()> work) {
  return spawn_single_flight(flag, {}, std::move(work));
}

}  // namespace mirl
