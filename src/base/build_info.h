#pragma once

namespace stelvarin::base {

// Values fixed when the build was configured.
const char* BuildVersion();      // "0.1.0"
const char* BuildDate();         // "2026-12-15T21:04:05Z"
const char* BuildCommit();       // short commit hash, or "unknown" outside a git checkout
const char* ApiKeyPrefix();      // the prefix every agent API key starts with
const char* DefaultServerURL();  // the hosted service's base address, no trailing slash

}  // namespace stelvarin::base
