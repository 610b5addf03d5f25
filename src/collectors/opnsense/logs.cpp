/*
 * Turns lines of the intrusion detection event log, the packet filter log and the audit and SSH
 * log into counts. Each tally has an add() that takes one line, parses it, and raises totals and
 * per-key counters, so state builds up from line to line. Events go through a streaming JSON
 * reader that keeps just the listed members, filter records are split at commas, and login
 * messages are matched with regular expressions. Lines that do not fit are skipped, and the event
 * and filter tallies count them as unparsed.
 */
#include "collectors/opnsense/logs.h"

#include <array>
#include <cstdio>
#include <span>
#include <string>

#include "base/decimal.h"
#include "base/json.h"
#include "base/re2.h"
#include "base/strings.h"
#include "collectors/opnsense/tailer.h"

namespace stelvarin::collectors::opnsense {

namespace {

// ---- Event log ----

enum class Field {
  // Zero stands for a member that is not listed or no longer pending. The last enumerator, kCount,
  // is no field but the size of the rank table, so new fields go before it.
  kNone,
  kEventType,
  kSrcIP,
  kAlert,
  kStats,
  kAction,
  kSignatureID,
  kSignature,
  kCategory,
  kSeverity,
  kCapture,
  kKernelPackets,
  kKernelDrops,
  kCount
};
enum class Kind { kString, kNumber, kObject };
// The object whose members are being read. kOther covers arrays and unlisted objects, in which no
// key matches, so a "src_ip" nested in one cannot replace the one at the top.
enum class Scope { kTop, kAlert, kStats, kCapture, kOther };

struct member {
  std::string_view key;
  Field field;
  Kind kind;
};

// A key is looked up in the table of its own scope alone, so the same name may mean different
// things at different depths. A new entry also needs a Field, and a place in stringField(),
// number() or start_object() to store or open it.
constexpr member kTopMembers[] = {{"event_type", Field::kEventType, Kind::kString},
                                  {"src_ip", Field::kSrcIP, Kind::kString},
                                  {"alert", Field::kAlert, Kind::kObject},
                                  {"stats", Field::kStats, Kind::kObject}};
constexpr member kAlertMembers[] = {{"action", Field::kAction, Kind::kString},
                                    {"signature_id", Field::kSignatureID, Kind::kNumber},
                                    {"signature", Field::kSignature, Kind::kString},
                                    {"category", Field::kCategory, Kind::kString},
                                    {"severity", Field::kSeverity, Kind::kNumber}};
constexpr member kStatsMembers[] = {{"capture", Field::kCapture, Kind::kObject}};
constexpr member kCaptureMembers[] = {{"kernel_packets", Field::kKernelPackets, Kind::kNumber},
                                      {"kernel_drops", Field::kKernelDrops, Kind::kNumber}};

// Reads one event into an eveEvent, member by member. A member matched exactly outranks one
// matched without regard to case; among equals the later one wins.
class eveReader {
 public:
  explicit eveReader(eveEvent& ev) : ev_(ev) {}

  bool null() { return scalar(Kind::kObject, true); }
  bool boolean(bool) { return scalar(Kind::kObject, false); }
  // Integers arrive without their source text, so it is rebuilt with to_string; floats bring
  // theirs along.
  bool number_integer(base::Json::number_integer_t v) {
    return number(std::to_string(v), static_cast<double>(v));
  }
  bool number_unsigned(base::Json::number_unsigned_t v) {
    return number(std::to_string(v), static_cast<double>(v));
  }
  bool number_float(base::Json::number_float_t v, const base::Json::string_t& s) {
    return number(s, v);
  }
  // take() gives kNone for an unlisted or outranked member, for which stringField() has no target;
  // the string is then dropped and parsing goes on.
  bool string(base::Json::string_t& v) {
    if (!value(Kind::kString)) return false;
    if (std::string* dst = stringField(take())) *dst = std::move(v);
    return true;
  }
  bool binary(base::Json::binary_t&) { return scalar(Kind::kObject, false); }
  // Looks for an exact match in the first pass and ignores case in the second, giving rank 2 or 1.
  // With "src_ip" read first, a later "SRC_IP" has rank 1 against the held 2 and is ignored; in
  // the opposite order the exact one replaces it.
  bool key(base::Json::string_t& k) {
    pending_ = Field::kNone;
    pendingKind_ = Kind::kString;
    if (scopes_.empty()) return true;
    const auto members = membersOf(scopes_.back());
    for (int pass = 0; pass < 2 && pending_ == Field::kNone; ++pass) {
      for (const auto& m : members) {
        const bool match = pass == 0 ? k == m.key : base::EqualFold(k, m.key);
        if (!match) continue;
        pending_ = m.field;
        pendingKind_ = m.kind;
        pendingRank_ = pass == 0 ? 2 : 1;
        break;
      }
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (depth_++ == 0) {
      isObject_ = true;
      scopes_.push_back(Scope::kTop);
      return true;
    }
    // The depth was raised above, so value() cannot take this object for a scalar at the top; what
    // remains is the check that the pending member may be an object.
    if (!value(Kind::kObject)) return false;
    const Field f = pending_;
    const int rank = pendingRank_;
    pending_ = Field::kNone;
    Scope next = Scope::kOther;
    // An outranked object is still walked, but under kOther, so its members leave the stored ones
    // alone.
    if (f != Field::kNone && rank >= rank_[static_cast<int>(f)]) {
      rank_[static_cast<int>(f)] = rank;
      if (f == Field::kAlert) next = Scope::kAlert;
      if (f == Field::kStats) next = Scope::kStats;
      if (f == Field::kCapture) next = Scope::kCapture;
    }
    scopes_.push_back(next);
    return true;
  }
  bool end_object() {
    --depth_;
    scopes_.pop_back();
    pending_ = Field::kNone;
    return true;
  }
  // An array at the top stops the parser without setting either flag, which parseEveEvent()
  // reports as not being an object. Deeper down, an array is accepted under unlisted keys and is a
  // type error for listed ones, as no Kind stands for an array.
  bool start_array(std::size_t) {
    if (depth_++ == 0) return false;  // an event is an object
    if (pending_ != Field::kNone) return typeError();
    scopes_.push_back(Scope::kOther);
    return true;
  }
  bool end_array() {
    --depth_;
    scopes_.pop_back();
    return true;
  }

  bool isObject() const { return isObject_; }
  bool typeMismatch() const { return typeMismatch_; }

 private:
  static std::span<const member> membersOf(Scope s) {
    switch (s) {
      case Scope::kTop:
        return kTopMembers;
      case Scope::kAlert:
        return kAlertMembers;
      case Scope::kStats:
        return kStatsMembers;
      case Scope::kCapture:
        return kCaptureMembers;
      case Scope::kOther:
        break;
    }
    return {};
  }

  // Returning false makes the parser stop, so the flag is what tells this case from a syntax error
  // afterwards.
  bool typeError() {
    typeMismatch_ = true;
    return false;
  }
  // A value of the given kind for the pending member; false when its kind is wrong.
  bool value(Kind kind) {
    if (depth_ == 0) return false;  // a scalar in place of the event
    if (pending_ != Field::kNone && pendingKind_ != kind) return typeError();
    return true;
  }
  // A null keeps the member's value; any other scalar of no listed kind is a wrong type.
  bool scalar(Kind, bool isNull) {
    if (depth_ == 0) return false;
    if (pending_ != Field::kNone && !isNull) return typeError();
    pending_ = Field::kNone;
    return true;
  }
  // The pending member when its rank lets it replace what is held; kNone otherwise.
  Field take() {
    const Field f = pending_;
    pending_ = Field::kNone;
    // Equal ranks pass, which lets the later of two equal keys win.
    if (f == Field::kNone || pendingRank_ < rank_[static_cast<int>(f)]) return Field::kNone;
    rank_[static_cast<int>(f)] = pendingRank_;
    return f;
  }
  std::string* stringField(Field f) {
    switch (f) {
      case Field::kEventType:
        return &ev_.event_type;
      case Field::kSrcIP:
        return &ev_.src_ip;
      case Field::kAction:
        return &ev_.action;
      case Field::kSignature:
        return &ev_.signature;
      case Field::kCategory:
        return &ev_.category;
      case Field::kSignatureID:
        return &ev_.signature_id;
      case Field::kSeverity:
        return &ev_.severity;
      default:
        return nullptr;
    }
  }
  // The kernel counters are stored as doubles. The signature id and the severity are kept as text,
  // ready to serve as map keys and free of rounding.
  bool number(const std::string& text, double v) {
    if (!value(Kind::kNumber)) return false;
    const Field f = take();
    if (f == Field::kKernelPackets) {
      ev_.stats.kernel_packets = v;
    } else if (f == Field::kKernelDrops) {
      ev_.stats.kernel_drops = v;
    } else if (std::string* dst = stringField(f)) {
      *dst = text;
    }
    return true;
  }

  eveEvent& ev_;
  // One entry for each open object or array, pushed and popped in step with depth_.
  std::vector<Scope> scopes_;
  size_t depth_ = 0;
  Field pending_ = Field::kNone;
  Kind pendingKind_ = Kind::kString;
  int pendingRank_ = 0;
  // Rank of the value held for each field; 0 means none yet, so a first match of either rank is
  // taken.
  std::array<int, static_cast<size_t>(Field::kCount)> rank_{};
  bool isObject_ = false;
  bool typeMismatch_ = false;
};

// ---- Packet filter log ----

// ---- Audit log ----

RE2::Options latin1() {
  // Log lines may hold bytes that are not valid UTF-8. In Latin-1 every byte is a character, so a
  // user name with such bytes still matches.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& guiFailure() {
  // The name group is greedy and runs to the last "' from " that fits, so a name containing a
  // quote stays whole. The pattern is compiled once, on the first call.
  static const RE2 re(R"(^\S*:? ?Web GUI authentication error for '(.*)' from (\S+)\s*$)",
                      latin1());
  return re;
}
const RE2& guiSuccess() {
  static const RE2 re(R"(^\S*:? ?Successful login for user '(.*)' from:? (\S+)\s*$)", latin1());
  return re;
}
const RE2& sshFailure() {
  // The optional "invalid user " stays outside the group: "Failed password for invalid user bob
  // from A port 5022 ssh2" gives bob and A, so unknown and known accounts are counted under the
  // plain name.
  static const RE2 re(
      R"(^Failed (?:password|publickey|none|keyboard-interactive/pam) for (?:invalid user )?(.*) from (\S+) port \d+(?: ssh2)?\s*$)",
      latin1());
  return re;
}
const RE2& sshSuccess() {
  static const RE2 re(R"(^Accepted \S+ for (.*) from (\S+) port \d+(?: ssh2)?(?:: .*)?\s*$)",
                      latin1());
  return re;
}

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }
std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

}  // namespace

base::Result<eveEvent> parseEveEvent(std::string_view line) {
  std::string repaired;
  if (!base::ValidUTF8(line)) {
    // A payload text that is not UTF-8 must not cost the alert; bytes outside strings still
    // make the line invalid JSON.
    repaired = base::ToValidUTF8(line);
    // line now points into repaired, which is declared outside the block so that it outlives the
    // parse.
    line = repaired;
  }
  eveEvent ev;
  eveReader reader(ev);
  auto st = base::ParseJsonSax(line, reader);
  // The order of the checks picks the message. A type mismatch also makes the parse fail, so it is
  // tested first; then input that did not open an object; what is left is a syntax error inside
  // one.
  if (reader.typeMismatch()) return base::Fail("event has a member of the wrong type");
  if (!reader.isObject()) return base::Fail("event is not a JSON object");
  if (!st) return base::Fail(st.error());
  return ev;
}

void idsTally::add(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return;
  auto ev = parseEveEvent(line);
  if (!ev) {
    ++unparsed;
    return;
  }
  if (ev->event_type == "alert") {
    ++alerts;
    if (ev->action == "blocked") ++blocked;
    bump(bySeverity, ev->severity.empty() ? std::string_view("unknown") : ev->severity);
    ipText ip;
    // An alert whose source is not an address still counts in the totals, but not by source.
    if (canonicalIP(ev->src_ip, ip)) bump(sources, ip.view());
    bump(signatures, ev->signature_id);
    // The latest text for an id wins. Moving it out is fine, as the event is not read again.
    signatureNames[ev->signature_id] = std::move(ev->signature);
  } else if (ev->event_type == "stats") {
    lastStats = ev->stats;
  }
}

std::optional<filterRecord> parseFilterLog(std::string_view line) {
  auto parts = splitSyslog(line);
  if (!parts || parts->tag != "filterlog") return std::nullopt;
  std::string_view msg = base::TrimSpace(parts->message);
  // Fields 0 to 21 are the most any record uses.
  std::array<std::string_view, 22> f;
  size_t n = 0;
  // Fields past the array are counted but not stored. Empty fields count too: "a,,b" has three.
  for (size_t pos = 0;;) {
    const size_t comma = msg.find(',', pos);
    const std::string_view field =
        msg.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (n < f.size()) f[n] = field;
    ++n;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // The IP version in f[8] decides the layout, so at least nine fields are needed. Past that, a
  // short record merely leaves later values empty.
  if (n < 9) return std::nullopt;
  filterRecord r;
  r.iface = f[4];
  r.action = f[6];
  r.direction = f[7];
  std::string_view proto;
  if (f[8] == "4") {
    if (n >= 17) proto = f[16];
    if (n >= 19) r.source = f[18];
    if (n >= 22) r.port = f[21];
  } else if (f[8] == "6") {
    if (n >= 13) proto = f[12];
    if (n >= 16) r.source = f[15];
    if (n >= 19) r.port = f[18];
  } else {
    return std::nullopt;
  }
  // For other protocols the field at this position is not treated as a port.
  if (proto != "tcp" && proto != "udp") r.port = {};
  if (r.iface.empty() || r.action.empty()) return std::nullopt;
  return r;
}

void filterTally::add(std::string_view line) {
  auto r = parseFilterLog(line);
  if (!r) {
    // Every non-blank line that gives no record counts, including one with a different syslog tag.
    if (!base::TrimSpace(line).empty()) ++unparsed;
    return;
  }
  if (r->action == "pass") {
    bump(passed, r->iface);
    return;
  }
  if (r->action != "block" && r->action != "reject") return;
  bump(blocked, r->iface);
  // Sources and ports are counted for inbound traffic alone; blocked counts both directions.
  if (r->direction != "in") return;
  ipText ip;
  if (canonicalIP(r->source, ip)) bump(sources, ip.view());
  if (auto port = base::ParseDecimal<int64_t>(r->port, {.sign = true});
      port && *port >= 1 && *port <= 65535) {
    // Printing the checked number gives each port a single key however it was written. Five digits
    // and the terminator fit in the buffer.
    char buf[8];
    const int len = std::snprintf(buf, sizeof buf, "%d", static_cast<int>(*port));
    bump(ports, std::string_view(buf, static_cast<size_t>(len)));
  }
}

void authTally::add(std::string_view line) {
  auto parts = splitSyslog(line);
  if (!parts) return;
  const re2::StringPiece msg = piece(parts->message);
  re2::StringPiece user, address;
  if (parts->tag == "sshd") {
    // The tag selects the patterns, and failures are tried before successes, so a message raises
    // at most one total.
    if (RE2::PartialMatch(msg, sshFailure(), &user, &address)) {
      ++sshFailures;
      fail(view(user), view(address));
    } else if (RE2::PartialMatch(msg, sshSuccess())) {
      ++sshSuccesses;
    }
  } else if (parts->tag == "audit") {
    if (RE2::PartialMatch(msg, guiFailure(), &user, &address)) {
      ++guiFailures;
      fail(view(user), view(address));
    } else if (RE2::PartialMatch(msg, guiSuccess())) {
      ++guiSuccesses;
    }
  }
}

// The user is counted even when the address is not a valid IP, so the two maps can have different
// sums.
void authTally::fail(std::string_view user, std::string_view address) {
  bump(users, user);
  ipText ip;
  if (canonicalIP(address, ip)) bump(ips, ip.view());
}

}  // namespace stelvarin::collectors::opnsense
