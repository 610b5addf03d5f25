/*
 * Turns JSON reply bodies into typed structs. The base getters give a result with two layers: an
 * error for a member of the wrong type, and an empty value inside a success for one that is
 * missing or null, which becomes a default here. The first error ends the decoding, so a caller
 * gets a complete struct or none. DecodeRemoteSettings passes its "data" object on to
 * DecodeCISProfile and DecodeK8sSettings, while DecodeServiceReply works alone.
 */
#include "transmit/reply.h"

#include <utility>

#include "base/json.h"

namespace stelvarin::transmit {
namespace {

// Folds a missing or null member into empty text, so callers cannot tell it from a member that is
// present but empty. A wrong type is still an error.
base::Result<std::string> optString(const base::Json& obj, std::string_view key) {
  auto v = base::GetString(obj, key);
  if (!v) return base::Fail(v.error());
  return v->value_or("");
}

// One array element read with the member helpers, so that elements follow the same type rules
// as members; name is the element's path for messages ("levels[2]").
base::Json asMember(const std::string& name, const base::Json& element) {
  base::Json wrap = base::Json::object();
  wrap[name] = element;
  return wrap;
}

// A missing or null list gives an empty vector. A null entry becomes empty text rather than being
// left out, so positions in the result match those in the JSON array.
base::Result<std::vector<std::string>> stringList(const base::Json& obj, const std::string& key) {
  auto arr = base::GetArray(obj, key);
  if (!arr) return base::Fail(arr.error());
  std::vector<std::string> out;
  if (!*arr) return out;
  out.reserve((*arr)->size());
  for (size_t i = 0; i < (*arr)->size(); ++i) {
    // The index goes into the name so that an error points at the entry: the second one of
    // "levels" is reported as "levels[1]".
    std::string name = key + "[" + std::to_string(i) + "]";
    auto v = base::GetString(asMember(name, (**arr)[i]), name);
    if (!v) return base::Fail(v.error());
    out.push_back(v->value_or(""));
  }
  return out;
}

base::Result<std::vector<int64_t>> intList(const base::Json& obj, const std::string& key) {
  auto arr = base::GetArray(obj, key);
  if (!arr) return base::Fail(arr.error());
  std::vector<int64_t> out;
  if (!*arr) return out;
  out.reserve((*arr)->size());
  for (size_t i = 0; i < (*arr)->size(); ++i) {
    std::string name = key + "[" + std::to_string(i) + "]";
    auto v = base::GetInt(asMember(name, (**arr)[i]), name);
    if (!v) return base::Fail(v.error());
    out.push_back(v->value_or(0));
  }
  return out;
}

// Whole seconds as a duration; a count beyond what a duration holds saturates (a huge grace
// means "never", not a wrapped-around negative one).
base::Duration secondsSaturated(int64_t secs) {
  using ns = base::Duration;
  // Converting seconds multiplies by 1000000000, so the limit is found by dividing the largest
  // count first. For a signed 64-bit nanosecond count it is 9223372036 seconds; one more would
  // overflow.
  constexpr int64_t kMax = ns::max().count() / 1000000000;
  if (secs > kMax) return ns::max();
  if (secs < -kMax) return ns::min();
  return std::chrono::seconds(secs);
}

}  // namespace

base::Result<K8sSettings> DecodeK8sSettings(const base::Json& data) {
  K8sSettings out;
  auto cfg = base::GetObject(data, "k8s_config");
  if (!cfg) return base::Fail(cfg.error());
  if (*cfg == nullptr) return out;  // missing or null
  const base::Json& k = **cfg;
  auto list = base::GetArray(k, "excluded_namespaces");
  if (!list) return base::Fail(list.error().Wrap("k8s_config"));
  if (*list) {
    // This loop is stricter than stringList: a null entry is not a string and fails the whole
    // decoding, where stringList would turn it into empty text.
    for (const base::Json& ns : **list) {
      if (!ns.is_string()) {
        return base::Fail(std::string("k8s_config: member \"excluded_namespaces\" holds a ") +
                          base::JsonTypeName(ns) + ", want string");
      }
      out.excluded.push_back(ns.get<std::string>());
    }
  }
  auto sustained = base::GetInt(k, "sustained_for_seconds");
  if (!sustained) return base::Fail(sustained.error().Wrap("k8s_config"));
  auto rollout = base::GetInt(k, "rollout_grace_seconds");
  if (!rollout) return base::Fail(rollout.error().Wrap("k8s_config"));
  // Negative seconds are not refused; they pass through as a negative duration.
  out.sustainedFor = secondsSaturated(sustained->value_or(0));
  out.rolloutGrace = secondsSaturated(rollout->value_or(0));
  return out;
}

base::Result<std::shared_ptr<const metrics::BenchmarkProfile>> DecodeCISProfile(
    const base::Json& data) {
  auto member = base::GetObject(data, "cis_profile");
  // No "cis_profile" prefix is added here because the getter's message already names that member.
  // Errors from inside the object go through fail, which adds it.
  if (!member) return base::Fail(member.error());
  if (!*member) return std::shared_ptr<const metrics::BenchmarkProfile>();
  const base::Json& obj = **member;
  const auto fail = [](const base::Error& e) { return base::Fail(e.Wrap("cis_profile")); };

  auto p = std::make_shared<metrics::BenchmarkProfile>();
  auto revision = base::GetInt(obj, "revision");
  if (!revision) return fail(revision.error());
  p->Revision = revision->value_or(0);
  auto benchmark = base::GetString(obj, "benchmark");
  if (!benchmark) return fail(benchmark.error());
  p->Benchmark = benchmark->value_or("");
  auto levels = intList(obj, "levels");
  if (!levels) return fail(levels.error());
  p->Levels = std::move(*levels);
  auto enabled = stringList(obj, "enabled_checks");
  if (!enabled) return fail(enabled.error());
  p->EnabledChecks = std::move(*enabled);
  auto waivers = stringList(obj, "waivers");
  if (!waivers) return fail(waivers.error());
  p->Waivers = std::move(*waivers);

  auto overrides = base::GetObject(obj, "overrides");
  if (!overrides) return fail(overrides.error());
  if (*overrides) {
    for (const auto& [id, value] : (*overrides)->items()) {
      std::string name = "overrides[" + id + "]";
      // wrap has to be a named local: entry points into it and is still read below, after a
      // temporary would have been destroyed.
      const base::Json wrap = asMember(name, value);
      auto entry = base::GetObject(wrap, name);
      if (!entry) return fail(entry.error());
      metrics::BenchmarkOverride o;
      if (*entry) {
        auto expected = base::GetString(**entry, "expected");
        // Two wraps build the path from the inside out: name is added here and fail puts
        // "cis_profile" before it, as in "cis_profile: overrides[x]: member ...".
        if (!expected) return fail(expected.error().Wrap(name));
        o.Expected = expected->value_or("");
      }
      // An override whose value is null or an empty object still gets an entry, with empty
      // Expected, so its id is not lost.
      p->Overrides[id] = std::move(o);
    }
  }
  return std::shared_ptr<const metrics::BenchmarkProfile>(std::move(p));
}

base::Result<ServiceReply> DecodeServiceReply(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(std::string("reply is a JSON ") + base::JsonTypeName(*doc) + ", want object");
  }
  ServiceReply r;
  auto data = base::GetObject(*doc, "data");
  if (!data) return base::Fail(data.error());
  // Without "data" the reply is valid and keeps the defaults: no revision, no gzip and no update.
  if (*data == nullptr) return r;
  auto rev = optString(**data, "config_rev");
  if (!rev) return base::Fail(rev.error());
  r.ConfigRev = std::move(*rev);
  auto gz = base::GetBool(**data, "accepts_gzip");
  if (!gz) return base::Fail(gz.error());
  r.AcceptsGzip = gz->value_or(false);
  auto upd = base::GetObject(**data, "agent_update");
  if (!upd) return base::Fail(upd.error());
  if (*upd != nullptr) {
    selfupdate::Offer o;
    // The table points into o, so the loop must have filled the fields before o is moved into the
    // reply.
    std::pair<const char*, std::string*> fields[] = {{"version", &o.Version},
                                                     {"url", &o.URL},
                                                     {"sha256", &o.SHA256},
                                                     {"signature", &o.Signature},
                                                     {"certificate", &o.Certificate}};
    for (auto& [key, dst] : fields) {
      auto v = optString(**upd, key);
      if (!v) return base::Fail(v.error());
      *dst = std::move(*v);
    }
    // Update is set even when all five texts are empty; it only says that an "agent_update" object
    // was there. Whoever uses the offer has to check its fields.
    r.Update = std::move(o);
  }
  return r;
}

base::Result<RemoteSettings> DecodeRemoteSettings(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("reply is not a JSON object");

  RemoteSettings s;
  auto success = base::GetBool(*doc, "success");
  if (!success) return base::Fail(success.error());
  s.Success = success->value_or(false);
  // Returning here means that "data" is not looked at, so a wrong type inside it is no error when
  // success is false.
  if (!s.Success) return s;
  auto data_member = base::GetObject(*doc, "data");
  if (!data_member) return base::Fail(data_member.error());
  // Stands in for a missing or null "data", so the reads below find no members and give defaults.
  // It is static so that the reference data stays valid without a copy.
  static const base::Json kEmpty = base::Json::object();
  const base::Json& data = *data_member ? **data_member : kEmpty;

  auto interval = base::GetInt(data, "reporting_interval");
  auto gzip = base::GetBool(data, "accepts_gzip");
  auto plan = base::GetString(data, "plan_id");
  if (!interval) return base::Fail(interval.error());
  if (!gzip) return base::Fail(gzip.error());
  if (!plan) return base::Fail(plan.error());
  // The optional is kept as it is, so that the caller can tell a missing interval from one of 0.
  s.ReportingInterval = *interval;
  s.AcceptsGzip = gzip->value_or(false);
  s.PlanID = plan->value_or("");
  auto profile = DecodeCISProfile(data);
  if (!profile) return base::Fail(profile.error());
  s.CISProfile = std::move(*profile);
  auto k8s = DecodeK8sSettings(data);
  if (!k8s) return base::Fail(k8s.error());
  s.K8s = std::move(*k8s);
  return s;
}

}  // namespace stelvarin::transmit
