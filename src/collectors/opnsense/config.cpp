// Reading the firewall's configuration document with expat. Nothing in the document is ever
// expanded: a reference to an entity other than the five predefined ones (and character
// references) fails, as do external entities and encodings other than UTF-8, so the document
// cannot make the reader fetch anything or grow without bound.
#include "collectors/opnsense/config.h"

// Debian builds expat with DTD support, whose declarations the header shows only on request.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace stelvarin::collectors::opnsense {

namespace {

// Put before parse failures only. An error from the reader function is passed on without it, since
// it says nothing about the XML.
constexpr std::string_view kInvalid = "config.xml is not valid XML: ";
// The longest path any wanted element has.
constexpr size_t kKeptLevels = 6;
// 10000-01-01T00:00:00Z: later revision times are not believable and would not fit a time point.
constexpr double kMaxRevisionSeconds = 253402300800.0;

// The heap accounting of the tokenizer, per thread so that parses on different threads (a
// collection and an identity read) keep their own figures.
struct heapAccount {
  // Counts the bytes that expat asked for; the header in front of each block is not included.
  size_t live = 0;
  size_t peak = 0;
  size_t cap = kConfigParserHeapCap;
};
// Points to the account of the parse running on this thread and is null otherwise, in which case
// the allocation functions work without counting or limit.
thread_local heapAccount* tls_account = nullptr;
// Kept apart from the account because that lives on the stack of run() and is gone when the figure
// is asked for.
thread_local size_t tls_last_peak = 0;

// Each block starts with its size. The header is as wide as the strictest alignment, so the
// pointer behind it is aligned as malloc's would be.
constexpr size_t kHeader = alignof(std::max_align_t);

void* accountedMalloc(size_t n) {
  heapAccount* a = tls_account;
  // Reaching the cap looks to expat like exhausted memory, so the parse ends with an error and not
  // with a larger heap.
  if (a && a->live + n > a->cap) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  if (a) {
    a->live += n;
    a->peak = std::max(a->peak, a->live);
  }
  return p + kHeader;
}

void accountedFree(void* ptr) {
  if (!ptr) return;
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  size_t n;
  std::memcpy(&n, p, sizeof n);
  // The count is unsigned; taking at most what is live keeps it from wrapping around to a huge
  // value.
  if (tls_account) tls_account->live -= std::min(n, tls_account->live);
  std::free(p);
}

// Both failure paths return null and leave the old block and its stored size as they were, as
// callers of realloc expect.
void* accountedRealloc(void* ptr, size_t n) {
  if (!ptr) return accountedMalloc(n);
  auto* p = static_cast<unsigned char*>(ptr) - kHeader;
  size_t old;
  std::memcpy(&old, p, sizeof old);
  heapAccount* a = tls_account;
  // Only growth is checked against the cap, and only by the difference: going from 40 to 100 bytes
  // needs room for 60 more.
  if (a && n > old && a->live + (n - old) > a->cap) return nullptr;
  auto* q = static_cast<unsigned char*>(std::realloc(p, n + kHeader));
  if (!q) return nullptr;
  std::memcpy(q, &n, sizeof n);
  if (a) {
    // With 100 bytes live, a block growing from 40 to 60 gives 100 - 40 + 60 = 120.
    a->live = a->live - std::min(old, a->live) + n;
    a->peak = std::max(a->peak, a->live);
  }
  return q + kHeader;
}

const XML_Memory_Handling_Suite kSuite = {accountedMalloc, accountedRealloc, accountedFree};

// Drops a namespace prefix: "a:b" becomes "b". Names with an empty part or more than one colon,
// such as ":b", "a:" or "a:b:c", come back unchanged.
std::string_view localName(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  if (name.find(':', colon + 1) != std::string_view::npos) return name;
  return name.substr(colon + 1);
}

// The fixed paths joined with "/".
constexpr std::array<std::string_view, 14> kFixedPaths = {
    "opnsense/revision/time",
    "opnsense/revision/username",
    "opnsense/revision/description",
    "opnsense/OPNsense/IDS/general/enabled",
    "opnsense/OPNsense/IDS/general/ips",
    "opnsense/OPNsense/wireguard/general/enabled",
    "opnsense/OPNsense/IPsec/general/enabled",
    "opnsense/OPNsense/OpenVPN/Instances/Instance/enabled",
    "opnsense/OPNsense/Kea/dhcp4/general/enabled",
    "opnsense/OPNsense/Kea/dhcp6/general/enabled",
    "opnsense/OPNsense/unboundplus/general/enabled",
    "opnsense/unbound/enable",
    "opnsense/OPNsense/dnsmasq/enable",
    "opnsense/dnsmasq/enable",
};

// Which of the three four-element patterns a path matches.
enum class pattern { kNone, kInterfaceIf, kDhcpdEnable, kOpenVPNDisable };

// The third name may be anything. For interfaces it is the key under which the value is stored.
pattern matchPattern(const std::string* names, size_t n) {
  if (n != 4 || names[0] != "opnsense") return pattern::kNone;
  if (names[1] == "interfaces" && names[3] == "if") return pattern::kInterfaceIf;
  if (names[1] == "dhcpd" && names[3] == "enable") return pattern::kDhcpdEnable;
  if (names[1] == "openvpn" && names[3] == "disable") return pattern::kOpenVPNDisable;
  return pattern::kNone;
}

// Could a path of n elements starting with these two names be one of the fixed paths?
bool fixedCandidate(const std::string* names, size_t n) {
  // Spares most elements the join and the search. The fixed paths have three to six names, and a
  // new one with a different second name has to be allowed here too or it is never found.
  if (n < 3 || n > kKeptLevels || names[0] != "opnsense") return false;
  const std::string& second = names[1];
  return second == "revision" || second == "OPNsense" || second == "unbound" || second == "dnsmasq";
}

void joinPath(const std::string* names, size_t n, std::string& out) {
  out.clear();
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += names[i];
  }
}

bool isFixed(std::string_view joined) {
  return std::find(kFixedPaths.begin(), kFixedPaths.end(), joined) != kFixedPaths.end();
}

std::optional<std::chrono::sys_seconds> parseRevisionTime(std::string_view text) {
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number; trailing characters make it invalid.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan". The range has to be checked before the cast below,
  // because converting a double that does not fit the integer is undefined. The cast drops the
  // fraction, so 1733740521.42 becomes 1733740521.
  if (!std::isfinite(v) || v <= 0 || v >= kMaxRevisionSeconds) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(v)));
}

// Applies one wanted element given its joined path and, for the patterns, its key.
void applyJoined(configInfo& r, std::string_view joined, pattern pat, const std::string& key,
                 std::string_view text, int& disabled) {
  // The patterns are handled first and return without looking at joined, which may still hold the
  // path of an earlier element when onEnd calls this.
  switch (pat) {
    case pattern::kInterfaceIf:
      // Once the map is full, new interfaces are dropped without an error, but one already in it
      // can still be given a new value.
      if (!text.empty() &&
          (r.Interfaces.size() < kConfigMaxInterfaces || r.Interfaces.contains(key))) {
        r.Interfaces[key] = std::string(text);
      }
      return;
    case pattern::kDhcpdEnable:
      // In the patterns any text other than an empty one or "0" counts as set, whereas the fixed
      // switches below accept only "1".
      if (!text.empty() && text != "0") r.DHCP = true;
      return;
    case pattern::kOpenVPNDisable:
      if (!text.empty() && text != "0") ++disabled;
      return;
    case pattern::kNone:
      break;
  }
  // IDSEnabled and IPSMode take the value of the last such element, while VPN, DHCP and DNS are
  // only ever switched on. A path added to kFixedPaths without a branch of its own would end up in
  // the last branch and set DNS.
  const bool one = text == "1";
  if (joined == "opnsense/revision/time") {
    // An unusable time leaves HasRevision as it was, so the field tells whether RevisionTime means
    // anything.
    if (auto t = parseRevisionTime(text)) {
      r.RevisionTime = *t;
      r.HasRevision = true;
    }
  } else if (joined == "opnsense/revision/username") {
    r.RevisionUser = std::string(text);
  } else if (joined == "opnsense/revision/description") {
    r.RevisionDesc = std::string(text);
  } else if (joined == "opnsense/OPNsense/IDS/general/enabled") {
    r.IDSEnabled = one;
  } else if (joined == "opnsense/OPNsense/IDS/general/ips") {
    r.IPSMode = one;
  } else if (joined == "opnsense/OPNsense/wireguard/general/enabled" ||
             joined == "opnsense/OPNsense/IPsec/general/enabled" ||
             joined == "opnsense/OPNsense/OpenVPN/Instances/Instance/enabled") {
    if (one) r.VPN = true;
  } else if (joined == "opnsense/OPNsense/Kea/dhcp4/general/enabled" ||
             joined == "opnsense/OPNsense/Kea/dhcp6/general/enabled") {
    if (one) r.DHCP = true;
  } else if (isFixed(joined)) {
    // The four DNS resolver switches.
    if (one) r.DNS = true;
  }
}

bool predefinedOrCharRef(std::string_view name) {
  return (!name.empty() && name.front() == '#') || name == "amp" || name == "lt" || name == "gt" ||
         name == "apos" || name == "quot";
}

// Drives expat over one document and writes the wanted values straight into the result. The static
// handlers get the object back through expat's user data; onStart decides whether an element is
// wanted, onText gathers its text and onEnd applies it. The counters and the failure are not
// reset, so an object serves for one run.
class configParser {
 public:
  explicit configParser(configInfo& result) : result_(result) {}

  base::Status run(const configReader& read) {
    heapAccount account;
    // The account must be in place before the parser is created and stay until it is freed, so
    // that all of expat's allocations and frees are counted.
    tls_account = &account;
    // Naming the encoding here overrides what the document declares, which is why onXmlDecl has to
    // refuse other encodings itself.
    XML_Parser p = XML_ParserCreate_MM("UTF-8", &kSuite, nullptr);
    base::Status st = p ? parseWith(p, read) : base::Fail(std::string(kInvalid) + "out of memory");
    if (p) XML_ParserFree(p);
    tls_account = nullptr;
    tls_last_peak = account.peak;
    return st;
  }

 private:
  base::Status parseWith(XML_Parser p, const configReader& read) {
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    // With a default handler expat passes references to declared entities on instead of
    // expanding them; onDefault refuses them.
    XML_SetDefaultHandler(p, onDefault);
    XML_SetXmlDeclHandler(p, onXmlDecl);
    XML_SetStartDoctypeDeclHandler(p, onDoctype);
    XML_SetEntityDeclHandler(p, onEntityDecl);
    XML_SetSkippedEntityHandler(p, onSkippedEntity);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    // Attribute values are expanded by expat whatever the handlers; onStart refuses references
    // there too, and this bounds what an expansion could cost before that.
    XML_SetBillionLaughsAttackProtectionActivationThreshold(p, 1 << 20);

    for (;;) {
      // The reader fills expat's own buffer, which saves a copy. Reading in chunks means the
      // document is never held in memory as a whole.
      void* buf = XML_GetBuffer(p, static_cast<int>(kConfigChunk));
      if (!buf) return base::Fail(std::string(kInvalid) + "out of memory");
      auto n = read(static_cast<char*>(buf), kConfigChunk);
      if (!n) return base::Fail(n.error());
      // A read of zero bytes marks the end and is still passed to expat, which then reports a
      // document that was cut off.
      const bool final = *n == 0;
      if (XML_ParseBuffer(p, static_cast<int>(*n), final) != XML_STATUS_OK) {
        // When a handler stopped the parser, expat's own error says only that parsing was aborted,
        // so the reason kept in failure_ goes first.
        if (failure_) return base::Fail(std::string(kInvalid) + *failure_);
        return base::Fail(std::string(kInvalid) + XML_ErrorString(XML_GetErrorCode(p)) + " (line " +
                          std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                          std::to_string(XML_GetCurrentColumnNumber(p)) + ")");
      }
      if (final) break;
    }
    // Can be decided only at the end, since a disable element comes after the start of its
    // instance. With two instances and one disabled, 2 > 1 sets VPN; with both disabled, 2 > 2
    // does not.
    if (instances_ > disabled_) result_.VPN = true;
    return base::Ok();
  }

  // Keeps the first reason. Expat may still call some handlers after XML_StopParser, so the
  // element and text handlers check failure_ before doing anything.
  void fail(std::string why) {
    if (failure_) return;
    failure_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<configParser*>(ud);
    if (self->failure_) return;
    if (self->depth_ >= kConfigMaxDepth) {
      self->fail("elements nested deeper than " + std::to_string(kConfigMaxDepth) + " levels");
      return;
    }
    // Needed only when an entity was declared and the tag has attributes. XML_DefaultCurrent calls
    // onDefault at once with the tag as written, and inStartTag_ tells it to search that text.
    if (self->entitiesDeclared_ && atts && atts[0]) {
      // The raw start tag, to see whether an attribute value referred to a declared entity.
      self->inStartTag_ = true;
      XML_DefaultCurrent(self->parser_);
      self->inStartTag_ = false;
      if (self->failure_) return;
    }
    const size_t level = self->depth_++;
    // A child element discards the text its parent had so far and ends the parent's wanted state,
    // so only elements without children are applied.
    self->text_.clear();
    self->wanted_ = false;
    // Deeper elements are counted in depth_ but not named. No wanted path is that long, and the
    // names of their ancestors stay valid.
    if (level >= kKeptLevels) return;
    self->names_[level].assign(localName(name));
    const size_t n = level + 1;
    const std::string* names = self->names_.data();
    self->pattern_ = matchPattern(names, n);
    if (self->pattern_ != pattern::kNone) {
      self->wanted_ = true;
    } else if (fixedCandidate(names, n)) {
      joinPath(names, n, self->joined_);
      self->wanted_ = isFixed(self->joined_);
    }
    if (n == 3 && names[0] == "opnsense" && names[1] == "openvpn" &&
        (names[2] == "openvpn-server" || names[2] == "openvpn-client")) {
      ++self->instances_;
    }
  }

  static void XMLCALL onEnd(void* ud, const XML_Char*) {
    auto* self = static_cast<configParser*>(ud);
    if (self->failure_) return;
    if (self->wanted_) {
      // depth_ still includes the element being closed, so at 4 the third name is the key of a
      // pattern. Fixed paths of that length get it too but do not use it.
      const std::string key = self->depth_ == 4 ? self->names_[2] : std::string();
      applyJoined(self->result_, self->joined_, self->pattern_, key, base::TrimSpace(self->text_),
                  self->disabled_);
    }
    self->text_.clear();
    self->wanted_ = false;
    // Comes after the value is applied, because the key above depends on the depth.
    if (self->depth_ > 0) --self->depth_;
  }

  static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    auto* self = static_cast<configParser*>(ud);
    if (!self->wanted_ || self->failure_) return;
    // Expat may deliver the text of one element in several pieces, so the limit applies to the
    // sum. It counts the text before trimming.
    if (self->text_.size() + static_cast<size_t>(len) > kConfigMaxText) {
      self->fail("text of an element exceeds " + std::to_string(kConfigMaxText) + " bytes");
      return;
    }
    self->text_.append(s, static_cast<size_t>(len));
  }

  // Serves two callers: onStart, which sends it a whole start tag, and expat itself, which sends
  // whatever has no handler of its own, such as comments and references to declared entities.
  static void XMLCALL onDefault(void* ud, const XML_Char* s, int len) {
    auto* self = static_cast<configParser*>(ud);
    if (self->failure_ || len <= 0) return;
    std::string_view data(s, static_cast<size_t>(len));
    if (self->inStartTag_) {
      // In b="&amp;&x;" the first reference passes and the second fails with the name "x". If the
      // semicolon is missing, the rest of the tag is taken as the name.
      for (size_t amp = data.find('&'); amp != std::string_view::npos;
           amp = data.find('&', amp + 1)) {
        size_t semi = data.find(';', amp);
        std::string_view ref = data.substr(
            amp + 1, semi == std::string_view::npos ? std::string_view::npos : semi - amp - 1);
        if (!predefinedOrCharRef(ref)) {
          self->fail("reference to entity \"" + std::string(ref) + "\" is not allowed");
          return;
        }
      }
      return;
    }
    // Expat passes a reference as a piece of its own, so the first character is enough to tell it.
    // Cutting the first and last characters turns "&x;" into "x" for the message.
    if (data.front() == '&' || data.front() == '%') {
      self->fail("reference to entity \"" + std::string(data.substr(1, data.size() - 2)) +
                 "\" is not allowed");
    }
  }

  static void XMLCALL onXmlDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
    auto* self = static_cast<configParser*>(ud);
    // A declaration without an encoding is accepted, and case does not matter.
    if (encoding && !base::EqualFold(encoding, "UTF-8")) {
      self->fail(std::string("encoding \"") + encoding + "\" is not supported");
    }
  }

  static void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char* sysid, const XML_Char*,
                                int) {
    // A document type without a system identifier passes, so a document may have an internal
    // subset; the entity handler then sees what it declares.
    if (sysid) static_cast<configParser*>(ud)->fail("external document type is not allowed");
  }

  static void XMLCALL onEntityDecl(void* ud, const XML_Char* name, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char* systemId, const XML_Char*,
                                   const XML_Char* notationName) {
    auto* self = static_cast<configParser*>(ud);
    if (systemId || notationName) {
      self->fail(std::string("external entity \"") + name + "\" is not allowed");
      return;
    }
    // Declaring an internal entity is allowed and only noted. It is a reference to it that fails.
    self->entitiesDeclared_ = true;
  }

  static void XMLCALL onSkippedEntity(void* ud, const XML_Char* name, int) {
    static_cast<configParser*>(ud)->fail(std::string("reference to entity \"") + name +
                                         "\" is not allowed");
  }

  configInfo& result_;
  XML_Parser parser_ = nullptr;
  std::array<std::string, kKeptLevels> names_;
  // Number of open elements, including those too deep to have an entry in names_.
  size_t depth_ = 0;
  bool wanted_ = false;
  pattern pattern_ = pattern::kNone;
  // Written only when a path might be one of the fixed ones, so it can be out of date while a
  // pattern is being matched.
  std::string joined_;
  std::string text_;
  int instances_ = 0;
  int disabled_ = 0;
  bool entitiesDeclared_ = false;
  bool inStartTag_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

// Values are written during the parse, so on failure the result is cleared again and the caller
// never gets half a document.
base::Status parseConfig(const configReader& read, configInfo& result) {
  result = configInfo{};
  configParser parser(result);
  auto st = parser.run(read);
  if (!st) result = configInfo{};
  return st;
}

base::Status parseConfig(std::string_view doc, configInfo& result) {
  return parseConfig(
      [&doc](char* buf, size_t cap) -> base::Result<size_t> {
        size_t n = std::min(cap, doc.size());
        if (n > 0) std::memcpy(buf, doc.data(), n);
        doc.remove_prefix(n);
        return n;
      },
      result);
}

base::Status parseConfigFd(int fd, configInfo& result) {
  return parseConfig(
      [fd](char* buf, size_t cap) -> base::Result<size_t> {
        // A read interrupted by a signal is repeated and not reported. The descriptor is left open
        // for the caller to close.
        for (;;) {
          ssize_t n = ::read(fd, buf, cap);
          if (n >= 0) return static_cast<size_t>(n);
          if (errno != EINTR) return base::Fail(base::ErrnoError("read", "config.xml", errno));
        }
      },
      result);
}

// Makes the same decision as onStart, but for a path given as a whole. Names are compared as they
// are, without removing a prefix.
bool wantedConfigPath(const std::vector<std::string>& path) {
  if (matchPattern(path.data(), path.size()) != pattern::kNone) return true;
  if (!fixedCandidate(path.data(), path.size())) return false;
  std::string joined;
  joinPath(path.data(), path.size(), joined);
  return isFixed(joined);
}

// Applies one value outside a parse. The text is not trimmed here, and the OpenVPN instances are
// not counted: the caller gets the number of disabled ones and has to work out VPN from it.
void applyConfigValue(configInfo& result, const std::vector<std::string>& path,
                      std::string_view text, int& disabledOpenVPN) {
  pattern pat = matchPattern(path.data(), path.size());
  std::string joined;
  joinPath(path.data(), path.size(), joined);
  // A pattern matches only paths of four names, so path[2] exists whenever it is read.
  applyJoined(result, joined, pat, pat == pattern::kNone ? std::string() : path[2], text,
              disabledOpenVPN);
}

// Gives the figure of the last parse finished on the calling thread, whether it succeeded or not,
// and 0 if there was none.
size_t lastConfigParserPeakHeap() { return tls_last_peak; }

}  // namespace stelvarin::collectors::opnsense
