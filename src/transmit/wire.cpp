#include "transmit/wire.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "base/json_string.h"
#include "base/time.h"
#include "platform/host.h"

namespace stelvarin::transmit {

namespace {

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
  if (base::JsonPlainPrefix(m.Name) != m.Name.size()) return false;
  size_t n = sizeof kHead + sizeof kName + sizeof kValue + sizeof kTime + sizeof kLabels - 5 +
             host_json.size() + m.Name.size() + 2 + number.size() + time.size() + 1;
  if (m.Labels.empty()) {
    n += 4;
  } else {
    n += 1 + m.Labels.size() * 6 - 1 + 1;  // braces; quotes, colon and comma of each pair
    for (const auto& [k, v] : m.Labels) {
      if (base::JsonPlainPrefix(k) != k.size() || base::JsonPlainPrefix(v) != v.size()) {
        return false;
      }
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
  base::AppendJsonString(out, m.Name);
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
      base::AppendJsonString(out, k);
      out.push_back(':');
      base::AppendJsonString(out, v);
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
        if (base::JsonPlainPrefix(k) == k.size()) {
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
      if (base::JsonPlainPrefix(text) != text.size()) break;
      out.push_back('"');
      out.append(text);
      out.push_back('"');
      return;
    }
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned: {
      char buf[24];
      auto res = j.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, j.get<uint64_t>())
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
    base::AppendJsonString(out, key);
    out.push_back(':');
    base::AppendJsonString(out, value);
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

namespace {

// The size of base::Dump of a JSON string holding s.
size_t dumpedTextSize(std::string_view s) {
  if (base::JsonPlainPrefix(s) == s.size()) return s.size() + 2;
  return base::Dump(base::Json(s)).size();
}

}  // namespace

int64_t PayloadMetricsDumpSize(const std::vector<metrics::Metric>& readings,
                               const std::string& hostname) {
  // The members of ToPayloadMetric's object: their keys, colons, commas and the braces.
  static constexpr size_t kFrame = sizeof "{\"host_id\":,\"metric_name\":,\"value\":,"
                                          "\"timestamp\":,\"labels\":}" -
                                   1;
  const size_t host = dumpedTextSize(hostname);
  TimeCache times;
  size_t total = 2 + (readings.empty() ? 0 : readings.size() - 1);  // brackets and commas
  for (const auto& m : readings) {
    total += kFrame + host + dumpedTextSize(m.Name) + base::Dump(base::Json(m.Value)).size() +
             times.Format(m.Timestamp).size() + 2;
    if (m.Labels.empty()) {
      total += 4;  // null
      continue;
    }
    total += 2 + m.Labels.size() - 1 + m.Labels.size();  // braces, commas and colons
    for (const auto& [k, v] : m.Labels) total += dumpedTextSize(k) + dumpedTextSize(v);
  }
  return static_cast<int64_t>(total);
}

void EncodePayload(const PayloadHeader& header, const std::vector<metrics::Metric>& readings,
                   const std::vector<metrics::Snapshot>& snapshots, std::string& out,
                   std::vector<std::string>* skipped) {
  std::string host_json;
  base::AppendJsonString(host_json, header.Hostname);
  // Reserve what the document will most likely take, so the buffer grows once.
  size_t estimate = 512 + header.Version.size() + header.AgentUID.size() + header.TenantID.size() +
                    header.SelfUpdate.size() + host_json.size();
  for (const auto& m : readings) {
    estimate += 110 + host_json.size() + m.Name.size();
    for (const auto& [k, v] : m.Labels) estimate += k.size() + v.size() + 6;
  }
  out.reserve(out.size() + estimate + std::min(snapshots.size(), kMaxSnapshots) * 1024);

  out.append("{\"version\":");
  base::AppendJsonString(out, header.Version);
  out.append(",\"os\":");
  base::AppendJsonString(out, BuildOS());
  out.append(",\"arch\":");
  base::AppendJsonString(out, BuildArch());
  out.append(",\"hostname\":");
  out.append(host_json);
  if (!header.AgentUID.empty()) {
    out.append(",\"agent_uid\":");
    base::AppendJsonString(out, header.AgentUID);
  }
  out.append(",\"tenant_id\":");
  base::AppendJsonString(out, header.TenantID);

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
      base::AppendJsonString(out, snapshots[i].Type);
      out.append(",\"payload\":");
      appendJson(out, snapshots[i].Payload);
      out.push_back('}');
    }
    out.push_back(']');
  }
  if (!header.SelfUpdate.empty()) {
    out.append(",\"self_update\":");
    base::AppendJsonString(out, header.SelfUpdate);
  }
  out.push_back('}');
}

}  // namespace stelvarin::transmit
