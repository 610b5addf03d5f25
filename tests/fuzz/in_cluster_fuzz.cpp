// Any bytes as what a pod is given to find its cluster: the input is cut at the first four
// "\n--\n" into the service host, the service port, the namespace file, the token file and the
// CA file (the rest, separators and all). The files are written into a service-account folder
// and the cluster is looked up from it and the two variables; an API client is then built from
// what was found (with the system's trust store when the CA file holds no certificate) and the
// token read through it. Each step must give what its inputs allow, and nothing else.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/in_cluster.h"
#include "http/internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace k8s = stelvarin::collectors::k8s;
namespace base = stelvarin::base;

namespace {

// The five parts; the last one keeps any further separators.
std::vector<std::string_view> parts(std::string_view text) {
  static constexpr std::string_view kSep = "\n--\n";
  std::vector<std::string_view> out;
  while (out.size() < 4) {
    const size_t at = text.find(kSep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + kSep.size());
  }
  out.push_back(text);
  out.resize(5);
  return out;
}

bool cleanToken(std::string_view t) {
  for (unsigned char c : t) {
    if (c < 32 || c == 127) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto p = parts(stelvarin::fuzz::Text(data, size));
  const std::string host(p[0]), port(p[1]);
  const std::string_view ns = p[2], token = p[3], ca = p[4];

  const std::string dir = stelvarin::fuzz::ScratchDir() + "/serviceaccount";
  ::mkdir(dir.c_str(), 0700);
  stelvarin::fuzz::RewriteFileOrDie(dir + "/namespace", ns);
  stelvarin::fuzz::RewriteFileOrDie(dir + "/token", token);
  stelvarin::fuzz::RewriteFileOrDie(dir + "/ca.crt", ca);

  k8s::InClusterOptions opts;
  opts.service_account_dir = dir;
  opts.getenv = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "KUBERNETES_SERVICE_HOST") return host;
    if (name == "KUBERNETES_SERVICE_PORT") return port;
    return std::nullopt;
  };
  auto cfg = k8s::inClusterConfig(opts);
  const bool found = !host.empty() && !port.empty() && !token.empty();
  if (cfg.has_value() != found || k8s::InCluster(opts) != found) std::abort();
  if (!cfg) return 0;
  if (cfg->Host != "https://" + k8s::buildAuthority(host, port)) std::abort();
  if (cfg->Namespace != base::TrimSpace(ns.substr(0, 4096))) std::abort();
  if (cfg->TokenPath != dir + "/token" || cfg->CAPath != dir + "/ca.crt") std::abort();

  auto client = k8s::NewClient(cfg->Host, cfg->TokenPath, cfg->CAPath, cfg->Namespace);
  const bool certificates =
      stelvarin::http::internal::certificatesFromPEM(std::string(ca)).second > 0;
  if (client.has_value() != certificates) std::abort();
  if (!client) {
    if (client.error().Text() !=
        "cluster CA at " + cfg->CAPath + " contains no usable certificates") {
      std::abort();
    }
    client = k8s::NewClient(cfg->Host, cfg->TokenPath, "", cfg->Namespace);
    if (!client) std::abort();
  }

  auto tok = client->token();
  const std::string_view trimmed = base::TrimSpace(token);
  const bool usable = token.size() <= k8s::kMaxTokenBytes && cleanToken(trimmed);
  if (tok.has_value() != usable) std::abort();
  if (tok && tok->Reveal() != trimmed) std::abort();
  if (!tok && !tok.error().Text().starts_with("reading service-account token: ")) std::abort();
  return 0;
}
