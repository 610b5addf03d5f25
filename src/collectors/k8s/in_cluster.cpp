#include "collectors/k8s/in_cluster.h"

#include <sys/stat.h>

#include <cstdlib>

namespace stelvarin::collectors::k8s {

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool InCluster(const InClusterOptions& opts) {
  auto nonEmpty = [&](const char* name) {
    if (!opts.getenv) return false;
    auto v = opts.getenv(name);
    return v && !v->empty();
  };
  if (!nonEmpty("KUBERNETES_SERVICE_HOST") || !nonEmpty("KUBERNETES_SERVICE_PORT")) return false;
  // The token is mounted through symbolic links in the pod, so they are followed.
  struct stat st {};
  return ::stat(opts.token_path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace stelvarin::collectors::k8s
