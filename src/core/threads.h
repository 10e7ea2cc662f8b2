// Background work on plain detached threads.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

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

}  // namespace mirl
