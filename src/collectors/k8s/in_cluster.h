#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stelvarin::collectors::k8s {

// The service-account token every pod gets mounted.
inline constexpr std::string_view kServiceAccountTokenPath =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

struct InClusterOptions {
  EnvLookup getenv = ProcessEnv;
  std::string token_path = std::string(kServiceAccountTokenPath);
};

// InCluster reports whether the process runs inside a Kubernetes pod: KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT are both non-empty and the service-account token exists and is not
// empty. It changes nothing.
bool InCluster(const InClusterOptions& opts = {});

}  // namespace stelvarin::collectors::k8s
