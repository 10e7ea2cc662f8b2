// Standard error into the time-stamped log file mirl.log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirl::platform {

// $XDG_STATE_HOME/Mirl (default ~/.local/state/Mirl); the support directory
// itself when there is no home directory.
std::filesystem::path log_dir();

// Turns standard error into a pipe whose lines a log thread writes into
// log_dir()/mirl.log, each prefixed with "[HH:MM:SS.mmm] " in local time. The
// file is truncated. Never fails: when the file cannot be opened (anything but
// a regular file is refused, a FIFO above all), the lines go on, as they are,
// to the standard error the process was started with, through the same
// thread and queue as print_to_original_stderr, so that no writer waits on
// its reader; a file that cannot be used is said there. When the pipe cannot
// be made, standard error stays as it was. An exit (std::exit, or the return
// from main) waits for the log thread to pass on what standard error has
// been given until then (see drain_log).
void redirect_stderr_to_log();

// Waits up to a second until the log thread has passed on what standard
// error has been given so far, and up to a second more until the lines for
// the original standard error are written there; returns at once when
// standard error was left as it was. For exits that skip the exit handlers.
void drain_log();

// Queues `line` and a line end for the standard error the process was started
// with (a terminal, or the session's journal), once redirect_stderr_to_log has
// taken standard error for the log; does nothing before that, or without a
// log file, when the line reaches it through standard error anyway. Never
// waits: a thread of its own writes the lines in order, and a line that finds
// many still waiting (a terminal paused with Ctrl-S) is dropped. An exit
// waits up to a second for them (drain_log). For what the user must learn
// without opening the log: why the program ended or cannot work.
void print_to_original_stderr(std::string_view line);

// "%H:%M:%S%.3f" in local time, the milliseconds cut, not rounded.
std::string format_log_time(std::chrono::system_clock::time_point t);

}  // namespace mirl::platform
