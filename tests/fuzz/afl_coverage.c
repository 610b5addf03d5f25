// Coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc: the compiler calls
// __sanitizer_cov_trace_pc at the start of every basic block, and this callback records the
// edge from the previous block to this one in AFL's shared-memory map, as AFL's own
// instrumentation does with a random number per block. The block is known by its return
// address, hashed to the map's 16 bits. The fork server forks every run from one process, so
// the addresses are the same in all of them.
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

enum { kMapBits = 16 };  // AFL's default map of 65536 bytes

static __thread uint32_t prev_loc;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uint32_t cur = (uint32_t)(((uint64_t)pc * 0x9E3779B97F4A7C15ull) >> (64 - kMapBits));
  uint8_t* hits = &__afl_area_ptr[cur ^ prev_loc];
  // A counter that wraps to zero would hide the edge: it stays above zero instead.
  if (++*hits == 0) *hits = 1;
  prev_loc = cur >> 1;
}
