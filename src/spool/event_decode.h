#pragma once

#include <string>
#include <string_view>

#include "spool/event.h"

namespace stelvarin::spool {

// decodeEvent decodes one JSON document (valid UTF-8) into ev: an object whose members are
// matched to the record's keys, exactly or else without regard to ASCII letter case; unknown
// members are checked for syntax and ignored; of a repeated member the last one counts; the
// JSON null leaves ev empty. A value of the wrong type, a syntax error, trailing data or any
// other top-level value fails with a description in err.
bool decodeEvent(std::string_view text, Event& ev, std::string& err);

}  // namespace stelvarin::spool
