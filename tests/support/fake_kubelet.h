#pragma once

// An in-process stand-in for the kubelets of a cluster: one HTTPS server on 127.0.0.1 that
// answers "/stats/summary" for every node, telling the nodes apart by the request's host (the
// node's address). Clients reach it through a connect-to setting that sends "<address>:10250"
// here, so the URL, the port and the certificate check stay those of a real node. Counts the
// requests being served at once. Thread-safe.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_service.h"

namespace httplib {
class Server;
}

namespace stelvarin::testing {

// The node addresses the test certificates name besides 127.0.0.1: 10.0.0.1 to 10.0.0.64 and
// fd00::5.
std::vector<std::string> KubeletTestIPs();

class FakeKubelet {
 public:
  // HTTPS with the given server certificate and key.
  static std::unique_ptr<FakeKubelet> Start(const std::string& cert_file,
                                            const std::string& key_file);
  ~FakeKubelet();
  FakeKubelet(const FakeKubelet&) = delete;
  FakeKubelet& operator=(const FakeKubelet&) = delete;
  void Stop();

  int Port() const { return port_; }
  // The connect-to entry sending every "<host>:10250" to this server.
  std::string ConnectTo() const;

  // The answer for a node address (as in the URL, without brackets): queued replies are served
  // once each in order, then the node's own reply; unknown addresses get 404.
  void SetSummary(const std::string& address, FakeReply reply);
  void Enqueue(const std::string& address, FakeReply reply);
  // Every answer waits this long before its headers (cut short when the server stops).
  void SetDelay(std::chrono::milliseconds delay);
  void Reset();

  // Requests by address, in arrival order.
  std::vector<RecordedRequest> RequestsTo(const std::string& address) const;
  size_t Count() const;
  // The most requests served at once since the last Reset.
  int MaxInFlight() const;

 private:
  FakeKubelet() = default;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, std::vector<FakeReply>> queued_;
  std::map<std::string, FakeReply> replies_;
  std::map<std::string, std::vector<RecordedRequest>> requests_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

}  // namespace stelvarin::testing
