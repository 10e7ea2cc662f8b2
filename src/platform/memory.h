// Giving freed memory back to the system.
#pragma once

namespace mirl::platform {

// Returns the free blocks the allocator keeps for reuse, after a large
// working set has been freed for a long while.
void return_free_memory();

}  // namespace mirl::platform
