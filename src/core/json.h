// JSON values that cross to the pages keep their keys in insertion order, so
// every record is written in the order its fields are declared.
#pragma once

#include <nlohmann/json.hpp>

namespace mirl {

using Json = nlohmann::ordered_json;

}  // namespace mirl
