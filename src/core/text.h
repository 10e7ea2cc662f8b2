// Small UTF-8 helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>

namespace mirl::text {

bool is_valid_utf8(std::string_view s);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Removes leading and trailing Unicode White_Space characters.
std::string_view trim(std::string_view s);

}  // namespace mirl::text
