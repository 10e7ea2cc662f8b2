// How log lines write a time span: "2s", "1.25s", "834.1ms", "12µs", "40ns".
#pragma once

#include <chrono>
#include <string>

namespace mirl {

std::string duration_text(std::chrono::nanoseconds d);

}  // namespace mirl
