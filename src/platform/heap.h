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

// The free space at the top of the heap that free() leaves in place: past it, the rest goes back
// to the system as memory is freed. glibc starts from the same figure but raises it to twice the
// largest block ever freed from a mapping of its own (up to 64 MiB), after which the free top
// that a cycle leaves is never handed back and the heap stays at its highest.
inline constexpr size_t kTrimThreshold = 128u << 10;
// Blocks of this size and more get a mapping of their own, unmapped when freed, so that a large
// block never leaves a hole in the heap. glibc starts from the same figure but raises it with the
// largest block freed, together with the trim threshold.
inline constexpr size_t kMmapThreshold = 128u << 10;

// Whether the environment already sets a malloc parameter: its variable (variable_value, null
// when unset, such as MALLOC_ARENA_MAX) or the entry tunable ("glibc.malloc.arena_max") of
// GLIBC_TUNABLES (tunables_env, null when unset).
bool TunableFromEnvironment(const char* variable_value, const char* tunables_env,
                            std::string_view tunable);

// Caps the malloc arenas at kMallocArenas and fixes the trim and mmap thresholds at
// kTrimThreshold and kMmapThreshold, each unless the environment sets it (glibc then reads it
// itself). Call it at start-up, before any thread exists.
void TuneHeap();

// The free heap memory that a cycle may leave in place. A steady cycle frees about what the next
// one takes again: handing those pages back only to fault them in anew costs more CPU than they
// weigh. free() hands back the free top itself (kTrimThreshold); what an unusual cycle leaves
// below the top, between blocks still in use, stays until it is trimmed.
inline constexpr size_t kFreeKept = 1u << 20;

// Whether free bytes free in the heap are worth handing back, previous being what the previous
// call found: more than keep, and more than twice previous, so that a cycle which steadily
// leaves the same free memory (a large configuration's) keeps it.
bool TrimWanted(size_t free, size_t previous, size_t keep);

// Hands the heap's free pages back to the system when its free memory is worth it (TrimWanted
// with keep); true when it did. Meant for once per cycle, after the cycle's tasks ended and its
// readings were sent, when the most memory is free.
bool ReleaseFreeMemory(size_t keep = kFreeKept);

}  // namespace stelvarin::platform
