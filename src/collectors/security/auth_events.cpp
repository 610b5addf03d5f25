/*
 * Folds the events of one cycle into one spool record per distinct event. groupAuthEvents first
 * counts equal events under a key built from their fields, then cuts the list of groups to the
 * maximum and builds a record from what is left, asking the caller's function for the earlier
 * failures of a login. Nothing is kept between calls.
 */
#include "collectors/security/auth_events.h"

#include <unordered_map>

#include "base/strings.h"
#include "base/time.h"

namespace stelvarin::collectors::security {

namespace {

struct group {
  // Points into the caller's vector, so a group is usable only while that vector stays unchanged.
  const authEvent* first = nullptr;
  int64_t count = 0;
};

std::string groupKey(const authEvent& e) {
  std::string k;
  for (const std::string* f :
       {&e.Type, &e.User, &e.SourceIP, &e.Method, &e.KeyFP, &e.Group, &e.By}) {
    k += *f;
    // The NUL ends each field: without it, user "ab" with address "c" and user "a" with address
    // "bc" would share a key.
    k += '\0';
  }
  return k;
}

std::string titleOf(const authEvent& e, int64_t count) {
  std::string t;
  if (e.Type == "ssh.login") {
    t = e.User + " logged in over SSH from " + e.SourceIP;
  } else if (e.Type == "account.created") {
    t = "New account " + e.User;
  } else {
    t = e.User + " added to " + e.Group;
  }
  if (count > 1) t += " (" + std::to_string(count) + " times)";
  return eventTitle(t);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string eventTitle(std::string_view title) {
  std::string valid = base::ToValidUTF8(title);
  constexpr size_t kMax = spool::kMaxTitleChars;
  size_t runes = 0;
  size_t cut = std::string::npos;
  for (size_t i = 0; i < valid.size();) {
    // Notes where the 200th character starts; the cut waits for a 201st, so a title of exactly 200
    // stays whole.
    if (runes == kMax - 1) cut = i;
    char32_t cp;
    i += base::DecodeRune(valid, i, cp);
    ++runes;
    if (runes > kMax) {
      valid.resize(cut);
      valid += "\u2026";
      return valid;
    }
  }
  return valid;
}

groupedEvents groupAuthEvents(const std::vector<authEvent>& events, const priorFailureFn& prior,
                              size_t max) {
  std::unordered_map<std::string, size_t, textHash, std::equal_to<>> index;
  std::vector<group> groups;
  for (const auto& e : events) {
    auto [it, fresh] = index.try_emplace(groupKey(e), groups.size());
    if (fresh) {
      groups.push_back({&e, e.Repeats});
    } else {
      groups[it->second].count += e.Repeats;
    }
  }
  groupedEvents out;
  if (groups.size() > max) {
    // Cutting after the counting lets late repeats still reach a kept group.
    out.dropped = static_cast<int64_t>(groups.size() - max);
    groups.resize(max);
  }
  for (const auto& g : groups) {
    const authEvent& e = *g.first;
    spool::Event ev;
    ev.V = 1;
    ev.Type = e.Type;
    ev.Severity = "info";
    ev.Title = titleOf(e, g.count);
    ev.OccurredAt = base::FormatRFC3339UTC(e.At);
    ev.DedupeKey = e.Key;
    ev.Labels["count"] = std::to_string(g.count);
    auto put = [&](const char* key, const std::string& v) {
      if (!v.empty()) ev.Labels[key] = v;
    };
    put("user", e.User);
    put("source_ip", e.SourceIP);
    put("method", e.Method);
    put("key_fp", e.KeyFP);
    put("group", e.Group);
    put("by", e.By);
    // The prior count is asked for the group's first event, and a zero is written too.
    if (endsWith(e.Type, ".login") && !e.SourceIP.empty() && prior) {
      ev.Labels["prior_failures"] = std::to_string(prior(e));
    }
    out.events.push_back(std::move(ev));
  }
  return out;
}

}  // namespace stelvarin::collectors::security
