// Child processes started by plain name from the search path.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirl::platform {

// Runs the command to its end and returns its standard output (standard error
// goes where ours goes); nullopt when it cannot be started. The exit status
// is not examined.
std::optional<std::string> run_and_capture(const std::vector<std::string>& argv);

}  // namespace mirl::platform
