// Errors that reach users travel as values: an operation returns its result or
// the human-readable error text.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace mirl {

template <typename T>
using Expected = tl::expected<T, std::string>;

// Failure value for an Expected<T>.
inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace mirl
