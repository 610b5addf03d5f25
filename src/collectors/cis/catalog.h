#pragma once

// The built-in catalog of host-hardening checks. The checks are data (catalog.tsv, compiled into
// the library); they are decoded and registered once, first thing at program start, and never
// change afterwards. A faulty catalog stops the program before it does anything else.

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stelvarin::collectors::cis {

// What a probe observes ("file_regex", "sysctl", ...) and how an observation is compared with
// the expected value ("eq", "ne", "mode_at_most", "not_contains").
using ProbeKind = std::string;
using Op = std::string;

// What is observed on the host. An empty field is one the kind does not use.
struct Probe {
  ProbeKind Kind;
  std::string Target;
  std::string Arg;

  bool operator==(const Probe&) const = default;
};

// One catalog entry.
struct Check {
  std::string ID;
  std::string Section;
  std::string Title;
  int64_t Level = 0;
  cis::Probe Probe;
  cis::Op Op;
  std::string Expected;
  std::string Rationale;

  bool operator==(const Check&) const = default;
};

// The checks by ID, guarded by one reader-writer lock. Register is the only writer; the
// catalog offers no read operation of its own on this platform.
class Catalog {
 public:
  // Adds each check in order. Fails, with the catalog as it stood before the failing check,
  // on an empty ID, an ID already held (also one added earlier in the same call) or a level
  // other than 1 and 2, tested in that order.
  base::Status Register(std::vector<Check> checks);

 private:
  friend struct CatalogTestPeer;

  std::shared_mutex mu_;
  std::map<std::string, Check, std::less<>> checks_;
};

// The process-wide catalog.
Catalog& ProcessCatalog();

// The compiled-in catalog data.
extern const std::string_view kCatalogData;

// The checks of one constructor (or "full"), in the order of their lines.
struct CheckGroup {
  std::string Constructor;
  std::vector<Check> Checks;
};

// Decodes catalog data into groups of checks, one group per constructor in the order of its
// first line. Each line holds, separated by tabs: constructor (or "full"), ID, section, level,
// kind, target, arg, op, expected, title, rationale. A constructor fixes the kind, the operator
// and, for most constructors, the expected value; a constructor line leaves those fields empty.
base::Result<std::vector<CheckGroup>> DecodeCatalog(std::string_view data);

// Decodes the data and registers every group with one Register call.
base::Status BuildCatalog(Catalog& catalog, std::string_view data);

// Builds the catalog at start-up: on failure writes the error text to standard error and ends
// the process with exit status 1.
void InitCatalogOrExit(Catalog& catalog, std::string_view data);
inline void InitCatalogOrExit() { InitCatalogOrExit(ProcessCatalog(), kCatalogData); }

}  // namespace stelvarin::collectors::cis
