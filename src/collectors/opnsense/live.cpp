// The "gateways", "pf" and "carp" sources: the firewall's own tools asked for gateway
// monitoring, packet filter statistics and CARP states through the command runner.
#include "collectors/opnsense/live.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/re2.h"
#include "base/strings.h"
#include "collectors/opnsense/frame.h"
#include "collectors/opnsense/opnsense.h"

namespace stelvarin::collectors::opnsense {

namespace {

// Expects an object with one member per gateway. A null document gives an empty list, and a null
// member gives an entry that has only its name. A member or field of the wrong type fails the
// whole decode, so no partial list is returned.
base::Result<std::vector<gatewayEntry>> decodeGateways(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  if (!doc) return base::Fail(doc.error());
  std::vector<gatewayEntry> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return base::Fail(std::string("value of type ") + base::JsonTypeName(*doc) +
                      " is not an object");
  }
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const base::Json& v = it.value();
    gatewayEntry e;
    if (!v.is_null()) {
      if (!v.is_object()) {
        return base::Fail("gateway " + base::Quote(it.key()) + " has type " +
                          base::JsonTypeName(v) + ", want object");
      }
      for (auto [key, field] : {std::pair{"name", &e.name}, std::pair{"address", &e.address},
                                std::pair{"status", &e.status}, std::pair{"loss", &e.loss},
                                std::pair{"delay", &e.delay}, std::pair{"stddev", &e.stddev}}) {
        // An absent or null field leaves its string empty, which number later reads as no value.
        if (auto st = stringMember(v, key, *field); !st) return base::Fail(st.error());
      }
    }
    // The member's key stands in for a missing name. This must come before the sort, which orders
    // by name.
    if (e.name.empty()) e.name = it.key();
    out.push_back(std::move(e));
  }
  // Gives the gauges a fixed order by name; entries with equal names keep the order in which they
  // were visited.
  std::stable_sort(out.begin(), out.end(),
                   [](const gatewayEntry& a, const gatewayEntry& b) { return a.name < b.name; });
  return out;
}

// Output of the firewall's tools: ASCII, matched byte by byte.
RE2::Options latin1Encoding() {
  // RE2 reads UTF-8 by default. With Latin-1 each byte is one character, so stray bytes in a
  // tool's output cannot upset a match.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& pfStatus() {
  // Compiled at the first call and kept for the life of the process, as are the patterns below.
  static const RE2 re(R"((?m)^Status:\s+(Enabled|Disabled))", latin1Encoding());
  return re;
}
const RE2& pfStates() {
  static const RE2 re(R"((?m)^\s+(current entries|searches|inserts|removals)\s+(\d+))",
                      latin1Encoding());
  return re;
}
const RE2& pfCounters() {
  static const RE2 re(
      R"((?m)^\s+(match|bad-offset|fragment|short|normalize|memory|bad-timestamp|congestion|ip-option|proto-cksum|state-mismatch|state-insert|state-limit|src-limit|synproxy|map-failed)\s+(\d+))",
      latin1Encoding());
  return re;
}
const RE2& pfLimit() {
  // The name must start the line, unlike the indented counters matched above.
  static const RE2 re(R"((?m)^states\s+hard limit\s+(\d+))", latin1Encoding());
  return re;
}
const RE2& carpLine() {
  static const RE2 re(R"((?m)^\s+carp:\s+(MASTER|BACKUP|INIT)\s+vhid\s+\d+)", latin1Encoding());
  return re;
}

// Calls fn with the groups of every successive match of re in text. Each search sees the whole
// text, so "^" keeps meaning the start of a line.
template <size_t N, class Fn>
void eachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  const re2::StringPiece all(text.data(), text.size());
  // Element 0 is the whole match; the N groups follow it.
  re2::StringPiece m[N + 1];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(all, pos, text.size(), RE2::UNANCHORED, m, static_cast<int>(N + 1))) {
    // The views point into text, so fn must copy whatever it keeps beyond the life of text.
    std::string_view groups[N];
    for (size_t i = 0; i < N; ++i) groups[i] = std::string_view(m[i + 1].data(), m[i + 1].size());
    fn(groups);
    const size_t end = static_cast<size_t>(m[0].data() + m[0].size() - text.data());
    // Going on at the end of the match avoids finding it again. After an empty match the position
    // moves by one byte, without which the loop would not end.
    pos = end > pos ? end : pos + 1;
  }
}

std::optional<double> parseFinite(std::string_view word) {
  // std::from_chars takes no leading "+", so one is dropped: "+5" gives 5. With a second sign
  // after it the word is left alone and the parse refuses it.
  if (word.size() > 1 && word.front() == '+' && word[1] != '-' && word[1] != '+') {
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(word.data(), word.data() + word.size(), v);
  // The whole word must be used up, so "12ms" gives no value and not 12. A number outside the
  // range of double is refused here too.
  if (res.ec != std::errc() || res.ptr != word.data() + word.size()) return std::nullopt;
  // NaN and infinities cannot be reported.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> digits(std::string_view s) { return parseFinite(s); }

}  // namespace

base::Result<std::vector<gatewayEntry>> parseGateways(std::string_view bytes) {
  auto out = decodeGateways(bytes);
  if (!out) {
    // Adds context to the text and passes the decode error along as the cause.
    return base::Fail(
        base::Error("gateway status is not valid JSON: " + out.error().Text(), out.error()));
  }
  return out;
}

// Reads the first word and drops a unit after a blank: "12.3 ms" gives 12.3. Empty text and "~"
// mean that there is no measurement, which callers must keep apart from 0.
std::optional<double> number(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text == "~") return std::nullopt;
  const size_t blank = text.find_first_of(" \t\n\v\f\r");
  return parseFinite(text.substr(0, blank));
}

// Takes no unit: after trimming, the text must be the number alone, so "12.3 ms" gives no value
// here.
std::optional<double> decimalNumber(std::string_view text) {
  return parseFinite(base::TrimSpace(text));
}

// The Status line and the "current entries" counter are required, and their absence fails the
// parse. Other lines may be missing and then have no entry in the maps.
base::Result<pfInfo> parsePFInfo(std::string_view text) {
  pfInfo info;
  const re2::StringPiece all(text.data(), text.size());
  re2::StringPiece status;
  if (!RE2::PartialMatch(all, pfStatus(), &status)) {
    return base::Fail("pfctl -si output has no Status line");
  }
  info.enabled = std::string_view(status.data(), status.size()) == "Enabled";
  eachMatch<2>(pfStates(), text, [&](const std::string_view* g) {
    // A value that does not fit a double is left out; for "current entries" this leads to the
    // failure below.
    if (auto v = digits(g[1])) info.states[std::string(g[0])] = *v;
  });
  eachMatch<2>(pfCounters(), text, [&](const std::string_view* g) {
    if (auto v = digits(g[1])) info.counters[std::string(g[0])] = *v;
  });
  if (!info.states.contains("current entries")) {
    return base::Fail("pfctl -si output has no state table counters");
  }
  return info;
}

std::optional<double> parsePFStateLimit(std::string_view text) {
  re2::StringPiece limit;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pfLimit(), &limit)) {
    return std::nullopt;
  }
  return digits(std::string_view(limit.data(), limit.size()));
}

// Keys are lower case, as collectCARP looks them up. A state without a line has no entry, so empty
// text gives an empty map.
std::map<std::string, int> countCARP(std::string_view text) {
  std::map<std::string, int> out;
  eachMatch<1>(carpLine(), text, [&](const std::string_view* g) { ++out[base::ToLower(g[0])]; });
  return out;
}

base::Status Collector::collectGateways(const base::Context& ctx, emitter& em) {
  auto out = run_(ctx, underRoot(root_, kConfigctl), {"interface", "gateways", "status"});
  if (!out) return base::Fail(out.error());
  auto gateways = parseGateways(*out);
  if (!gateways) return base::Fail(gateways.error());
  for (const auto& gw : *gateways) {
    const metrics::Labels labels{{"gateway", gw.name}, {"address", gw.address}};
    const auto delay = number(gw.delay);
    const auto loss = number(gw.loss);
    const auto stddev = number(gw.stddev);
    // Left unset, a value sends no gauge. A status not listed below therefore reports nothing on
    // up or down, while its measurements still go out.
    std::optional<double> up, degraded, forcedDown;
    if (gw.status == "none") {
      // With status "none" a delay or loss reading is the evidence that the gateway is up. Without
      // either the state is unknown, and reporting 0 would claim an outage.
      if (delay || loss) {
        up = 1;
        degraded = 0;
      }
    } else if (gw.status == "loss" || gw.status == "delay" || gw.status == "delay+loss") {
      up = 1;
      degraded = 1;
    } else if (gw.status == "down") {
      // No degraded value is set for a gateway that is down, as degraded describes one that still
      // works.
      up = 0;
    } else if (gw.status == "force_down") {
      up = 0;
      forcedDown = 1;
    }
    if (up) em.gauge("opnsense_gateway_up", labels, *up);
    if (degraded) em.gauge("opnsense_gateway_degraded", labels, *degraded);
    if (forcedDown) em.gauge("opnsense_gateway_forced_down", labels, *forcedDown);
    if (delay) em.gauge("opnsense_gateway_latency_ms", labels, *delay);
    if (stddev) em.gauge("opnsense_gateway_jitter_ms", labels, *stddev);
    if (loss) em.gauge("opnsense_gateway_loss_percent", labels, *loss);
  }
  return base::Ok();
}

base::Status Collector::collectPF(const base::Context& ctx, emitter& em) {
  const std::string pfctl = underRoot(root_, kPfctl);
  auto out = run_(ctx, pfctl, {"-si"});
  if (!out) return base::Fail(out.error());
  auto info = parsePFInfo(*out);
  if (!info) return base::Fail(info.error());
  const auto state = [&](const char* name) {
    auto it = info->states.find(name);
    // A missing counter is reported as 0. For "current entries" this cannot happen, since
    // parsePFInfo fails without it.
    return it == info->states.end() ? 0.0 : it->second;
  };
  const double current = state("current entries");
  em.gauge("opnsense_pf_enabled", {}, b2f(info->enabled));
  em.gauge("opnsense_pf_states", {}, current);
  em.gauge("opnsense_pf_state_searches_total", {}, state("searches"));
  em.gauge("opnsense_pf_state_inserts_total", {}, state("inserts"));
  em.gauge("opnsense_pf_state_removals_total", {}, state("removals"));
  for (const auto& [name, value] : info->counters) {
    std::string label = name;
    // Turns "bad-offset" into "bad_offset" for the label value.
    std::replace(label.begin(), label.end(), '-', '_');
    em.gauge("opnsense_pf_counter_total", {{"counter", label}}, value);
  }

  // The state limit is optional: a failure to read it is only warned.
  auto limits = run_(ctx, pfctl, {"-sm"});
  if (!limits) {
    warnOnce("pf-limit", limits.error());
    // The gauges above have already been handed to the emitter, so the source still succeeds,
    // without a limit and a usage.
    return base::Ok();
  }
  // A limit of 0 must not reach the division below. With 500 states and a limit of 1000 the usage
  // is 50.
  if (auto limit = parsePFStateLimit(*limits); limit && *limit > 0) {
    em.gauge("opnsense_pf_states_limit", {}, *limit);
    em.gauge("opnsense_pf_state_usage_percent", {}, current / *limit * 100);
  }
  return base::Ok();
}

base::Status Collector::collectCARP(const base::Context& ctx, emitter& em) {
  auto out = run_(ctx, underRoot(root_, kIfconfig), {"-a"});
  if (!out) return base::Fail(out.error());
  const auto counts = countCARP(*out);
  if (counts.empty()) return base::Ok();  // CARP is not configured
  // Once any vhid exists all three states are sent, with 0 for those not found. A state that
  // empties thus reads 0 and does not vanish.
  for (const char* state : {"master", "backup", "init"}) {
    auto it = counts.find(state);
    em.gauge("opnsense_carp_vhids", {{"state", state}}, it == counts.end() ? 0 : it->second);
  }
  auto demotion = run_(ctx, underRoot(root_, kSysctl), {"-n", "net.inet.carp.demotion"});
  // Unlike the state limit in collectPF, a failed demotion query fails the source, although the
  // vhid gauges have been handed over by then.
  if (!demotion) return base::Fail(demotion.error());
  // Output that is not a plain number sends no gauge, and the source still succeeds.
  if (auto v = decimalNumber(*demotion)) em.gauge("opnsense_carp_demotion", {}, *v);
  return base::Ok();
}

}  // namespace stelvarin::collectors::opnsense
