// The script API that every page finds as `window.mirl`, and the bridge
// behind it.
//
// Page calls reach the shell only through a script message handler that
// exists in a private script world. The page's own scripts, the analytics
// library and any frame run in other worlds and cannot see it. The bridge
// script of that world, put into the top frame of each view, serves only an
// application page (mirl://localhost): it relays calls from `window.mirl` to
// the handler and answers and events back, through DOM events whose details
// are plain strings (the only values that pass between worlds unchanged).
#pragma once

#include <string_view>

namespace mirl::shell {

// Name of the script message channel the bridge posts page calls to.
inline constexpr const char* kCallChannel = "mirl";

// Name of the private script world the channel and the bridge live in.
inline constexpr const char* kBridgeWorld = "mirl-bridge";

// Source of the page API (`window.mirl`), injected at document start into the
// page's own world.
std::string_view page_api_source();

// Source of the bridge, injected at document start into kBridgeWorld.
std::string_view bridge_source();

}  // namespace mirl::shell
