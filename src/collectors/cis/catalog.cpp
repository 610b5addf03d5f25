/*
 * Turns tab-separated catalog text into checks and files them by ID, or ends the process when the
 * text is faulty. BuildCatalog decodes the whole text before it registers anything, so a decoding
 * error leaves the catalog untouched, while a registration error can leave earlier checks in it. A
 * line's first field picks an entry of the constructor table, whose function supplies the values
 * the line leaves empty; "full" lines bypass the table and give every field themselves. The lock
 * covers the map alone, since decoding works on local data.
 */
#include "collectors/cis/catalog.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/strings.h"

namespace stelvarin::collectors::cis {

base::Status Catalog::Register(std::vector<Check> checks) {
  // Held for the whole call, so a reader taking the shared lock sees the map before or after a
  // batch and not in the middle of one.
  std::unique_lock lock(mu_);
  for (auto& c : checks) {
    if (c.ID.empty()) return base::Fail("cis: check with empty ID");
    if (checks_.contains(c.ID)) return base::Fail("cis: duplicate check ID " + base::Quote(c.ID));
    if (c.Level != 1 && c.Level != 2) {
      return base::Fail("cis: check " + base::Quote(c.ID) + " has invalid level " +
                        std::to_string(c.Level));
    }
    // The key is a separate copy because the check moved in beside it keeps its own ID; the two
    // must stay equal.
    std::string id = c.ID;
    checks_.emplace(std::move(id), std::move(c));
  }
  return base::Ok();
}

Catalog& ProcessCatalog() {
  static Catalog* catalog = new Catalog();  // never destroyed: tasks may outlive main
  return *catalog;
}

namespace {

// The fields of one catalog line that a constructor takes.
struct Row {
  std::string ID, Section, Title, Target, Arg, Expected, Rationale;
  int64_t Level = 0;
};

// Target, arg and expected come as parameters, not from r, so that each constructor decides which
// of the line's values reach the check.
Check make(const Row& r, ProbeKind kind, std::string target, std::string arg, Op op,
           std::string expected) {
  return Check{r.ID,
               r.Section,
               r.Title,
               r.Level,
               Probe{std::move(kind), std::move(target), std::move(arg)},
               std::move(op),
               std::move(expected),
               r.Rationale};
}

Check modDisabled(const Row& r) { return make(r, "kernel_module", r.Target, "", "eq", "disabled"); }
Check mountOpt(const Row& r) { return make(r, "mount_option", r.Target, r.Arg, "eq", "present"); }
Check separatePartition(const Row& r) {
  return make(r, "separate_partition", r.Target, "", "eq", "separate");
}
Check pkgInstalled(const Row& r) {
  return make(r, "package_installed", r.Target, "", "eq", "installed");
}
Check pkgAbsent(const Row& r) { return make(r, "package_installed", r.Target, "", "eq", "absent"); }
Check svcEnabled(const Row& r) { return make(r, "service_enabled", r.Target, "", "eq", "enabled"); }
Check svcDisabled(const Row& r) {
  // With "ne" the expected value names the one state that must not be observed, so the check does
  // not depend on a single word for "off".
  return make(r, "service_enabled", r.Target, "", "ne", "enabled");
}
Check sysctlIs(const Row& r) { return make(r, "sysctl", r.Target, "", "eq", r.Expected); }
Check sysctlPersisted(const Row& r) {
  return make(r, "sysctl_persisted", r.Target, "", "eq", r.Expected);
}
Check fileMode(const Row& r) {
  return make(r, "file_mode", r.Target, "", "mode_at_most", r.Expected);
}
Check fileOwner(const Row& r) { return make(r, "file_owner", r.Target, "", "eq", r.Expected); }
Check fileHas(const Row& r) { return make(r, "file_regex", r.Target, r.Arg, "eq", "match"); }
Check fileLacks(const Row& r) { return make(r, "file_regex", r.Target, r.Arg, "eq", "no-match"); }
Check sshd(const Row& r) { return make(r, "sshd_directive", r.Target, "", "eq", r.Expected); }
// The rule's pattern travels in Target, unlike the file_regex constructors, which carry theirs in
// Arg.
Check auditRule(const Row& r) { return make(r, "audit_rule", r.Target, "", "eq", "present"); }

struct Constructor {
  std::string_view name;
  Check (*build)(const Row&);
  bool takesArg;       // the line gives Arg
  bool takesExpected;  // the line gives Expected
};

// The flags must agree with what the function reads: DecodeCatalog rejects a filled-in field whose
// flag is false.
constexpr Constructor kConstructors[] = {
    {"modDisabled", modDisabled, false, false},
    {"mountOpt", mountOpt, true, false},
    {"separatePartition", separatePartition, false, false},
    {"pkgInstalled", pkgInstalled, false, false},
    {"pkgAbsent", pkgAbsent, false, false},
    {"svcEnabled", svcEnabled, false, false},
    {"svcDisabled", svcDisabled, false, false},
    {"sysctlIs", sysctlIs, false, true},
    {"sysctlPersisted", sysctlPersisted, false, true},
    {"fileMode", fileMode, false, true},
    {"fileOwner", fileOwner, false, true},
    {"fileHas", fileHas, true, false},
    {"fileLacks", fileLacks, true, false},
    {"sshd", sshd, false, true},
    {"auditRule", auditRule, false, false},
};

constexpr std::string_view kFull = "full";
constexpr size_t kFields = 11;

std::unexpected<base::Error> lineError(size_t line, const std::string& what) {
  return base::Fail("cis: catalog line " + std::to_string(line) + ": " + what);
}

}  // namespace

base::Result<std::vector<CheckGroup>> DecodeCatalog(std::string_view data) {
  std::vector<CheckGroup> groups;
  size_t line_no = 0;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    // A last line without a newline empties the data here, which ends the loop.
    data = nl == std::string_view::npos ? std::string_view{} : data.substr(nl + 1);
    // Counted before blank and comment lines are skipped, so error messages give the line's real
    // position in the text.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    // Empty fields have to count, since constructor lines leave some columns blank between two
    // tabs.
    std::vector<std::string> f = base::Split(line, "\t");
    if (f.size() != kFields) {
      return lineError(
          line_no, "want " + std::to_string(kFields) + " fields, got " + std::to_string(f.size()));
    }
    const std::string& ctor = f[0];
    Row r;
    r.ID = f[1];
    r.Section = f[2];
    const std::string& level = f[3];
    // The end pointer must reach the end of the field, or "2x" would pass as 2. Only the form is
    // tested here: "3" and "-1" decode, and Register refuses them for their range.
    auto [end, ec] = std::from_chars(level.data(), level.data() + level.size(), r.Level);
    if (ec != std::errc{} || end != level.data() + level.size() || level.empty()) {
      return lineError(line_no, "level " + base::Quote(level) + " is not a whole number");
    }
    r.Target = f[5];
    r.Arg = f[6];
    r.Expected = f[8];
    r.Title = f[9];
    r.Rationale = f[10];

    Check check;
    if (ctor == kFull) {
      check = Check{r.ID, r.Section,  r.Title,    r.Level, Probe{f[4], r.Target, r.Arg},
                    f[7], r.Expected, r.Rationale};
    } else {
      const Constructor* c = nullptr;
      for (const auto& k : kConstructors) {
        if (k.name == ctor) c = &k;
      }
      if (!c) return lineError(line_no, "unknown constructor " + base::Quote(ctor));
      // A field the constructor fixes or does not take must stay empty, so that the data
      // cannot silently disagree with its constructor.
      if (!f[4].empty() || !f[7].empty()) {
        return lineError(line_no, ctor + " fixes the kind and the operator");
      }
      if (!c->takesArg && !r.Arg.empty()) return lineError(line_no, ctor + " takes no arg");
      if (!c->takesExpected && !r.Expected.empty()) {
        return lineError(line_no, ctor + " fixes the expected value");
      }
      check = c->build(r);
    }

    // A linear search keeps the groups in order of first appearance: lines of constructors A, B, A
    // give group A with two checks, then B.
    size_t g = 0;
    while (g < groups.size() && groups[g].Constructor != ctor) ++g;
    if (g == groups.size()) groups.push_back(CheckGroup{ctor, {}});
    groups[g].Checks.push_back(std::move(check));
  }
  return groups;
}

base::Status BuildCatalog(Catalog& catalog, std::string_view data) {
  auto groups = DecodeCatalog(data);
  if (!groups) return base::Fail(groups.error());
  for (auto& group : *groups) {
    // Stops at the first refused group; the groups before it, and the checks before the faulty
    // one, stay registered.
    if (auto st = catalog.Register(std::move(group.Checks)); !st) return st;
  }
  return base::Ok();
}

void InitCatalogOrExit(Catalog& catalog, std::string_view data) {
  if (auto st = BuildCatalog(catalog, data); !st) {
    std::string msg = st.error().Text() + "\n";
    std::fputs(msg.c_str(), stderr);
    // _exit flushes no stdio buffers and runs no exit handlers or static destructors, so the
    // message is flushed by hand first.
    std::fflush(stderr);
    ::_exit(1);
  }
}

}  // namespace stelvarin::collectors::cis
