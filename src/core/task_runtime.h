// The task runtime of the asynchronous page commands: each task runs on a
// thread of the blocking pool, so the main loop is never held up, and a
// task that ends abnormally still answers.
#pragma once

#include <functional>
#include <string>

#include "core/expected.h"

namespace mirl::tasks {

// Runs `job` on a blocking-pool thread. When the job throws, `on_abnormal_end`
// receives the failure's description instead (the job's own answer is then
// never given). Returns false when no thread could be started.
bool spawn_blocking(std::function<void()> job, std::function<void(const std::string&)> on_abnormal_end);

}  // namespace mirl::tasks
