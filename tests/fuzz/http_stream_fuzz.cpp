// Any bytes as the compressed body of a streamed answer, read through the real stream (libcurl,
// its decoders and the stream's own buffer and cap) from a server on loopback: the first byte
// picks the answer's Content-Encoding (none, gzip, deflate, br or zstd), the second the cap on
// decoded bytes (1 to 255 KiB), the rest is the body as sent. However the body inflates, the
// reader never gets more than the cap, and the transfer ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "fuzz_support.h"
#include "http/client.h"

namespace http = stelvarin::http;

namespace {

// One listening socket on loopback and a thread that answers each connection with the answer
// set last. Made on first use, in the process that runs the inputs (a fork server's child
// would not inherit the thread).
class server {
 public:
  server() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void set(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The request ends with its empty line; it has no body.
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      std::string_view rest = answer;
      while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(fd);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

constexpr const char* kEncodings[] = {"", "gzip", "deflate", "br", "zstd"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static server* srv = new server();
  static const http::Client client;
  const char* encoding = kEncodings[data[0] % 5];
  const size_t cap = size_t{1024} * (1 + data[1] % 255);
  const std::string_view body = stelvarin::fuzz::Text(data + 2, size - 2);
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
  if (*encoding != '\0') answer += std::string("Content-Encoding: ") + encoding + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  answer += body;
  srv->set(std::move(answer));

  http::Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(srv->port()) + "/metrics";
  req.MaxResponseBytes = cap;
  req.Timeout = std::chrono::seconds(10);
  auto stream = client.DoStream(stelvarin::base::Context::Background(), req);
  if (!stream) return 0;
  size_t total = 0;
  char buf[16384];
  for (;;) {
    auto n = (*stream)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    total += *n;
    if (total > cap) std::abort();
  }
  if ((*stream)->Truncated() && total != cap) std::abort();
  return 0;
}
