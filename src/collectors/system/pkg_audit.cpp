/*
 * Turns the text of a package audit into a list of vulnerable packages sorted by name, and builds
 * the metric labels for one of them. The JSON path checks types strictly and gathers issue text,
 * URL and CVEs per package, while the quiet path splits plain lines into name and version and
 * cannot fail. Both fill the same record type, so fields the quiet form lacks are left as
 * constructed. The functions share no mutable state and can be called in any order.
 */
#include "collectors/system/pkg_audit.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/strings.h"

namespace stelvarin::collectors::system {

namespace {

constexpr size_t kMaxCVEs = 10;
constexpr size_t kMaxIssueBytes = 240;
constexpr size_t kIssueCutBytes = 239;

// The sort is stable, so entries with equal names, such as two versions in quiet output, keep
// their input order.
void sortByName(std::vector<VulnerablePackage>& v) {
  std::stable_sort(v.begin(), v.end(), [](const VulnerablePackage& a, const VulnerablePackage& b) {
    return a.Name < b.Name;
  });
}

// Appends the strings of the array member key to out; a member of another type is an error.
base::Status appendCVEs(const base::Json& issue, const char* key, std::set<std::string>& taken,
                        std::vector<std::string>& out) {
  auto arr = base::GetArray(issue, key);
  if (!arr) return base::Fail(arr.error());
  if (*arr == nullptr) return base::Ok();
  for (const auto& e : **arr) {
    if (e.is_null()) continue;
    if (!e.is_string()) {
      return base::Fail("member \"" + std::string(key) + "\" holds " + base::JsonTypeName(e) +
                        ", want string");
    }
    std::string cve(base::TrimSpace(e.get_ref<const std::string&>()));
    // The set is shared by both keys and all issues of a package, so an id is listed once, at its
    // first appearance.
    if (cve.empty() || taken.contains(cve)) continue;
    // Ids beyond the tenth are dropped, but the loop runs on, so a later element of a wrong type
    // still fails the parse.
    if (out.size() < kMaxCVEs) {
      out.push_back(cve);
      taken.insert(std::move(cve));
    }
  }
  return base::Ok();
}

base::Result<VulnerablePackage> parsePackage(const std::string& name, const base::Json& pkg) {
  if (!pkg.is_object() && !pkg.is_null()) {
    return base::Fail("package " + base::Quote(name) + " is not an object");
  }
  VulnerablePackage vp;
  vp.Name = name;
  // A null package is still reported, with its name alone.
  if (pkg.is_null()) return vp;
  auto version = base::GetString(pkg, "version");
  if (!version) return base::Fail(version.error());
  vp.Version = version->value_or("");
  auto issues = base::GetArray(pkg, "issues");
  if (!issues) return base::Fail(issues.error());
  std::set<std::string> taken;
  size_t count = 0;
  if (*issues != nullptr) {
    for (const auto& issue : **issues) {
      if (!issue.is_object()) {
        if (issue.is_null()) {
          ++count;
          continue;
        }
        return base::Fail("issue of " + base::Quote(name) + " is not an object");
      }
      // Only the first entry supplies the text and URL; later ones add to the count and the CVE
      // list.
      if (count == 0) {
        auto descr = base::GetString(issue, "description");
        if (!descr) return base::Fail(descr.error());
        auto url = base::GetString(issue, "url");
        if (!url) return base::Fail(url.error());
        vp.Issue = std::string(base::TrimSpace(descr->value_or("")));
        vp.URL = std::string(base::TrimSpace(url->value_or("")));
      }
      ++count;
      if (auto st = appendCVEs(issue, "cve", taken, vp.CVEs); !st) return base::Fail(st.error());
      if (auto st = appendCVEs(issue, "cves", taken, vp.CVEs); !st) return base::Fail(st.error());
    }
  }
  // Three issues give the first description followed by " (and 2 more)".
  if (count > 1) vp.Issue += " (and " + std::to_string(count - 1) + " more)";
  // The length is in bytes and includes the suffix just added: 240 bytes stay whole, 241 are cut.
  if (vp.Issue.size() > kMaxIssueBytes) {
    vp.Issue = std::string(base::CutUTF8(vp.Issue, kIssueCutBytes)) + "\u2026";
  }
  return vp;
}

}  // namespace

// Lines of only whitespace don't count, so "a\n\nb\n" gives 2.
int countLines(std::string_view output) {
  int n = 0;
  for (const auto& line : base::Split(output, "\n")) {
    if (!base::TrimSpace(line).empty()) ++n;
  }
  return n;
}

base::Result<std::vector<VulnerablePackage>> parsePkgAuditJSON(std::string_view output) {
  auto wrap = [](const base::Error& e) { return base::Fail(base::Wrap(e, "pkg audit json")); };
  auto doc = base::ParseJson(output);
  if (!doc) return wrap(doc.error());
  if (!doc->is_object()) return wrap(base::MakeError("audit output is not an object"));
  auto packages = base::GetObject(*doc, "packages");
  if (!packages) return wrap(packages.error());
  std::vector<VulnerablePackage> out;
  // A successful lookup without an object means no vulnerable packages, not an error.
  if (*packages == nullptr) return out;
  for (const auto& [name, pkg] : (*packages)->items()) {
    auto vp = parsePackage(name, pkg);
    // One malformed package fails the whole parse, and the packages already read are discarded.
    if (!vp) return wrap(vp.error());
    out.push_back(std::move(*vp));
  }
  sortByName(out);
  return out;
}

std::vector<VulnerablePackage> parsePkgAuditQuiet(std::string_view output) {
  std::vector<VulnerablePackage> out;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    VulnerablePackage vp;
    // Names may contain dashes, so the last one separates the version: "foo-bar-1.2" gives
    // "foo-bar" and "1.2". With no dash, or only a leading one, the whole line is the name.
    size_t dash = line.rfind('-');
    if (dash != std::string_view::npos && dash > 0) {
      vp.Name = std::string(line.substr(0, dash));
      vp.Version = std::string(line.substr(dash + 1));
    } else {
      vp.Name = std::string(line);
    }
    out.push_back(std::move(vp));
  }
  sortByName(out);
  return out;
}

metrics::Labels vulnerablePackageLabels(const std::string& name, const std::string& version,
                                        const std::string& issue,
                                        const std::vector<std::string>& cves,
                                        const std::string& url) {
  return metrics::Labels{{"package", name},
                         {"version", version},
                         {"issue", issue},
                         {"cves", base::Join(cves, ",")},
                         {"url", url}};
}

}  // namespace stelvarin::collectors::system
