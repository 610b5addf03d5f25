/*
 * Decodes the JSON bodies of the service's replies into the structs the agent works with. Both
 * decoders parse the body, insist on an object at the top and then read member by member. The
 * first member of a wrong type ends decoding with its error, so a caller gets either a whole
 * struct or none. Absent members are not errors and take defaults.
 */
#include "agent/reply.h"

#include <utility>

#include "agent/wire.h"
#include "base/json.h"

namespace stelvarin::agent {
namespace {

// Folds an absent member into "", so callers cannot tell it from an empty string; a wrong type
// still fails.
base::Result<std::string> optString(const base::Json& obj, std::string_view key) {
  auto v = base::GetString(obj, key);
  if (!v) return base::Fail(v.error());
  return v->value_or("");
}

}  // namespace

base::Result<ServiceReply> DecodeServiceReply(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(std::string("reply is a JSON ") + base::JsonTypeName(*doc) + ", want object");
  }
  ServiceReply r;
  auto data = base::GetObject(*doc, "data");
  if (!data) return base::Fail(data.error());
  // A reply without data is valid and yields the defaults.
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
    // The pointers refer to members of o, so o may be moved into the reply only after the loop.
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
  // Returns before data is examined, so a malformed data member goes unreported here. A missing
  // success counts as false.
  if (!s.Success) return s;
  auto data_member = base::GetObject(*doc, "data");
  if (!data_member) return base::Fail(data_member.error());
  // Static, so the reference bound to it below stays valid; absent data then reads like an empty
  // object.
  static const base::Json kEmpty = base::Json::object();
  const base::Json& data = *data_member ? **data_member : kEmpty;

  auto interval = base::GetInt(data, "reporting_interval");
  auto gzip = base::GetBool(data, "accepts_gzip");
  auto plan = base::GetString(data, "plan_id");
  // All three are read before any is checked, so with several bad members the interval's error is
  // the one reported.
  if (!interval) return base::Fail(interval.error());
  if (!gzip) return base::Fail(gzip.error());
  if (!plan) return base::Fail(plan.error());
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

}  // namespace stelvarin::agent
