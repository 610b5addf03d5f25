#pragma once

// Tuning of the process heap where the C library offers it (glibc's malloc); elsewhere these
// do nothing.

#include <string_view>

namespace stelvarin::platform {

// The number of malloc arenas the agent allows unless the operator chose one. Every cycle runs
// each collector on a thread of its own, and glibc would give such threads arenas of their own
// that stay mapped, partly filled, for the life of the process.
inline constexpr int kMallocArenas = 1;

// Whether the environment already sets the number of arenas: MALLOC_ARENA_MAX (arena_env) or a
// glibc.malloc.arena_max entry of GLIBC_TUNABLES (tunables_env). Either may be null (unset).
bool ArenaLimitFromEnvironment(const char* arena_env, const char* tunables_env);

// Caps the malloc arenas at kMallocArenas unless the environment sets their number, which glibc
// then reads itself. Call it at start-up, before any thread exists.
void LimitMallocArenas();

// Hands the heap's free pages back to the system. Meant for once per cycle, after the cycle's
// tasks ended and its readings were sent, when the most memory is free.
void ReleaseFreeMemory();

}  // namespace stelvarin::platform
