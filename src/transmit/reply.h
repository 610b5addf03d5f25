#pragma once

// Decoding of what the service answers: the reply to a report and the remote settings. Both are
// outside input; they are read under the JSON reader's size and nesting bounds and decoded
// type-strictly.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "metrics/interfaces.h"
#include "selfupdate/offer.h"

namespace stelvarin::transmit {

// What a 2xx reply to a report carries ("data": "config_rev", "accepts_gzip", "agent_update").
struct ServiceReply {
  std::string ConfigRev;  // empty when absent
  bool AcceptsGzip = false;
  std::optional<selfupdate::Offer> Update;  // present when "agent_update" is an object
};

// DecodeServiceReply decodes the body of a reply to a report. Members of the wrong type, text
// that is not one JSON object and anything the JSON reader refuses are errors.
base::Result<ServiceReply> DecodeServiceReply(std::string_view body);

// A settings document is small; the reply is read up to this size and a larger one refused.
inline constexpr size_t kMaxSettingsBytes = 1 << 20;

// The Kubernetes part of the settings ("data"."k8s_config").
struct K8sSettings {
  std::vector<std::string> excluded;
  base::Duration sustainedFor{0};
  base::Duration rolloutGrace{0};
};

// DecodeK8sSettings decodes "k8s_config" of the settings' "data" object; a missing or null member
// gives empty settings. Seconds beyond what a duration holds saturate.
base::Result<K8sSettings> DecodeK8sSettings(const base::Json& data);

// Decodes the benchmark profile, the "cis_profile" member of the settings' "data" object. A
// missing or null member gives null (no profile in force); missing or null keys inside it give
// empty values. A member of the wrong type is an error.
base::Result<std::shared_ptr<const metrics::BenchmarkProfile>> DecodeCISProfile(
    const base::Json& data);

// The remote settings of "/agent/config" that the agent applies.
struct RemoteSettings {
  bool Success = false;  // false also when "success" is missing; nothing else is read then
  std::optional<int64_t> ReportingInterval;  // "data"."reporting_interval", seconds
  bool AcceptsGzip = false;
  std::string PlanID;
  // "data"."cis_profile"; null when the reply has none, which removes an earlier one.
  std::shared_ptr<const metrics::BenchmarkProfile> CISProfile;
  K8sSettings K8s;
};

// DecodeRemoteSettings decodes the body of the settings reply. Errors are for text that is not
// one JSON object and for members of the wrong type; a reporting interval that is not a whole
// number within int64 is one of them.
base::Result<RemoteSettings> DecodeRemoteSettings(std::string_view body);

}  // namespace stelvarin::transmit
