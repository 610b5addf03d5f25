#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stelvarin::collectors::k8s {

// The folder every pod gets its service account mounted in: "token", "ca.crt", "namespace".
inline constexpr std::string_view kServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

struct InClusterOptions {
  EnvLookup getenv = ProcessEnv;
  // The service-account folder; tests point it elsewhere, the environment never does.
  std::string service_account_dir = std::string(kServiceAccountDir);
};

// The API endpoint settings of the cluster the process runs in.
struct Config {
  std::string Host;       // "https://" and the authority
  std::string TokenPath;  // the service-account token, read at every request
  std::string CAPath;     // the cluster's CA bundle
  std::string Namespace;  // the pod's own namespace; only logged
};

// The authority of host and port: "[host]:port" for an IPv6 address, else "host:port".
std::string buildAuthority(std::string_view host, std::string_view port);

// inClusterConfig finds the cluster the process runs in: KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT both non-empty and a token file of more than 0 bytes (not read here).
// The namespace file is optional (empty namespace when it cannot be read). Nothing is logged and
// nothing is an error: outside a cluster the result is empty.
std::optional<Config> inClusterConfig(const InClusterOptions& opts = {});

// InCluster reports whether the process runs inside a Kubernetes pod (inClusterConfig finds
// one). It changes nothing.
bool InCluster(const InClusterOptions& opts = {});

}  // namespace stelvarin::collectors::k8s
