#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collectors/k8s/edge/access_log.h"

namespace stelvarin::collectors::k8s {

// Request classes, in their fixed order: the order of the tests, of every class list and of the
// bits of a class set (bit 0 first).
enum class Class : uint8_t {
  SecretFile,
  AdminProbe,
  ExploitPath,
  ServerAction,
  GraphqlProbe,
  CrawlerClaim,
  TargetedPath,
};
inline constexpr size_t kClassCount = 7;
inline constexpr std::array<std::string_view, kClassCount> kClassNames = {
    "secret_file",   "admin_probe",   "exploit_path", "server_action",
    "graphql_probe", "crawler_claim", "targeted_path"};

inline std::string_view ClassName(Class c) { return kClassNames[static_cast<size_t>(c)]; }

// A set of classes as bits; iterating it gives the classes in their fixed order.
struct ClassSet {
  uint8_t bits = 0;

  bool Has(Class c) const { return (bits >> static_cast<unsigned>(c)) & 1u; }
  void Add(Class c) { bits |= static_cast<uint8_t>(1u << static_cast<unsigned>(c)); }
  bool Empty() const { return bits == 0; }
  // The class names in order.
  std::vector<std::string_view> Names() const;
  bool operator==(const ClassSet&) const = default;
};

// Classify gives the classes that apply to a record. own_hosts are the cluster's own host names
// in lower case; blind is true while server-action detection is off for the record's ingress.
ClassSet Classify(const accessRecord& rec, const std::vector<std::string>& own_hosts, bool blind);
// Whether the record may be a server action (a full POST record): for any other record Classify
// gives the same answer whatever blind is.
inline bool serverActionCandidate(const accessRecord& rec) {
  return rec.Full && rec.Method == "POST";
}

// normalizePath decodes percent escapes (all or none), lower-cases and cleans the path
// lexically; the result begins with "/" and has no trailing "/" (the root is "/").
std::string normalizePath(std::string_view path);
void normalizePathInto(std::string_view path, std::string& out);
// The segments of a normalised path; the root gives one empty segment.
void pathSegments(std::string_view normalized, std::vector<std::string_view>& out);

bool anySegment(const std::vector<std::string_view>& segments,
                const std::vector<std::string_view>& table);
bool isSecretFile(const std::vector<std::string_view>& segments, std::string_view last);
bool isExploitPath(std::string_view normalized, const std::vector<std::string_view>& segments,
                   std::string_view last, int status);
bool mentionsOwnHost(std::string_view normalized, const std::vector<std::string>& own_hosts);

// Lower-cases text as full Unicode lower-casing does for every comparison with the ASCII tables
// here: ASCII letters, and U+0130 and U+212A, which lower-case to "i" and "k".
void lowerForMatch(std::string_view s, std::string& out);

// The crawler catalog: operators and the product names their crawlers put in user agents.
struct crawlerOperator {
  std::string Operator;
  std::vector<std::string> Claims;
};
struct crawlerList {
  std::string Version;
  std::vector<crawlerOperator> Crawlers;
};

class crawlerCatalog {
 public:
  crawlerList list;
  // Every claim in file order, and the same ordered by length (longest first, stable).
  std::vector<std::string> crawlerClaims;
  std::vector<std::string> crawlerClaimsByLength;

  // CrawlerClaims gives the claims a user agent makes, in catalog order. Longer claims are
  // tried first and their text blanked, so a claim inside a longer one does not count.
  std::vector<std::string_view> CrawlerClaims(std::string_view user_agent) const;
  // The same test without building the list.
  bool ClaimsAny(std::string_view user_agent) const;

 private:
  friend base::Result<crawlerCatalog> loadCrawlers(std::string_view text);
  void index();
  // Claim indexes by length order, and a filter of every claim's first two lower-case bytes.
  std::vector<size_t> byLengthIndex_;
  std::vector<std::string> lowerClaims_;  // in file order
  std::array<uint64_t, 1024> pairs_{};
  bool filtered_ = true;
};

// loadCrawlers decodes a catalog text; errors read "crawlers.json: " and the decoder's error.
base::Result<crawlerCatalog> loadCrawlers(std::string_view text);
// The catalog built into the program, decoded on first use. A built-in catalog that does not
// decode stops the program with the error on standard error.
const crawlerCatalog& builtinCrawlers();
// The built-in catalog's text.
extern const std::string_view kCrawlersJSON;

// CrawlerClaims of the built-in catalog.
std::vector<std::string_view> CrawlerClaims(std::string_view user_agent);

}  // namespace stelvarin::collectors::k8s
