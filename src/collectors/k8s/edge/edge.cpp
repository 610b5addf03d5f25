/*
 * Judges classified ingress log records as they come and learns from them. Observe is the main
 * path: under one lock it compares a successful answer to a secret-file request with the not-found
 * answers learned for the same ingress, queues an event if it stands out, and only then learns
 * from the record and counts its source. ServerActionBlind reads the server-action side of that
 * learning, which prime loads and state copies out. The private methods here take no lock and rely
 * on the caller holding it.
 */
#include "collectors/k8s/edge/edge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/digest.h"
#include "base/strings.h"

namespace stelvarin::collectors::k8s {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxShapeEntries = 32;
constexpr size_t kMaxActionAddresses = 64;
constexpr int64_t kHalveAbove = 1000;
constexpr auto kActionWindow = std::chrono::hours(24 * 7);
constexpr auto kUrgentEvery = 30s;

bool success(int status) { return status >= 200 && status <= 299; }

bool hasShapeClass(ClassSet c) {
  return c.Has(Class::SecretFile) || c.Has(Class::AdminProbe) || c.Has(Class::ExploitPath);
}

// Equality without regard to case, as full Unicode simple folding compares: ASCII letters fold
// alike, and so do the few non-ASCII letters that fold to ASCII ones (U+212A Kelvin sign ~ "k",
// U+017F long s ~ "s"). Other code points must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (base::EqualFold(a, b)) return true;
  size_t i = 0, j = 0;
  auto fold = [](char32_t c) -> char32_t {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c == 0x212A) return 'k';
    if (c == 0x017F) return 's';
    return c;
  };
  while (i < a.size() && j < b.size()) {
    char32_t x, y;
    i += base::DecodeRune(a, i, x);
    j += base::DecodeRune(b, j, y);
    if (fold(x) != fold(y)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

// --- helpers ---------------------------------------------------------------------------------

std::string_view logIngressKey(const accessRecord& rec, std::string& buf) {
  // Both parts are needed for a key such as "shop/web"; otherwise the upstream serves, and it may
  // be empty. The result points into buf or rec, so neither may change while it is in use.
  if (!rec.Namespace.empty() && !rec.Ingress.empty()) {
    buf.clear();
    buf.append(rec.Namespace).append("/").append(rec.Ingress);
    return buf;
  }
  return rec.Upstream;
}

bool isHTML(std::string_view media_type) {
  std::string_view t = base::TrimSpace(media_type);
  constexpr std::string_view kHTML = "text/html";
  return t.size() >= kHTML.size() && base::EqualFold(t.substr(0, kHTML.size()), kHTML);
}

std::string hashAddress(std::string_view address) {
  // The prefix and the length of 8 digest bytes, 16 hex digits, shape the keys of the saved
  // learning. With either changed, a known client would count as a new one.
  std::string data = "mirobalt-hash1:";
  data.append(address);
  auto d = base::Sha256(data);
  return base::HexLower(d.data(), 8);
}

std::string_view truncatedRunes(std::string_view text, size_t n) {
  if (text.size() <= n) return text;  // n bytes hold at most n code points
  size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    char32_t cp;
    pos += base::DecodeRune(text, pos, cp);
    ++count;
  }
  return text.substr(0, pos);
}

std::string truncateRunes(std::string_view text, size_t n) {
  return std::string(truncatedRunes(text, n));
}

// Ten clients with a server action in the last seven days give "serves_actions" even in an
// ingress's first week; otherwise it is "learning" until seven days after FirstSeen. Older
// addresses are skipped here, so the answer does not depend on prune having run.
blindResult blind(const actionLearning* learning, base::Time t) {
  if (learning == nullptr) return {true, "learning"};
  size_t n = 0;
  for (const auto& [hash, when] : learning->Addresses) {
    if (when.time >= t - kActionWindow) ++n;
  }
  if (n >= 10) return {true, "serves_actions"};
  if (t < learning->FirstSeen.time + kActionWindow) return {true, "learning"};
  return {false, ""};
}

// --- not-found shape -------------------------------------------------------------------------

void notFoundShape::add(int64_t size, std::string_view type) {
  auto it = Sizes.find(size);
  if (it == Sizes.end()) {
    // Room is made before the new size goes in with count 0, or it would be the lowest itself and
    // be dropped at once. Among equal counts the smallest size goes.
    if (Sizes.size() >= kMaxShapeEntries) {
      auto lowest = Sizes.begin();
      for (auto s = Sizes.begin(); s != Sizes.end(); ++s) {
        if (s->second < lowest->second) lowest = s;
      }
      Sizes.erase(lowest);
    }
    it = Sizes.emplace(size, 0).first;
  }
  ++it->second;
  if (!type.empty()) {
    auto t = Types.find(type);
    if (t != Types.end()) {
      ++t->second;
    } else if (Types.size() < kMaxShapeEntries) {
      Types.emplace(std::string(type), 1);
    }
  }
  // A size that reaches 1001 falls to 500 and every other count is halved with it, so newer
  // answers can overtake sooner. A count of 1 becomes 0 but its entry stays in the map.
  if (it->second > kHalveAbove) {
    for (auto& [k, n] : Sizes) n /= 2;
    for (auto& [k, n] : Types) n /= 2;
  }
}

// Size and type are chosen separately, so they need not come from the same answers, and count
// belongs to the size. An empty shape gives count 0. The type points into Types and is valid only
// while that entry lives.
notFoundShape::modeResult notFoundShape::mode() const {
  modeResult m;
  // The maps are ordered, so the first of equal counts is the smaller size or text.
  for (const auto& [size, n] : Sizes) {
    if (n > m.count) {
      m.size = size;
      m.count = n;
    }
  }
  int64_t best = 0;
  for (const auto& [type, n] : Types) {
    if (n > best) {
      best = n;
      m.type = type;
    }
  }
  return m;
}

// --- tracker ---------------------------------------------------------------------------------

edgeTracker::edgeTracker(size_t max_sources, std::shared_ptr<const base::Clock> clock)
    : max_(max_sources),
      sources_(max_sources),
      slotsHint_(sources_.slots()),
      slotsMask_(sources_.mask()),
      clock_(std::move(clock)) {
  windowStart_ = clock_->Now();
}

// The verdict comes before learn, so that a record is not compared with a shape it has already
// altered, and its result tells learn whether to leave the answer out. The warning and the urgent
// callback run after the lock is released: mu_ is not recursive, and a callback that used the
// tracker would wait for itself.
void edgeTracker::Observe(ClassSet classes, const accessRecord& rec) {
  // What depends on the record alone is worked out before the lock is taken, so the followers
  // hold it only for the tables.
  thread_local std::string key_buf;
  const std::string_view key = logIngressKey(rec, key_buf);
  const recordHashes hashes = recordHashes::of(classes, rec);
  sourceIndex::prefetchHome(slotsHint_.load(std::memory_order_relaxed), slotsMask_, hashes.ip);
  bool call_urgent = false;
  bool text_full = false;
  {
    std::lock_guard lock(mu_);
    ++lines_;
    if (rec.Truncated) ++truncated_;
    std::string_view v;
    if (classes.Has(Class::SecretFile) && success(rec.Status)) {
      v = verdict(key, rec);
      if (!v.empty()) {
        if (exposures_.size() < kEdgeMaxExposures) {
          exposures_.push_back(exposureEvent(key, v, rec));
        } else {
          ++exposuresDropped_;
        }
        if (urgent_) {
          base::Time t = clock_->Now();
          // A default time means no call yet. After a call, an exposure 10 seconds later is silent
          // and one 30 seconds later calls again.
          if (lastUrgent_ == base::Time{} || t - lastUrgent_ >= kUrgentEvery) {
            lastUrgent_ = t;
            call_urgent = true;
          }
        }
      }
    }
    learn(key, classes, !v.empty(), rec);
    const bool was_full = textFull_;
    count(classes, rec, hashes);
    text_full = textFull_ && !was_full;
  }
  if (text_full) {
    logger_.Warn("edge window text limit reached", {{"limit", textLimit_}});
  }
  if (call_urgent) urgent_();
}

void edgeTracker::CountUnparsed() {
  std::lock_guard lock(mu_);
  ++unparsed_;
}

blindResult edgeTracker::ServerActionBlind(base::Time t, const accessRecord& rec) {
  thread_local std::string key_buf;
  const std::string_view key = logIngressKey(rec, key_buf);
  std::lock_guard lock(mu_);
  auto it = actions_.find(key);
  return blind(it == actions_.end() ? nullptr : &it->second, t);
}

std::vector<blindIngress> edgeTracker::BlindIngresses(base::Time t) {
  std::lock_guard lock(mu_);
  std::vector<blindIngress> out;
  out.reserve(actions_.size());
  for (const auto& [key, learning] : actions_) {
    out.push_back({key, std::string(blind(&learning, t).reason)});
  }
  return out;
}

void edgeTracker::learn(std::string_view key, ClassSet classes, bool exposed,
                        const accessRecord& rec) {
  if (key.empty()) return;
  // A 2xx answer to a probing request may be a catch-all page sent in place of a 404, so it counts
  // as a not-found answer too. An exposed one is kept out: three leaks of one file would otherwise
  // reach the count verdict asks for and make the next look like a not-found page.
  if (!exposed && (rec.Status == 404 || (hasShapeClass(classes) && success(rec.Status)))) {
    auto it = shapes_.find(key);
    if (it == shapes_.end()) it = shapes_.emplace(std::string(key), notFoundShape{}).first;
    it->second.add(rec.Bytes, rec.Full ? std::string_view(rec.ResponseType) : std::string_view());
  }
  if (!rec.Full) return;
  auto it = actions_.find(key);
  if (it == actions_.end()) {
    actionLearning l;
    // The learning week starts at the record's own time, not the clock's, and with the first full
    // record of whatever method.
    l.FirstSeen = rec.Time;
    it = actions_.emplace(std::string(key), std::move(l)).first;
  }
  if (rec.Method == "POST" && !rec.NextAction.empty() && success(rec.Status)) {
    auto& addrs = it->second.Addresses;
    std::string h = hashAddress(rec.Client);
    if (!addrs.contains(h) && addrs.size() >= kMaxActionAddresses) {
      auto earliest = addrs.begin();
      for (auto a = addrs.begin(); a != addrs.end(); ++a) {
        if (a->second.time < earliest->second.time) earliest = a;
      }
      addrs.erase(earliest);
    }
    addrs[h] = rec.Time;
  }
}

// An empty result means no exposure. A stated type other than HTML is "likely" unless both size
// and type match the usual not-found answer. An HTML or unknown type is at most "possible", and
// only when the usual size was seen at least three times and this answer is not near it.
std::string_view edgeTracker::verdict(std::string_view key, const accessRecord& rec) const {
  notFoundShape::modeResult m;
  if (auto it = shapes_.find(key); it != shapes_.end()) m = it->second.mode();
  const double diff = std::fabs(static_cast<double>(rec.Bytes) - static_cast<double>(m.size));
  // With a usual size of 1000 bytes seen three times, 1080 is near and 1150 is not. Without a
  // shape the count is 0 and near is false.
  const bool near = m.count >= 3 && 0.1 * static_cast<double>(m.size) >= diff;
  const bool typed = rec.Full && !rec.ResponseType.empty() && !isHTML(rec.ResponseType);
  if (typed) {
    if (near && equalFold(rec.ResponseType, m.type)) return {};
    return "likely";
  }
  if (m.count >= 3 && !near) return "possible";
  return {};
}

spool::Event edgeTracker::exposureEvent(std::string_view key, std::string_view verdict,
                                        const accessRecord& rec) const {
  spool::Event e;
  e.V = 1;
  e.Type = "web.exposure";
  e.Severity = "info";
  notFoundShape::modeResult m;
  if (auto it = shapes_.find(key); it != shapes_.end()) m = it->second.mode();
  std::string nf_size, nf_type;
  if (m.count > 2) {
    nf_size = std::to_string(m.size);
    nf_type = m.type;
  }
  const std::string& where = rec.Host.empty() ? rec.Upstream : rec.Host;
  std::string_view shown_type =
      rec.ResponseType.empty() ? std::string_view("unknown type") : rec.ResponseType;
  // Without a request id, two answers to one client with the same logged time share a key.
  if (!rec.RequestID.empty()) {
    e.DedupeKey = truncateRunes("exposure:" + rec.RequestID, spool::kMaxDedupeKeyChars);
  } else {
    e.DedupeKey = truncateRunes(
        "exposure:" + rec.Client + ":" + std::to_string(base::UnixNanos(rec.Time.time)),
        spool::kMaxDedupeKeyChars);
  }
  std::string tail = " (" + truncateRunes(shown_type, 60) + ", " + std::to_string(rec.Bytes) +
                     " bytes) to " + rec.Client;
  std::string head = truncateRunes(where, 80) + " sent ";
  // The path gives way first to fit the title: with room for 50 and a path of 80 code points, 49
  // are kept and the ellipsis takes the last place. The number is signed because head and tail
  // alone can exceed the limit; one code point of the path is then kept and the final cut shortens
  // the title.
  const int64_t room = static_cast<int64_t>(spool::kMaxTitleChars) -
                       static_cast<int64_t>(base::RuneCount(head)) -
                       static_cast<int64_t>(base::RuneCount(tail));
  std::string path = rec.Path;
  if (static_cast<int64_t>(base::RuneCount(path)) > room) {
    path = truncateRunes(path, static_cast<size_t>(std::max<int64_t>(room - 1, 1))) + "\u2026";
  }
  e.Title = truncateRunes(head + path + tail, spool::kMaxTitleChars);
  e.OccurredAt = base::FormatRFC3339UTC(rec.Time.time);
  e.Labels = {
      {"source_ip", rec.Client},
      {"host", truncateRunes(where, 300)},
      {"path", truncateRunes(rec.Path, 300)},
      {"status", std::to_string(rec.Status)},
      {"response_type", truncateRunes(rec.ResponseType, 300)},
      {"bytes", std::to_string(rec.Bytes)},
      {"not_found_type", truncateRunes(nf_type, 300)},
      {"not_found_bytes", nf_size},
      {"verdict", std::string(verdict)},
      {"format", rec.Full ? "json" : "default"},
  };
  return e;
}

// The ingress entry and its FirstSeen stay even when no address is left, so a quiet ingress does
// not start its learning week again.
void edgeTracker::prune(base::Time t) {
  for (auto& [key, learning] : actions_) {
    std::erase_if(learning.Addresses,
                  [&](const auto& a) { return a.second.time < t - kActionWindow; });
  }
}

void edgeTracker::prime(edgeState state) {
  std::lock_guard lock(mu_);
  shapes_ = std::move(state.Shapes);
  actions_ = std::move(state.Learning);
}

// The copy is made under the lock, so the caller can work on it while other threads go on
// observing records.
edgeState edgeTracker::state() {
  std::lock_guard lock(mu_);
  edgeState s;
  s.Shapes = shapes_;
  s.Learning = actions_;
  return s;
}

size_t edgeTracker::sourceCount() {
  std::lock_guard lock(mu_);
  return sources_.size();
}

uint64_t edgeTracker::probeSteps() {
  std::lock_guard lock(mu_);
  return sources_.probes();
}

size_t edgeTracker::windowTextBytes() {
  std::lock_guard lock(mu_);
  return textBytes_;
}

}  // namespace stelvarin::collectors::k8s
