/*
 * Copies of a Reply share one sink and one answered flag, so only the first answer is delivered.
 */
#include "core/page_call.h"

#include <atomic>

namespace mirl {

struct Reply::Shared {
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

void Reply::ok(const Json& value) const {
  // The atomic exchange lets only the first caller, on any thread, see false and reach the sink.
  if (!shared_->answered.exchange(true)) shared_->sink(true, value);
}

void Reply::error(std::string_view message) const {
  if (!shared_->answered.exchange(true)) shared_->sink(false, Json(std::string(message)));
}

bool Reply::answered() const { return shared_->answered.load(); }

}  // namespace mirl
