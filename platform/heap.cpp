/*
 * Caps glibc's malloc arenas at kHeapArenas; with other C libraries it does nothing.
 */
#include "platform/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veltrane::platform {

void bound_heap_arenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

}  // namespace veltrane::platform
