// Usage analytics: fire-and-forget events to the analytics service while the
// user allows it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirl::analytics {

// The switch; set from the settings at start and on every save.
extern std::atomic<bool> ENABLED;

// Sends one event on a thread of its own and returns at once. Silent and free
// of side effects while ENABLED is false. Callable from any thread.
void track(std::string_view event, std::optional<nlohmann::json> properties = std::nullopt);

// The per-installation id kept in .analytics_id; computed once per process.
std::string distinct_id();

// SipHash-1-3 of the current time under per-thread random keys.
std::uint64_t random_u64();

// The compact event body with sorted keys api_key, distinct_id, event, properties.
std::string event_body(std::string_view api_key, std::string_view distinct_id,
                       std::string_view event, const std::optional<nlohmann::json>& properties);

}  // namespace mirl::analytics
