// The script API that every page finds as `window.mirl`.
#pragma once

#include <string_view>

namespace mirl::shell {

// Name of the script message channel the API posts page calls to.
inline constexpr const char* kCallChannel = "mirl";

// Source of the script injected at document start.
std::string_view script_api_source();

}  // namespace mirl::shell
