/*
 * Writes diagnostic lines to standard error, retrying writes that are interrupted or cut short;
 * log_and_print also copies the line to the original standard error.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/log_file.h"

namespace mirl {

void log_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // An interrupted write is retried; a short write goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_and_print(std::string_view line) {
  log_line(line);
  platform::print_to_original_stderr(line);
}

}  // namespace mirl
