// What crosses the page bridge: page calls with their one reply, and the
// events sent to every page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace mirl {

// The answer to one page call. Exactly one of ok() or error() takes effect;
// later calls are ignored. Copies share the call; any thread may answer, the
// shell delivers the answer on its main loop.
class Reply {
 public:
  using Sink = std::function<void(bool ok, const Json& value_or_error)>;
  explicit Reply(Sink sink);
  void ok(const Json& value) const;
  void error(std::string_view message) const;
  bool answered() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct PageCall {
  std::string command;  // "get_settings", "plugin:window|hide", ...
  Json args;            // the page's argument object (camelCase keys)
  std::string window;   // label of the calling window
  Reply reply;
};

}  // namespace mirl
