// Diagnostic lines on standard error (the log file once start-up has
// redirected it). Each line goes out in one write, so lines of different
// threads do not interleave.
#pragma once

#include <string_view>

namespace mirl {

void log_line(std::string_view line);

}  // namespace mirl
