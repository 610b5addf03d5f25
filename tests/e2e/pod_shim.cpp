// Runs a program as if inside a Kubernetes pod: in a private mount namespace, with a tmpfs over
// /run holding the service account's token, CA and namespace at the place every pod has them
// (/var/run/secrets/kubernetes.io/serviceaccount, reached through the /var/run link).
//
//   pod_shim TOKEN_FILE CA_FILE NAMESPACE -- PROGRAM ARGS...
//
// Exits with 77 when the mount namespace cannot be had (the test then skips), 1 on other
// failures before the exec.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return static_cast<bool>(out);
}

int fail(const char* what) {
  std::fprintf(stderr, "pod_shim: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || std::string(argv[4]) != "--") {
    std::fprintf(stderr, "usage: pod_shim TOKEN CA NAMESPACE -- PROGRAM ARGS...\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "pod_shim: no mount namespace: %s\n", std::strerror(errno));
    return 77;
  }
  // Nothing mounted here may reach the machine's own mount table.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "pod_shim: cannot make mounts private: %s\n", std::strerror(errno));
    return 77;
  }
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    std::fprintf(stderr, "pod_shim: cannot mount /run: %s\n", std::strerror(errno));
    return 77;
  }
  std::string dir = "/run/secrets";
  for (const char* part : {"", "/kubernetes.io", "/kubernetes.io/serviceaccount"}) {
    std::string d = dir + part;
    if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir");
  }
  dir += "/kubernetes.io/serviceaccount";
  if (!copyFile(argv[1], dir + "/token")) return fail("token");
  if (!copyFile(argv[2], dir + "/ca.crt")) return fail("ca.crt");
  {
    std::ofstream ns(dir + "/namespace");
    ns << argv[3];
    if (!ns) return fail("namespace");
  }
  ::execv(argv[5], argv + 5);
  return fail("exec");
}
