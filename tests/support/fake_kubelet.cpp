#include "tests/support/fake_kubelet.h"

#include <httplib.h>

namespace stelvarin::testing {

using namespace std::chrono_literals;

// Gives 65 addresses: 64 IPv4 ones and one IPv6 one, so that the bracketed host form can be tested
// too.
std::vector<std::string> KubeletTestIPs() {
  std::vector<std::string> out;
  for (int i = 1; i <= 64; ++i) out.push_back("10.0.0." + std::to_string(i));
  out.emplace_back("fd00::5");
  return out;
}

std::unique_ptr<FakeKubelet> FakeKubelet::Start(const std::string& cert_file,
                                                const std::string& key_file) {
  auto server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  if (!server->is_valid()) return nullptr;
  std::unique_ptr<FakeKubelet> k(new FakeKubelet());
  k->server_ = std::move(server);
  FakeKubelet* self = k.get();
  // Delayed answers hold their worker while they wait, so at most 16 requests can be in flight at
  // once.
  k->server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  k->server_->Get(".*", [self](const httplib::Request& req, httplib::Response& res) {
    // "10.0.0.5:10250" or "[fd00::5]:10250": the node's address.
    std::string host = req.get_header_value("Host");
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.back() != ']') {
      host.resize(colon);
    }
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    RecordedRequest rec;
    rec.Method = req.method;
    rec.Path = req.path;
    for (const auto& [name, value] : req.headers) rec.Headers.emplace_back(name, value);
    rec.Time = std::chrono::steady_clock::now();
    FakeReply reply = FakeReply::Of(404, "404 page not found");
    reply.ContentType = "text/plain";
    std::chrono::milliseconds delay{0};
    {
      std::unique_lock lock(self->mu_);
      self->requests_[host].push_back(rec);
      ++self->in_flight_;
      // The peak is taken as the request enters, before its wait, so overlapping requests are seen
      // while they are delayed.
      self->max_in_flight_ = std::max(self->max_in_flight_, self->in_flight_);
      auto q = self->queued_.find(host);
      if (q != self->queued_.end() && !q->second.empty()) {
        reply = q->second.front();
        q->second.erase(q->second.begin());
      } else if (auto r = self->replies_.find(host); r != self->replies_.end()) {
        reply = r->second;
      }
      // Any other path gets 404, whatever was set for the node.
      if (req.path != "/stats/summary") reply = FakeReply::Of(404, "404 page not found");
      // The longer of the server's delay and the reply's own applies; they don't add up: 50 ms and
      // 200 ms give 200 ms.
      delay = std::max(self->delay_, reply.Delay);
      // The wait releases the mutex, which lets other requests come in and be counted meanwhile.
      // The predicate ends it early on Stop.
      self->cv_.wait_for(lock, delay, [self] { return self->stopping_; });
      --self->in_flight_;
    }
    res.status = reply.Status;
    for (const auto& [name, value] : reply.Headers) res.set_header(name, value);
    res.set_content(reply.Body, reply.ContentType);
  });
  k->port_ = k->server_->bind_to_any_port("127.0.0.1");
  if (k->port_ <= 0) return nullptr;
  k->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // Waits until the accept loop runs, for 10,000 rounds of at least 1 ms, before handing the
  // server out.
  for (int i = 0; i < 10000 && !self->server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
  return k;
}

FakeKubelet::~FakeKubelet() { Stop(); }

void FakeKubelet::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeKubelet::ConnectTo() const { return ":10250:127.0.0.1:" + std::to_string(port_); }

void FakeKubelet::SetSummary(const std::string& address, FakeReply reply) {
  std::lock_guard lock(mu_);
  replies_[address] = std::move(reply);
}

void FakeKubelet::Enqueue(const std::string& address, FakeReply reply) {
  std::lock_guard lock(mu_);
  queued_[address].push_back(std::move(reply));
}

void FakeKubelet::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeKubelet::Reset() {
  std::lock_guard lock(mu_);
  delay_ = 0ms;
  queued_.clear();
  replies_.clear();
  requests_.clear();
  // Requests still waiting stay counted, so the new peak starts from them and not from zero.
  max_in_flight_ = in_flight_;
}

std::vector<RecordedRequest> FakeKubelet::RequestsTo(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(address);
  return it == requests_.end() ? std::vector<RecordedRequest>{} : it->second;
}

size_t FakeKubelet::Count() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [k, v] : requests_) n += v.size();
  return n;
}

int FakeKubelet::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

}  // namespace stelvarin::testing
