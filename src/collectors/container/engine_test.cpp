// The engine client and the collector against an engine that the test serves on a Unix-domain
// socket with Docker's (or Podman's) answers, for what the private podman cannot show: Docker's
// statistics answer, which carries the engine's earlier sample.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "collectors/container/container.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::container {
namespace {

using namespace std::chrono_literals;

// Answers each request by its path (the query left out) with the body set for it, or 404, and
// closes the connection.
class FakeEngine {
 public:
  explicit FakeEngine(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // "GET /path?query HTTP/1.1"
      const size_t start = req.find(' ') + 1;
      std::string target = req.substr(start, req.find(' ', start) - start);
      target = target.substr(0, target.find('?'));
      std::string head = "HTTP/1.1 404 Not Found\r\n", body;
      {
        std::lock_guard lock(mu_);
        if (auto it = bodies_.find(target); it != bodies_.end()) {
          head = "HTTP/1.1 200 OK\r\n";
          body = it->second;
        }
      }
      const std::string out = fmt::format(
          "{}Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
          head, body.size(), body);
      for (size_t sent = 0; sent < out.size();) {
        ssize_t n = ::write(c, out.data() + sent, out.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
};

// Statistics whose CPU time is total ns; the engine's earlier sample gives a quarter of one of
// the host's two CPUs (1 s of the 8 s the host's CPUs ran).
std::string statsAnswer(uint64_t total) {
  return R"({"cpu_stats":{"cpu_usage":{"total_usage":)" + std::to_string(total) +
         R"(},"system_cpu_usage":108000000000,"online_cpus":2},)"
         R"("precpu_stats":{"cpu_usage":{"total_usage":)" +
         std::to_string(total - 1000000000) +
         R"(},"system_cpu_usage":100000000000},"memory_stats":{"usage":1048576,"limit":0}})";
}

// A container's first collection takes its share from the engine's two samples when the engine
// is Docker; later collections, and Podman's engine always, measure it between the collector's
// own samples (here 2 s of CPU in 4 s).
TEST(DockerEngine, TheFirstShareComesFromTheEnginesEarlierSample) {
  const std::string id = "4f1c2b0e9d8a0123456789abcdef0123456789abcdef0123456789abcdef0123";
  struct Case {
    const char* name;
    const char* version;
    std::optional<double> first;
  } cases[] = {
      {"docker", R"({"Platform":{"Name":"Docker Engine - Community"},"Version":"24.0.7"})", 25},
      {"podman", R"({"Platform":{"Name":"Podman Engine"},"Version":"4.3.1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeEngine engine(dir.Path("engine.sock"));
    ASSERT_TRUE(engine.ok());
    engine.Set("/_ping", "OK");
    engine.Set("/version", c.version);
    engine.Set("/containers/json", R"([{"Id":")" + id +
                                       R"(","Names":["/web"],"Image":"nginx:1.25",)"
                                       R"("ImageID":"sha256:abc","State":"running",)"
                                       R"("Status":"Up 5 minutes"}])");
    engine.Set("/containers/" + id + "/stats", statsAnswer(5000000000));

    testing::ManualClock clock = testing::ManualClock::after(1h);
    ContainerConfig cfg;
    cfg.EnableContainers = true;
    cfg.ContainerRuntime = "docker";
    cfg.ContainerSocket = dir.Path("engine.sock");
    RuntimeOptions opts;
    opts.clock = clock;
    auto col = NewCollector(
        cfg, "host",
        {WithLogger(log::Logger::Discard()), WithRuntimeOptions(opts), WithClock(clock)});
    ASSERT_TRUE(col->Enabled());
    auto share = [&]() -> std::optional<double> {
      auto ms = col->Collect(base::Context::Background());
      EXPECT_TRUE(ms) << ms.error().Text();
      if (!ms) return std::nullopt;
      for (const auto& m : *ms) {
        if (m.Name == "container_cpu_usage_percent") {
          EXPECT_EQ(m.Labels.at("runtime"), c.name);
          return m.Value;
        }
      }
      return std::nullopt;
    };
    auto first = share();
    ASSERT_EQ(first.has_value(), c.first.has_value());
    if (c.first) {
      EXPECT_DOUBLE_EQ(*first, *c.first);
    }

    clock.advance(4s);
    engine.Set("/containers/" + id + "/stats", statsAnswer(7000000000));
    auto second = share();
    ASSERT_TRUE(second);
    EXPECT_DOUBLE_EQ(*second, 50);
  }
}

}  // namespace
}  // namespace stelvarin::collectors::container
