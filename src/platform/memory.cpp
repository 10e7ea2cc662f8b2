#include "platform/memory.h"

#include <malloc.h>

namespace mirl::platform {

void return_free_memory() {
  // glibc serves blocks below its mmap threshold from its heaps and, once a
  // large mapped block has been freed, raises that threshold to the block's
  // size: buffers made again after a first free stay in the heaps when freed,
  // and only a trim hands their pages back.
  (void)malloc_trim(0);
}

}  // namespace mirl::platform
