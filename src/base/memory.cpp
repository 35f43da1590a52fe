/*
 * Limits glibc malloc's arenas and hands its free pages back on request.
 */
#include "base/memory.h"

#include <malloc.h>

#include <algorithm>

namespace vizo {

void LimitMallocArenas(int arenas) {
  // Zero would mean no fixed cap to glibc, hence the floor.
  mallopt(M_ARENA_MAX, std::max(1, arenas));
}

void ReleaseFreeMemory() {
  malloc_trim(0);
}

}  // namespace vizo
