/*
 * Builds the API endpoint settings from two environment variables and the mounted service-account
 * folder. The variables are checked before the file system is touched, and InCluster runs the same
 * function, so both apply one set of conditions.
 */
#include "collectors/k8s/api/in_cluster.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/file.h"
#include "base/strings.h"

namespace stelvarin::collectors::k8s {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string buildAuthority(std::string_view host, std::string_view port) {
  std::string out;
  // A colon can only come from an IPv6 address here: without brackets fd00::1 and 443 would run
  // together as fd00::1:443.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::optional<Config> inClusterConfig(const InClusterOptions& opts) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (!opts.getenv) return std::nullopt;
  auto host = opts.getenv("KUBERNETES_SERVICE_HOST");
  auto port = opts.getenv("KUBERNETES_SERVICE_PORT");
  if (!host || host->empty() || !port || port->empty()) return std::nullopt;
  Config cfg;
  cfg.TokenPath = opts.service_account_dir + "/token";
  cfg.CAPath = opts.service_account_dir + "/ca.crt";
  // The token is mounted through symbolic links in the pod, so they are followed.
  struct stat st {};
  if (::stat(cfg.TokenPath.c_str(), &st) != 0 || st.st_size <= 0) return std::nullopt;
  if (auto ns = base::ReadFile(opts.service_account_dir + "/namespace", 4096)) {
    // "  web\n" becomes "web"; a line break would otherwise stay in the name.
    cfg.Namespace = std::string(base::TrimSpace(*ns));
  }
  cfg.Host = "https://" + buildAuthority(*host, *port);
  return cfg;
}

bool InCluster(const InClusterOptions& opts) { return inClusterConfig(opts).has_value(); }

}  // namespace stelvarin::collectors::k8s
