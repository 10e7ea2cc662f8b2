// How many CPUs this process may run on.
#pragma once

namespace mirl::platform {

// The CPUs of the process's affinity mask; 0 when the system cannot tell.
unsigned available_parallelism();

}  // namespace mirl::platform
