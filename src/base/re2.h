// RE2's header, with the compiler's diagnostics as they were before it.
//
// Debian's re2/re2.h turns -Wmissing-field-initializers off for everything that follows it (for
// its LazyRE2 helper), with no push or pop. In a unity batch that would silence the warning for
// every later file of the batch, so sources include RE2 through this header only.
#pragma once

#pragma GCC diagnostic push
#include <re2/re2.h>  // IWYU pragma: export
#pragma GCC diagnostic pop
