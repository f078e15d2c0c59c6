#include <malloc.h>

#include "engine/engine.hpp"

namespace engine {

// Memory freed in glibc's extra arenas is kept there (after a TLS handshake
// flood, most of what stayed was in them, measured), while the main heap
// gives its free pages back with malloc_trim; an extra arena also grows by
// one mprotect per page (5,300 for a replace of 65,536 members, measured).
// Small blocks still come from each thread's own cache.
void OneHeap() {
  static const bool once = [] { return ::mallopt(M_ARENA_MAX, 1) == 1; }();
  (void)once;
}

}  // namespace engine
