#include "core/task_runtime.h"

#include <exception>

#include "core/threads.h"

namespace mirl::tasks {

bool spawn_blocking(std::function<void()> job, std::function<void(const std::string&)> on_abnormal_end) {
  return try_spawn_detached([job = std::move(job), report = std::move(on_abnormal_end)] {
    try {
      job();
    } catch (const std::exception& e) {
      report(std::string("task failed: ") + e.what());
    } catch (...) {
      report("task failed: unknown error");
    }
  });
}

}  // namespace mirl::tasks
