// Standard error into the time-stamped log file mirl.log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace mirl::platform {

// $XDG_STATE_HOME/Mirl (default ~/.local/state/Mirl); the support directory
// itself when there is no home directory.
std::filesystem::path log_dir();

// Turns standard error into a pipe whose lines a log thread writes into
// log_dir()/mirl.log, each prefixed with "[HH:MM:SS.mmm] " in local time. The
// file is truncated. Never reports an error: when the file or the pipe cannot
// be made, standard error stays as it was. An exit (std::exit, or the return
// from main) waits up to a second for the log thread to write what standard
// error has been given until then.
void redirect_stderr_to_log();

// Waits up to a second until the log thread has written what standard error
// has been given so far; returns at once when standard error is not the log.
// For exits that skip the exit handlers.
void drain_log();

// "%H:%M:%S%.3f" in local time, the milliseconds cut, not rounded.
std::string format_log_time(std::chrono::system_clock::time_point t);

}  // namespace mirl::platform
