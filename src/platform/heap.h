#pragma once

// Tuning of the process heap where the C library offers it (glibc's malloc); elsewhere these
// do nothing.

#include <cstddef>
#include <string_view>

namespace stelvarin::platform {

// The number of malloc arenas the agent allows unless the operator chose one. Collectors run on
// several threads at once, and glibc would give such threads arenas of their own that stay
// mapped, partly filled, for the life of the process.
inline constexpr int kMallocArenas = 1;

// Whether the environment already sets the number of arenas: MALLOC_ARENA_MAX (arena_env) or a
// glibc.malloc.arena_max entry of GLIBC_TUNABLES (tunables_env). Either may be null (unset).
bool ArenaLimitFromEnvironment(const char* arena_env, const char* tunables_env);

// Caps the malloc arenas at kMallocArenas unless the environment sets their number, which glibc
// then reads itself. Call it at start-up, before any thread exists.
void LimitMallocArenas();

// The free space at the top of the heap that a cycle may leave in place. A steady cycle frees
// about what the next one takes again: handing those pages back only to fault them in anew costs
// more CPU than they weigh. The C library gives back a free top past its own threshold as memory
// is freed, but that threshold rises with the largest blocks freed (up to tens of MiB).
inline constexpr size_t kFreeTopKept = 1u << 20;

// Whether free_top bytes free at the top of the heap are worth handing back, previous_top being
// what the previous call found there: more than keep, and more than twice previous_top, so
// that a cycle which steadily leaves the same free top (a large configuration's) keeps it.
bool TrimWanted(size_t free_top, size_t previous_top, size_t keep);

// Hands the heap's free pages back to the system when the free top of the heap is worth it
// (TrimWanted with keep); true when it did. Meant for once per cycle, after the cycle's tasks
// ended and its readings were sent, when the most memory is free.
bool ReleaseFreeMemory(size_t keep = kFreeTopKept);

}  // namespace stelvarin::platform
