/*
 * Counts the CPUs the affinity mask allows, falling back to the hardware thread count, which may
 * itself be 0.
 */
#include "platform/cpu.h"

#include <sched.h>

#include <thread>

namespace mirl::platform {

unsigned available_parallelism() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace mirl::platform
