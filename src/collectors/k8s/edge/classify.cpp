/*
 * Sorts an access record into request classes by its path, status, method, headers and user agent.
 * Classify turns the path into one canonical lower-case form, splits it into segments and runs
 * independent tests on them, so one record can carry several classes. The rest decodes a JSON list
 * of crawler claims into a catalog whose index must be built before a user agent is looked up.
 * Both halves compare text folded by lowerForMatch, which is why the tables here hold lower-case
 * entries. Scratch buffers are thread_local, so their memory is reused from call to call.
 */
#include "collectors/k8s/edge/classify.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"

namespace stelvarin::collectors::k8s {

namespace {

using std::string_view;

const std::vector<string_view> kSecretDirs = {".git", ".svn", ".hg", ".ssh", ".aws"};
const std::vector<string_view> kSecretFileNames = {".npmrc",      ".pypirc",    ".htpasswd",
                                                   "values.yaml", "web.config", ".ds_store"};
const std::vector<string_view> kSecretExtensions = {".pem",    ".key", ".p12", ".pfx", ".sql",
                                                    ".sqlite", ".bak", ".old", ".swp"};
// Matched against the first segment alone, whereas kAdminPages is matched at any depth.
const std::vector<string_view> kAdminRoots = {"server-status", "actuator", "console", "solr",
                                              "jenkins"};
const std::vector<string_view> kAdminPages = {"wp-admin", "wp-login.php", "xmlrpc.php",
                                              "phpmyadmin", "phpinfo.php"};
const std::vector<string_view> kGraphqlPaths = {"/graphql", "/api/graphql", "/v1/graphql"};

bool inTable(string_view s, const std::vector<string_view>& table) {
  for (string_view t : table) {
    if (s == t) return true;
  }
  return false;
}

bool contains(string_view s, string_view needle) { return s.find(needle) != string_view::npos; }

// Returns -1 for a byte that is not a hex digit, which percentDecode uses to detect a malformed
// escape.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every percent escape, or none when one is malformed; "+" stays.
void percentDecode(string_view s, std::string& out) {
  out.clear();
  if (s.find('%') == string_view::npos) {
    out.assign(s);
    return;
  }
  // A full check runs before anything is decoded, so a bad escape late in the text cannot leave
  // half-decoded output. "%4" fails on length and "%zz" on its digits; either way the input is
  // copied as it came.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0)) {
      out.assign(s);
      return;
    }
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The first pass has ruled out -1 here. "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
}

// Lexical clean of a rooted path: runs of "/" collapse, "." goes, ".." removes the segment
// before it (at the root it is dropped), no trailing "/".
void cleanRooted(string_view p, std::string& out) {
  out.clear();
  out.push_back('/');
  size_t n = p.size();
  size_t r = 0;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      // Reading p[r + 1] in the next test is in bounds: a "." at the end of the text has already
      // been taken by this branch.
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Cuts back to the slash before the last segment, keeping the root slash. "/a/b" has its
      // last slash at 2 and becomes "/a"; "/a" has it at 0 and becomes "/".
      if (out.size() > 1) {
        size_t slash = out.rfind('/');
        out.resize(slash == 0 ? 1 : slash);
      }
    } else {
      // The separator goes in only once a segment is present, since out already starts with the
      // root slash. No trailing slash can arise this way.
      if (out.size() != 1) out += '/';
      while (r < n && p[r] != '/') out += p[r++];
    }
  }
}

// The result keeps its dot and covers the last suffix alone: "dump.sql.old" gives ".old". A name
// without a dot gives an empty view, which equals no table entry.
string_view extension(string_view last) {
  size_t dot = last.rfind('.');
  return dot == string_view::npos ? string_view{} : last.substr(dot);
}

bool isYAML(string_view ext) { return ext == ".yml" || ext == ".yaml"; }

// substr clamps its length, so an s shorter than p simply compares unequal.
bool startsWith(string_view s, string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(string_view s, string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Packs two bytes into a 16-bit key for the pair filter. "go" is 0x67, 0x6F and gives 0x676F, or
// 26479.
inline unsigned pairKey(unsigned char a, unsigned char b) { return (unsigned{a} << 8) | b; }

}  // namespace

// Bit i stands for kClassNames[i], so the two must stay in the same order. The names come out in
// bit order, not in the order in which classes were added.
std::vector<string_view> ClassSet::Names() const {
  std::vector<string_view> out;
  for (size_t i = 0; i < kClassCount; ++i) {
    if ((bits >> i) & 1u) out.push_back(kClassNames[i]);
  }
  return out;
}

// Folds ASCII letters plus two code points whose lower-case match is an ASCII letter: U+0130
// becomes "i" and U+212A, the Kelvin sign, becomes "k". Other multi-byte text is copied unchanged.
void lowerForMatch(string_view s, std::string& out) {
  // The input size is enough room, because both special folds replace several bytes with one. The
  // final resize trims what they saved.
  out.resize(s.size());
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out[w++] = base::LowerASCII(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = base::DecodeRune(s, i, cp);
    if (n > 1 && (cp == 0x130 || cp == 0x212A)) {
      out[w++] = cp == 0x130 ? 'i' : 'k';
    } else {
      for (size_t k = 0; k < n; ++k) out[w++] = s[i + k];
    }
    i += n;
  }
  out.resize(w);
}

// Decoding must come before cleaning, so that escaped dots and slashes count as path syntax:
// "/a/%2E%2E/B" becomes "/a/../B", then "/a/../b", then "/b". out must not be a view's backing
// store still in use, as it is rewritten.
void normalizePathInto(string_view path, std::string& out) {
  thread_local std::string decoded, lowered;
  percentDecode(path, decoded);
  lowerForMatch(decoded, lowered);
  cleanRooted(lowered, out);
}

std::string normalizePath(string_view path) {
  std::string out;
  normalizePathInto(path, out);
  return out;
}

// The segments are views into normalized, so its storage must outlive them unchanged. There is at
// least one segment: "/" yields a single empty one, which lets Classify use segs[0] and
// segs.back() without a check.
void pathSegments(string_view normalized, std::vector<string_view>& out) {
  out.clear();
  while (!normalized.empty() && normalized.front() == '/') normalized.remove_prefix(1);
  while (!normalized.empty() && normalized.back() == '/') normalized.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = normalized.find('/', start);
    if (slash == string_view::npos) {
      out.push_back(normalized.substr(start));
      return;
    }
    out.push_back(normalized.substr(start, slash - start));
    start = slash + 1;
  }
}

bool anySegment(const std::vector<string_view>& segments, const std::vector<string_view>& table) {
  for (string_view s : segments) {
    if (inTable(s, table)) return true;
  }
  return false;
}

// Directory names count at any depth, while file names and extensions are tested on the last
// segment. The prefix tests also catch variants such as ".env.local" or "docker-compose.prod.yml".
bool isSecretFile(const std::vector<string_view>& segments, string_view last) {
  if (anySegment(segments, kSecretDirs)) return true;
  // The pair must be adjacent, because "config.json" alone is too common a name to count.
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i] == ".docker" && segments[i + 1] == "config.json") return true;
  }
  string_view ext = extension(last);
  return startsWith(last, ".env") || inTable(last, kSecretFileNames) ||
         inTable(ext, kSecretExtensions) || startsWith(last, "id_rsa") ||
         startsWith(last, "wp-config.php") || (startsWith(last, "docker-compose") && isYAML(ext)) ||
         (startsWith(last, "secrets") && (isYAML(ext) || ext == ".json")) ||
         startsWith(last, "credentials.");
}

bool isExploitPath(string_view normalized, const std::vector<string_view>& segments,
                   string_view last, int status) {
  if (contains(normalized, "/etc/passwd") || contains(normalized, "/proc/self") ||
      contains(normalized, "win.ini")) {
    return true;
  }
  for (string_view s : segments) {
    if (s == "cgi-bin") return true;
  }
  // PHP paths count only when the server answered 404. The ".php/" test covers a script name
  // followed by further segments, as in "/x.php/y".
  return status == 404 && (endsWith(last, ".php") || contains(normalized, ".php/"));
}

bool mentionsOwnHost(string_view normalized, const std::vector<std::string>& own_hosts) {
  thread_local std::string lowered;
  for (const std::string& h : own_hosts) {
    string_view host = h;
    bool plain = true;
    // Hosts already in lower-case ASCII are used in place; the others are folded into the scratch
    // buffer first.
    for (unsigned char c : host) {
      if ((c >= 'A' && c <= 'Z') || c >= 0x80) {
        plain = false;
        break;
      }
    }
    if (!plain) {
      lowerForMatch(host, lowered);
      host = lowered;
    }
    // Very short names would match ordinary paths by accident, and a wildcard pattern is not
    // literal text. The size test comes first, so front() is not called on an empty host.
    if (host.size() <= 3 || host.front() == '*') continue;
    if (contains(normalized, host)) return true;
  }
  return false;
}

ClassSet Classify(const accessRecord& rec, const std::vector<std::string>& own_hosts, bool blind) {
  thread_local std::string norm;
  thread_local std::vector<string_view> segs;
  // segs points into norm, so norm must not be touched again until the tests below are done.
  normalizePathInto(rec.Path, norm);
  pathSegments(norm, segs);
  string_view last = segs.back();
  ClassSet out;
  if (isSecretFile(segs, last)) out.Add(Class::SecretFile);
  if (inTable(segs[0], kAdminRoots) ||
      (segs.size() >= 2 && segs[0] == "manager" && segs[1] == "html") ||
      anySegment(segs, kAdminPages)) {
    out.Add(Class::AdminProbe);
  }
  if (isExploitPath(norm, segs, last, rec.Status)) out.Add(Class::ExploitPath);
  // blind suppresses this class whatever the headers say. The content type is folded only if both
  // other headers are empty, since either of them settles the matter.
  if (serverActionCandidate(rec) && !blind) {
    thread_local std::string ctype;
    bool component = false;
    if (rec.NextAction.empty() && rec.RSC.empty()) {
      lowerForMatch(rec.ContentType, ctype);
      component = contains(ctype, "text/x-component");
    }
    if (!rec.NextAction.empty() || !rec.RSC.empty() || component) out.Add(Class::ServerAction);
  }
  // This is a whole-path match, not a prefix: "/graphql/" counts, as cleaning drops its last
  // slash, but "/graphql/x" does not.
  if (rec.Method == "POST" && rec.Status == 404 && inTable(norm, kGraphqlPaths)) {
    out.Add(Class::GraphqlProbe);
  }
  if (builtinCrawlers().ClaimsAny(rec.UserAgent)) out.Add(Class::CrawlerClaim);
  if (mentionsOwnHost(norm, own_hosts)) out.Add(Class::TargetedPath);
  return out;
}

// --- crawler catalog -------------------------------------------------------------------------

void crawlerCatalog::index() {
  crawlerClaims.clear();
  for (const auto& op : list.Crawlers) {
    for (const auto& c : op.Claims) crawlerClaims.push_back(c);
  }
  byLengthIndex_.resize(crawlerClaims.size());
  for (size_t i = 0; i < byLengthIndex_.size(); ++i) byLengthIndex_[i] = i;
  std::stable_sort(byLengthIndex_.begin(), byLengthIndex_.end(), [&](size_t a, size_t b) {
    return crawlerClaims[a].size() > crawlerClaims[b].size();
  });
  crawlerClaimsByLength.clear();
  for (size_t i : byLengthIndex_) crawlerClaimsByLength.push_back(crawlerClaims[i]);
  lowerClaims_.clear();
  pairs_.fill(0);
  filtered_ = true;
  for (const auto& c : crawlerClaims) {
    std::string low;
    lowerForMatch(c, low);
    if (low.size() >= 2) {
      unsigned k = pairKey(static_cast<unsigned char>(low[0]), static_cast<unsigned char>(low[1]));
      // pairs_ is a bit set over the first two bytes of the folded claims. Key 26479 for "go"
      // lands in word 413, bit 47.
      pairs_[k >> 6] |= uint64_t{1} << (k & 63);
    } else {
      filtered_ = false;  // a claim of one byte or none passes no pair filter
    }
    lowerClaims_.push_back(std::move(low));
  }
}

bool crawlerCatalog::ClaimsAny(string_view user_agent) const {
  if (user_agent.empty()) return false;
  thread_local std::string low;
  lowerForMatch(user_agent, low);
  // Every claim that the blanking keeps occurs in the lower-cased text, and the claim that is
  // tried first (the longest that occurs) is always kept: the text claims something exactly
  // when some claim occurs in it.
  bool candidate = false;
  for (size_t i = 0; i + 1 < low.size() && !candidate; ++i) {
    unsigned k =
        pairKey(static_cast<unsigned char>(low[i]), static_cast<unsigned char>(low[i + 1]));
    candidate = (pairs_[k >> 6] >> (k & 63)) & 1u;
  }
  // Without a byte pair that starts some claim, no claim of two or more bytes can occur, so the
  // search is skipped. A hit proves nothing by itself and leads to the full search.
  if (!candidate && filtered_) return false;
  for (const auto& c : lowerClaims_) {
    if (low.find(c) != std::string::npos) return true;
  }
  return false;
}

// Takes claims longest first and blanks each one found, so a shorter claim inside a longer one is
// not reported. With claims "foobot-image" and "foobot", the text "foobot-image/1.0" becomes "
// /1.0" and yields just the first. The returned views are valid no longer than the catalog.
std::vector<string_view> crawlerCatalog::CrawlerClaims(string_view user_agent) const {
  std::vector<string_view> out;
  if (user_agent.empty() || !ClaimsAny(user_agent)) return out;
  std::string work;
  lowerForMatch(user_agent, work);
  std::vector<bool> marked(crawlerClaims.size());
  for (size_t idx : byLengthIndex_) {
    const std::string& claim = lowerClaims_[idx];
    size_t pos = work.find(claim);
    if (pos == std::string::npos) continue;
    marked[idx] = true;
    // An empty claim is found at every position, so the loop below would never end.
    if (claim.empty()) continue;
    std::string next;
    size_t from = 0;
    for (; pos != std::string::npos; pos = work.find(claim, from)) {
      next.append(work, from, pos - from);
      // A space instead of plain removal keeps the neighbours apart: cutting "foobot" out of
      // "foofoobotbot" would otherwise form a new "foobot".
      next += ' ';
      from = pos + claim.size();
    }
    next.append(work, from, std::string::npos);
    work.swap(next);
  }
  // Walking the marks restores list order, which the search by length had given up.
  for (size_t i = 0; i < crawlerClaims.size(); ++i) {
    if (marked[i]) out.push_back(crawlerClaims[i]);
  }
  return out;
}

namespace {

using base::MemberFold;

// A missing or null member succeeds and leaves out as it was; another non-string type is an error
// that names the key.
base::Status decodeString(const base::Json& obj, string_view key, std::string& out) {
  const base::Json* v = MemberFold(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    return base::Fail("cannot decode " + std::string(base::JsonTypeName(*v)) + " into \"" +
                      std::string(key) + "\" of type string");
  }
  out = v->get<std::string>();
  return {};
}

// Null is accepted wherever a value may stand below the top level, and the first wrong type fails
// the whole list.
base::Result<crawlerList> decodeList(string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail("cannot decode " + std::string(base::JsonTypeName(*doc)) +
                      " into the crawler list");
  }
  crawlerList list;
  if (auto st = decodeString(*doc, "version", list.Version); !st) return base::Fail(st.error());
  const base::Json* crawlers = MemberFold(*doc, "crawlers");
  if (crawlers && !crawlers->is_null()) {
    if (!crawlers->is_array()) {
      return base::Fail("cannot decode " + std::string(base::JsonTypeName(*crawlers)) +
                        " into \"crawlers\" of type list");
    }
    for (const auto& entry : *crawlers) {
      crawlerOperator op;
      // A null entry is kept as an operator without values, and a null claim below as an empty
      // string, so neither is dropped.
      if (entry.is_null()) {
        list.Crawlers.push_back(std::move(op));
        continue;
      }
      if (!entry.is_object()) {
        return base::Fail("cannot decode " + std::string(base::JsonTypeName(entry)) +
                          " into a crawler entry");
      }
      if (auto st = decodeString(entry, "operator", op.Operator); !st) {
        return base::Fail(st.error());
      }
      const base::Json* claims = MemberFold(entry, "claims");
      if (claims && !claims->is_null()) {
        if (!claims->is_array()) {
          return base::Fail("cannot decode " + std::string(base::JsonTypeName(*claims)) +
                            " into \"claims\" of type list");
        }
        for (const auto& c : *claims) {
          if (c.is_null()) {
            op.Claims.emplace_back();
            continue;
          }
          if (!c.is_string()) {
            return base::Fail("cannot decode " + std::string(base::JsonTypeName(c)) +
                              " into a claim of type string");
          }
          op.Claims.push_back(c.get<std::string>());
        }
      }
      list.Crawlers.push_back(std::move(op));
    }
  }
  return list;
}

}  // namespace

base::Result<crawlerCatalog> loadCrawlers(string_view text) {
  auto list = decodeList(text);
  if (!list) return base::Fail(base::Wrap(list.error(), "crawlers.json"));
  crawlerCatalog cat;
  cat.list = std::move(*list);
  // Must follow the move of the list, since both lookups read what index derives from it.
  cat.index();
  return cat;
}

const crawlerCatalog& builtinCrawlers() {
  // Built once, on first use; C++ makes concurrent first callers wait for the initialization to
  // finish.
  static const crawlerCatalog catalog = [] {
    auto loaded = loadCrawlers(kCrawlersJSON);
    if (!loaded) {
      // A list that does not load ends the process with status 2. _Exit runs no destructors or
      // atexit handlers, hence the explicit flush before it.
      std::fprintf(stderr, "%s\n", loaded.error().Text().c_str());
      std::fflush(stderr);
      std::_Exit(2);
    }
    return std::move(*loaded);
  }();
  return catalog;
}

std::vector<string_view> CrawlerClaims(string_view user_agent) {
  return builtinCrawlers().CrawlerClaims(user_agent);
}

}  // namespace stelvarin::collectors::k8s
