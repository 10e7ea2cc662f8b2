// Diagnostic lines on standard error (the log file once start-up has
// redirected it). Each line goes out in one write, so lines of different
// threads do not interleave.
#pragma once

#include <string_view>

namespace mirl {

void log_line(std::string_view line);

// log_line, and the same line on the standard error the program was started
// with (a terminal, or the session's journal), which no longer shows the log's
// lines: for what a user who started the program must see without opening the
// log, such as why it ended at start or cannot be reached. Never waits on that
// terminal (see platform::print_to_original_stderr).
void log_and_print(std::string_view line);

}  // namespace mirl
