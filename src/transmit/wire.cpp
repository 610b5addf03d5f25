#include "transmit/wire.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <ctime>

#include "base/strings.h"
#include "base/time.h"
#include "platform/host.h"

namespace stelvarin::transmit {

namespace {

// Bytes that a JSON string cannot hold as they are (controls, '"', '\\'), and those that start
// or continue a multi-byte sequence, which is checked before it is copied.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  return t;
}();

// The length of the longest prefix of s without special bytes. Eight bytes are tested at a
// time (a byte below 0x20, a quote, a backslash or a high bit anywhere stops the fast scan);
// the word that stopped it is looked at byte by byte.
size_t plainPrefix(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t slash = w ^ (kOnes * '\\');
    const uint64_t hits = (w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes);
    if (((hits & ~w) | w) & kHighs) break;
  }
  while (i < s.size() && !kSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Appends s as a JSON string; invalid UTF-8 becomes U+FFFD.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = plainPrefix(s);
  out.push_back('"');
  if (i == s.size()) {
    out.append(s);
    out.push_back('"');
    return;
  }
  size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
      }
      ++i;
    } else {
      char32_t cp = 0;
      size_t n = base::DecodeRune(s, i, cp);
      if (cp == 0xFFFD && n == 1) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Appends a finite double the way the service's other clients write numbers: plain decimal
// notation between 1e-6 and 1e21, exponent notation outside, shortest form that reads back.
size_t formatNumber(char (&buf)[64], double v) {
  double a = std::fabs(v);
  auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed
                                                 : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return static_cast<size_t>(res.ptr - buf);
}


// Formats reading times, remembering the last second formatted: the readings of one batch
// mostly share their time.
class TimeCache {
 public:
  const std::string& Format(base::Time t) {
    int64_t s = base::UnixSeconds(t);
    if (!valid_ || s != sec_) {
      text_ = base::FormatRFC3339(t);
      sec_ = s;
      valid_ = true;
    }
    return text_;
  }

 private:
  bool valid_ = false;
  int64_t sec_ = 0;
  std::string text_;
};

// Copies literal text, whose length the compiler knows, at w and moves w past it.
template <size_t N>
void put(char*& w, const char (&text)[N]) {
  std::memcpy(w, text, N - 1);
  w += N - 1;
}

void put(char*& w, std::string_view text) {
  std::memcpy(w, text.data(), text.size());
  w += text.size();
}

// Writes text, which needs no escaping, in quotes.
void putQuoted(char*& w, std::string_view text) {
  *w++ = '"';
  put(w, text);
  *w++ = '"';
}

// The common reading, none of whose texts needs escaping, written in one go: its exact size is
// reserved and the pieces copied without a check per piece. False (nothing written) when a
// text needs escaping.
bool appendPlainMetric(std::string& out, const metrics::Metric& m, std::string_view host_json,
                       std::string_view time, std::string_view number) {
  static constexpr char kHead[] = "{\"host_id\":";
  static constexpr char kName[] = ",\"metric_name\":";
  static constexpr char kValue[] = ",\"value\":";
  static constexpr char kTime[] = ",\"timestamp\":\"";
  static constexpr char kLabels[] = "\",\"labels\":";
  if (plainPrefix(m.Name) != m.Name.size()) return false;
  size_t n = sizeof kHead + sizeof kName + sizeof kValue + sizeof kTime + sizeof kLabels - 5 +
             host_json.size() + m.Name.size() + 2 + number.size() + time.size() + 1;
  if (m.Labels.empty()) {
    n += 4;
  } else {
    n += 1 + m.Labels.size() * 6 - 1 + 1;  // braces; quotes, colon and comma of each pair
    for (const auto& [k, v] : m.Labels) {
      if (plainPrefix(k) != k.size() || plainPrefix(v) != v.size()) return false;
      n += k.size() + v.size();
    }
  }
  const size_t old = out.size();
  if (out.capacity() - old < n) out.reserve(std::max(old + n, out.capacity() * 2));
  out.resize_and_overwrite(old + n, [&](char* buf, size_t) {
    char* w = buf + old;
    put(w, kHead);
    put(w, host_json);
    put(w, kName);
    putQuoted(w, m.Name);
    put(w, kValue);
    put(w, number);
    put(w, kTime);
    put(w, time);
    put(w, kLabels);
    if (m.Labels.empty()) {
      put(w, "null");
    } else {
      *w++ = '{';
      bool first = true;
      for (const auto& [k, v] : m.Labels) {
        if (!first) *w++ = ',';
        first = false;
        putQuoted(w, k);
        *w++ = ':';
        putQuoted(w, v);
      }
      *w++ = '}';
    }
    *w++ = '}';
    assert(w == buf + old + n);
    return old + n;
  });
  return true;
}

void appendMetric(std::string& out, const metrics::Metric& m, const std::string& host_json,
                  TimeCache& times) {
  char number[64];
  const std::string_view num(number, formatNumber(number, m.Value));
  const std::string& time = times.Format(m.Timestamp);
  if (appendPlainMetric(out, m, host_json, time, num)) return;
  out.append("{\"host_id\":");
  out.append(host_json);
  out.append(",\"metric_name\":");
  appendString(out, m.Name);
  out.append(",\"value\":");
  out.append(num);
  out.append(",\"timestamp\":\"");
  out.append(time);
  out.append("\",\"labels\":");
  if (m.Labels.empty()) {
    out.append("null");
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m.Labels) {
      if (!first) out.push_back(',');
      first = false;
      appendString(out, k);
      out.push_back(':');
      appendString(out, v);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

// Writes a snapshot's payload exactly as base::DumpTo would. The common values (objects,
// arrays, texts that need no escaping, integers, booleans, null) are written here directly,
// which spares the serializer's character-by-character output; anything else (floats, texts
// with escapes) goes through base::DumpTo, so the bytes are the same.
void appendJson(std::string& out, const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.get_ref<const base::Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (plainPrefix(k) == k.size()) {
          out.push_back('"');
          out.append(k);
          out.push_back('"');
        } else {
          base::DumpTo(base::Json(k), out);
        }
        out.push_back(':');
        appendJson(out, v);
      }
      out.push_back('}');
      return;
    }
    case base::Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : j.get_ref<const base::Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, v);
      }
      out.push_back(']');
      return;
    }
    case base::Json::value_t::string: {
      const auto& text = j.get_ref<const std::string&>();
      if (plainPrefix(text) != text.size()) break;
      out.push_back('"');
      out.append(text);
      out.push_back('"');
      return;
    }
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned: {
      char buf[24];
      auto res = j.is_number_unsigned()
                     ? std::to_chars(buf, buf + sizeof buf, j.get<uint64_t>())
                     : std::to_chars(buf, buf + sizeof buf, j.get<int64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case base::Json::value_t::boolean:
      out.append(j.get<bool>() ? "true" : "false");
      return;
    case base::Json::value_t::null:
      out.append("null");
      return;
    default:
      break;
  }
  base::DumpTo(j, out);
}

void appendOSInfo(std::string& out, const metrics::Labels& labels) {
  static constexpr const char* kAlways[] = {"os",      "platform", "family",
                                            "version", "arch",     "kernel_version"};
  out.push_back('{');
  bool first = true;
  auto member = [&](const char* key, std::string_view value) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, key);
    out.push_back(':');
    appendString(out, value);
  };
  for (const char* key : kAlways) {
    auto it = labels.find(key);
    member(key, it == labels.end() ? std::string_view() : it->second);
  }
  for (const char* key : {"distro", "distro_version"}) {
    auto it = labels.find(key);
    if (it != labels.end()) member(key, it->second);
  }
  out.push_back('}');
}

}  // namespace

const char* BuildOS() { return platform::BuildOS(); }

const char* BuildArch() { return platform::BuildArch(); }

base::Json ToPayloadMetric(const metrics::Metric& m, const std::string& hostname) {
  base::Json j = base::Json::object();
  j["host_id"] = hostname;
  j["metric_name"] = m.Name;
  j["value"] = m.Value;
  j["timestamp"] = base::FormatRFC3339(m.Timestamp);
  if (m.Labels.empty()) {
    j["labels"] = nullptr;
  } else {
    base::Json labels = base::Json::object();
    for (const auto& [k, v] : m.Labels) labels[k] = v;
    j["labels"] = std::move(labels);
  }
  return j;
}

void EncodePayload(const PayloadHeader& header, const std::vector<metrics::Metric>& readings,
                   const std::vector<metrics::Snapshot>& snapshots, std::string& out,
                   std::vector<std::string>* skipped) {
  std::string host_json;
  appendString(host_json, header.Hostname);
  // Reserve what the document will most likely take, so the buffer grows once.
  size_t estimate = 512 + header.Version.size() + header.AgentUID.size() + header.TenantID.size() +
                    header.SelfUpdate.size() + host_json.size();
  for (const auto& m : readings) {
    estimate += 110 + host_json.size() + m.Name.size();
    for (const auto& [k, v] : m.Labels) estimate += k.size() + v.size() + 6;
  }
  out.reserve(out.size() + estimate + std::min(snapshots.size(), kMaxSnapshots) * 1024);

  out.append("{\"version\":");
  appendString(out, header.Version);
  out.append(",\"os\":");
  appendString(out, BuildOS());
  out.append(",\"arch\":");
  appendString(out, BuildArch());
  out.append(",\"hostname\":");
  out.append(host_json);
  if (!header.AgentUID.empty()) {
    out.append(",\"agent_uid\":");
    appendString(out, header.AgentUID);
  }
  out.append(",\"tenant_id\":");
  appendString(out, header.TenantID);

  out.append(",\"metrics\":[");
  TimeCache times;
  const metrics::Metric* os_info = nullptr;
  bool first = true;
  for (const auto& m : readings) {
    if (m.Name == "system_info" && !m.Labels.empty()) os_info = &m;
    if (!std::isfinite(m.Value)) {
      if (skipped != nullptr) skipped->push_back(m.Name);
      continue;
    }
    if (!first) out.push_back(',');
    first = false;
    appendMetric(out, m, host_json, times);
  }
  out.push_back(']');

  if (os_info != nullptr) {
    out.append(",\"os_info\":");
    appendOSInfo(out, os_info->Labels);
  }
  if (header.LatencyMs >= 0) {
    out.append(",\"agent_latency\":");
    out.append(std::to_string(header.LatencyMs));
  }
  if (!snapshots.empty()) {
    out.append(",\"snapshots\":[");
    size_t n = std::min(snapshots.size(), kMaxSnapshots);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      out.append("{\"type\":");
      appendString(out, snapshots[i].Type);
      out.append(",\"payload\":");
      appendJson(out, snapshots[i].Payload);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (!header.SelfUpdate.empty()) {
    out.append(",\"self_update\":");
    appendString(out, header.SelfUpdate);
  }
  out.push_back('}');
}

}  // namespace stelvarin::transmit
