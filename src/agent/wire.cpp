/*
 * Encodes readings and snapshots as one JSON document. EncodePayload appends the text piece by
 * piece to the caller's string through the helpers above it, and leaves only the snapshot payloads
 * to base::DumpTo. The host name is escaped once and reused for each reading, and a small cache
 * does the same for formatted times. ToPayloadMetric builds a single reading as a Json value with
 * the same members, so a change to appendMetric concerns it as well.
 */
#include "agent/wire.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "base/strings.h"
#include "base/time.h"
#include "platform/host.h"

namespace stelvarin::agent {

namespace {

// Appends s as a JSON string; invalid UTF-8 becomes U+FFFD.
void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes that need no escape only extend the run; they are copied in one append when another
    // byte turns up or the string ends.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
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
          // Other control bytes take the six-character form, one hex digit for each half of the
          // byte: 0x1f becomes 001f after the backslash and u.
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
      }
      ++i;
    } else {
      char32_t cp = 0;
      size_t n = base::DecodeRune(s, i, cp);
      // The length tells two cases apart: a real U+FFFD in the text takes three bytes and is
      // copied, while length 1 means a byte that did not decode.
      if (cp == 0xFFFD && n == 1) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
    }
    // Everything before i is written by now; a run that started earlier would output those bytes
    // twice.
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Appends a finite double the way the service's other clients write numbers: plain decimal
// notation between 1e-6 and 1e21, exponent notation outside, shortest form that reads back.
void appendNumber(std::string& out, double v) {
  // Needs no overflow check: with the bounds below, either notation stays under 30 characters.
  char buf[64];
  double a = std::fabs(v);
  // Zero is tested on its own because it lies below 1e-6 and would otherwise come out as 0e+00. So
  // 0.5 stays 0.5, while 1e21 becomes 1e+21.
  auto fmt = (a == 0 || (a >= 1e-6 && a < 1e21)) ? std::chars_format::fixed
                                                 : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, res.ptr);
}

// Formats reading times, remembering the last second formatted: the readings of one batch
// mostly share their time.
class TimeCache {
 public:
  // Times are compared by whole seconds. The reference points into the cache, and its text changes
  // with the next call for another second, so the caller has to use it at once.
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
  // Needed because sec_ starts at 0, which is itself a valid Unix second.
  bool valid_ = false;
  int64_t sec_ = 0;
  std::string text_;
};

// host_json must already be quoted and escaped, since it is appended as it stands.
void appendMetric(std::string& out, const metrics::Metric& m, const std::string& host_json,
                  TimeCache& times) {
  out.append("{\"host_id\":");
  out.append(host_json);
  out.append(",\"metric_name\":");
  appendString(out, m.Name);
  out.append(",\"value\":");
  appendNumber(out, m.Value);
  out.append(",\"timestamp\":\"");
  // An RFC 3339 time holds no character that JSON escapes, so plain quotes around it are enough.
  out.append(times.Format(m.Timestamp));
  out.append("\",\"labels\":");
  // No labels means null, not an empty object; ToPayloadMetric makes the same choice.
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

// The six keys in kAlways are written even when the label is missing, then with an empty string;
// the two distro keys appear only when present. Other labels are not passed on.
void appendOSInfo(std::string& out, const metrics::Labels& labels) {
  static constexpr const char* kAlways[] = {"os",      "platform", "family",
                                            "version", "arch",     "kernel_version"};
  out.push_back('{');
  bool first = true;
  auto member = [&](const char* key, const std::string& value) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, key);
    out.push_back(':');
    appendString(out, value);
  };
  static const std::string kEmpty;
  for (const char* key : kAlways) {
    auto it = labels.find(key);
    member(key, it == labels.end() ? kEmpty : it->second);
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

// Appends to out and skipped without clearing them, so a caller that reuses a buffer has to empty
// it first. skipped may be null.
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
  // reserve takes a total, so the text already in out is counted too. Each snapshot is put at 1024
  // bytes; a low estimate costs another allocation but does not change the result.
  out.reserve(out.size() + estimate + std::min(snapshots.size(), kMaxSnapshots) * 1024);

  out.append("{\"version\":");
  appendString(out, header.Version);
  out.append(",\"os\":");
  appendString(out, BuildOS());
  out.append(",\"arch\":");
  appendString(out, BuildArch());
  out.append(",\"hostname\":");
  out.append(host_json);
  // An empty agent_uid is left out, whereas tenant_id below is written even when empty.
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
    // Noted before the finite check, so the labels reach os_info even when the reading itself is
    // skipped. If several readings qualify, the last one wins.
    if (m.Name == "system_info" && !m.Labels.empty()) os_info = &m;
    // JSON has no form for NaN or infinity, so such a reading is dropped and its name handed back
    // if the caller asked for it.
    if (!std::isfinite(m.Value)) {
      if (skipped != nullptr) skipped->push_back(m.Name);
      continue;
    }
    // A flag and not the position decides on the comma, because a skipped first reading must not
    // leave a leading one: values NaN, 1, 2 give two entries and one comma.
    if (!first) out.push_back(',');
    first = false;
    appendMetric(out, m, host_json, times);
  }
  out.push_back(']');

  if (os_info != nullptr) {
    out.append(",\"os_info\":");
    appendOSInfo(out, os_info->Labels);
  }
  // A negative latency leaves the member out; 0 is a value and is written.
  if (header.LatencyMs >= 0) {
    out.append(",\"agent_latency\":");
    out.append(std::to_string(header.LatencyMs));
  }
  if (!snapshots.empty()) {
    out.append(",\"snapshots\":[");
    // Keeps the first kMaxSnapshots entries; those beyond are not listed in skipped, which takes
    // only names of readings.
    size_t n = std::min(snapshots.size(), kMaxSnapshots);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      out.append("{\"type\":");
      appendString(out, snapshots[i].Type);
      out.append(",\"payload\":");
      base::DumpTo(snapshots[i].Payload, out);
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

}  // namespace stelvarin::agent
