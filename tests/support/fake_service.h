#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace httplib {
class Server;
}

namespace stelvarin::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// One scripted answer of the fake service.
struct FakeReply {
  int Status = 200;
  std::string Body = R"({"success":true})";
  std::string ContentType = "application/json";
  HeaderPairs Headers;
  // Wait this long before answering (cut short when the service stops).
  std::chrono::milliseconds Delay{0};
  // A streamed body instead of Body: StreamSize bytes made piece by piece by StreamBytes
  // (offset into the body, buffer to fill), never held whole; StreamPause between pieces.
  uint64_t StreamSize = 0;
  std::function<void(uint64_t offset, char* out, size_t n)> StreamBytes;
  std::chrono::milliseconds StreamPause{0};
  // A chunked body of these pieces, StreamPause before each (see Drip).
  std::vector<std::string> DripPieces;

  // FakeReply::Of(503, "busy").Type("text/plain").Header("Retry-After", "2").After(100ms)
  static FakeReply Of(int status, std::string body = R"({"success":true})") {
    FakeReply r;
    r.Status = status;
    r.Body = std::move(body);
    return r;
  }
  FakeReply& Type(std::string content_type) {
    ContentType = std::move(content_type);
    return *this;
  }
  FakeReply& Header(std::string name, std::string value) {
    Headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  // A streamed body of size bytes; the generator must give the same bytes for an offset on
  // every call.
  static FakeReply Stream(uint64_t size, std::function<void(uint64_t, char*, size_t)> bytes,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    FakeReply r;
    r.Body.clear();
    r.ContentType = "application/octet-stream";
    r.StreamSize = size;
    r.StreamBytes = std::move(bytes);
    r.StreamPause = pause;
    return r;
  }
  // A body sent in the given pieces (chunked), with a pause before each.
  static FakeReply Drip(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
    FakeReply r;
    r.Body.clear();
    r.ContentType = "text/plain";
    r.DripPieces = std::move(pieces);
    r.StreamPause = pause;
    return r;
  }
  FakeReply& After(std::chrono::milliseconds delay) {
    Delay = delay;
    return *this;
  }
};

// One request as the fake service received it.
struct RecordedRequest {
  std::string Method;
  std::string Path;
  std::string Query;  // the parameters as received, "a=1&b=2"
  HeaderPairs Headers;
  std::string RawBody;      // the bytes on the wire
  std::string Body;         // RawBody gunzipped when "Content-Encoding" is gzip
  std::string DecodeError;  // why gunzipping failed, empty when it did not
  // The client end of the TCP connection ("127.0.0.1:54321"): a new value is a new connection.
  std::string Connection;
  std::chrono::steady_clock::time_point Time;

  // First value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
  // Body decoded as JSON; null when it is not JSON.
  base::Json Json() const;
};

// An in-process HTTP or HTTPS server on 127.0.0.1 with a port chosen by the system. Each path
// has a queue of replies served once each in order; when the queue is empty the path's own
// reply (SetReply) answers, else the default reply (200 {"success":true} until changed). Every
// request is recorded. Thread-safe.
class FakeService {
 public:
  static std::unique_ptr<FakeService> Start();
  // Plain HTTP on a given address ("127.38.0.1", "::1") and port (0: one the system picks);
  // null when it cannot be bound (the port is taken, the address does not exist).
  static std::unique_ptr<FakeService> StartOn(const std::string& address, int port);
  // HTTPS with a PEM certificate (chain) and key, such as those of MakeTestCerts.
  static std::unique_ptr<FakeService> StartTLS(const std::string& cert_file,
                                               const std::string& key_file);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>" (the address it was started on,
  // an IPv6 one in brackets), without a trailing "/".
  std::string URL() const;
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

  void Enqueue(const std::string& path, FakeReply reply);
  void EnqueueN(const std::string& path, const FakeReply& reply, int n);
  void SetReply(const std::string& path, FakeReply reply);
  void SetDefaultReply(FakeReply reply);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  size_t Count() const;
  size_t Count(const std::string& path) const;
  // Waits until at least n requests were recorded; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // Stops serving; called by the destructor.
  void Stop();

 private:
  FakeService() = default;
  static std::unique_ptr<FakeService> start(std::unique_ptr<httplib::Server> server, bool tls,
                                            const std::string& address = "127.0.0.1", int port = 0);
  FakeReply next(const std::string& path);
  void sleepFor(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::string address_ = "127.0.0.1";

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<FakeReply>> queues_;
  std::map<std::string, FakeReply> replies_;
  FakeReply default_;
  std::vector<RecordedRequest> requests_;
};

// Certificate files made by MakeTestCerts.
struct TestCerts {
  std::string CACert, CAKey;            // a private certificate authority
  std::string ServerCert, ServerKey;    // for 127.0.0.1 and localhost, signed by CACert
  std::string OtherCACert, OtherCAKey;  // an unrelated authority
};

// Makes the certificates with the openssl command in dir. The server certificate also names
// the extra IP addresses (such as "10.0.0.5" or "fd00::5").
base::Result<TestCerts> MakeTestCerts(const std::string& dir,
                                      const std::vector<std::string>& extra_ips = {});

// Runs a program without a shell, waits for it; its output goes to output (when given).
// Returns the exit status (-1 when it could not run or was killed).
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// A bare TCP server on 127.0.0.1 for transport failures: Hang accepts connections and never
// answers (a TLS handshake against it never ends); Respond reads each request's headers and
// body, writes the given raw bytes and closes the connection (use it for cut-off answers).
class RawServer {
 public:
  static std::unique_ptr<RawServer> Hang();
  static std::unique_ptr<RawServer> Respond(std::string raw);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string URL(bool https = false) const;
  size_t Accepted() const;
  // What each connection sent until it was answered or closed, in order of arrival.
  std::vector<std::string> Received() const;

 private:
  RawServer() = default;
  static std::unique_ptr<RawServer> start(bool hang, std::string raw);
  void loop();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  bool hang_ = true;
  std::string raw_;
  std::thread thread_;
  mutable std::mutex mu_;
  size_t accepted_ = 0;
  std::vector<std::string> received_;
};

// A loopback port with nothing listening: connections to it are refused.
int RefusedPort();

}  // namespace stelvarin::testing
