/*
 * Provides the servers and helpers that tests use in place of real services. FakeService records
 * every request its handlers receive, then answers from a queue for the path, a standing reply or
 * a default; its mutex guards the records and replies, and its condition variable wakes both tests
 * waiting for requests and replies being delayed. RawServer works on plain sockets instead, to
 * hang or to send exact bytes. RunProgram runs a command and gathers its output, and MakeTestCerts
 * uses it to have openssl make certificates.
 */
#include "tests/support/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

#include "http/gzip.h"

extern char** environ;

namespace stelvarin::testing {

namespace {

// Compares ASCII text without regard to case, as header names need. The casts matter because
// std::tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The request's "Content-Encoding", taken off before the server reads the body so that the
// body is recorded as sent.
thread_local std::optional<std::string> t_content_encoding;

}  // namespace

// Returns the first header of that name in any case. An absent header gives nullopt, which differs
// from one present with an empty value.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// Gives a null value when the body doesn't parse, so a test can't tell that from a body of "null"
// without looking at Body.
base::Json RecordedRequest::Json() const {
  auto j = base::ParseJson(Body);
  return j ? *j : base::Json();
}

std::unique_ptr<FakeService> FakeService::Start() {
  return start(std::make_unique<httplib::Server>(), false);
}

// Returns null when the address and port can't be bound, so a caller can try another port.
std::unique_ptr<FakeService> FakeService::StartOn(const std::string& address, int port) {
  return start(std::make_unique<httplib::Server>(), false, address, port);
}

std::unique_ptr<FakeService> FakeService::StartTLS(const std::string& cert_file,
                                                   const std::string& key_file) {
  auto server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  // An unusable certificate or key shows here, before any port or thread is taken.
  if (!server->is_valid()) return nullptr;
  return start(std::move(server), true);
}

// Sets up the handlers, binds, and starts the accept thread last. Every public Start variant ends
// here. A null result means the bind failed.
std::unique_ptr<FakeService> FakeService::start(std::unique_ptr<httplib::Server> server, bool tls,
                                                const std::string& address, int port) {
  std::unique_ptr<FakeService> svc(new FakeService());
  svc->server_ = std::move(server);
  svc->tls_ = tls;
  svc->address_ = address;
  httplib::Server& s = *svc->server_;
  // A high limit keeps the server from closing a connection after a few requests, so the recorded
  // Connection shows how the client itself reuses connections.
  s.set_keep_alive_max_count(100000);
  s.set_keep_alive_timeout(2);
  s.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    // The server object owns the request; it is not const. Taking the header off keeps the
    // library from decompressing the body, which the record keeps raw.
    auto& req = const_cast<httplib::Request&>(creq);
    // A worker thread serves many requests, so a value left by an earlier one must not be taken
    // for this one's.
    t_content_encoding.reset();
    auto it = req.headers.find("Content-Encoding");
    if (it != req.headers.end()) {
      t_content_encoding = it->second;
      req.headers.erase("Content-Encoding");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  FakeService* self = svc.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.Method = req.method;
    rec.Path = req.path;
    // The query is cut from the raw target, so its escapes stay as sent: "/a?x=1%20" gives
    // "x=1%20".
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.Query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // The library adds these of its own.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.Headers.emplace_back(k, v);
    }
    // Puts back the header the pre-routing step removed, so the record lists what the client sent,
    // though now in last place.
    if (t_content_encoding) rec.Headers.emplace_back("Content-Encoding", *t_content_encoding);
    rec.RawBody = req.body;
    rec.Body = req.body;
    // RawBody keeps the bytes as sent and Body holds the unpacked text. If unpacking fails, Body
    // keeps the compressed bytes and DecodeError says why.
    if (t_content_encoding && equalFold(*t_content_encoding, "gzip")) {
      auto plain = http::Gunzip(req.body);
      if (plain) {
        rec.Body = *plain;
      } else {
        rec.DecodeError = plain.error().Text();
      }
    }
    t_content_encoding.reset();
    rec.Connection = req.remote_addr + ":" + std::to_string(req.remote_port);
    rec.Time = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(self->mu_);
      // Recorded before the reply is chosen or delayed, so a test can wait for a request whose
      // answer is still held back.
      self->requests_.push_back(std::move(rec));
    }
    self->cv_.notify_all();

    FakeReply reply = self->next(req.path);
    if (reply.Delay.count() > 0) self->sleepFor(reply.Delay);
    res.status = reply.Status;
    for (const auto& [k, v] : reply.Headers) res.set_header(k, v);
    if (reply.StreamBytes) {
      // Copied into the provider, since the library calls it after this handler has returned and
      // the reply is gone.
      auto gen = reply.StreamBytes;
      auto pause = reply.StreamPause;
      res.set_content_provider(
          static_cast<size_t>(reply.StreamSize), reply.ContentType,
          [self, gen, pause](size_t offset, size_t length, httplib::DataSink& sink) {
            if (pause.count() > 0) self->sleepFor(pause);
            {
              std::lock_guard lock(self->mu_);
              // Returning false makes the library give up the transfer, so a long stream doesn't
              // hold up Stop.
              if (self->stopping_) return false;
            }
            // Makes at most 64 KiB a call, from the offset the library asks for. A StreamSize of
            // 150,000 goes out as 65,536, 65,536 and 18,928 bytes.
            std::string piece(std::min<size_t>(length, 64 * 1024), '\0');
            gen(offset, piece.data(), piece.size());
            return sink.write(piece.data(), piece.size());
          });
    } else if (!reply.DripPieces.empty()) {
      // The library stores the provider as a copyable function, so the pieces are shared and not
      // copied with it; the index lives in the lambda and moves on one piece a call.
      auto pieces = std::make_shared<std::vector<std::string>>(std::move(reply.DripPieces));
      auto pause = reply.StreamPause;
      res.set_chunked_content_provider(
          reply.ContentType,
          [self, pieces, pause, i = size_t{0}](size_t, httplib::DataSink& sink) mutable {
            // Checked before the pause, so the end of the body follows the last piece without
            // another wait.
            if (i == pieces->size()) {
              sink.done();
              return true;
            }
            if (pause.count() > 0) self->sleepFor(pause);
            {
              std::lock_guard lock(self->mu_);
              if (self->stopping_) return false;
            }
            const std::string& piece = (*pieces)[i++];
            return sink.write(piece.data(), piece.size());
          });
    } else if (!reply.Body.empty()) {
      res.set_content(reply.Body, reply.ContentType.c_str());
    }
  };
  // One handler serves every path and method registered here; the path alone picks the reply, so a
  // GET and a POST to it draw on the same queue.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);

  // The library's default sets SO_REUSEPORT, which lets a second server bind an address and
  // port that one already listens on, in this program or in another test run on the machine,
  // and the kernel then hands each connection to either. Without it a port in use is refused,
  // and the callers that want a fixed port move to another.
  s.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (port == 0) {
    svc->port_ = s.bind_to_any_port(address);
  } else {
    // A failed bind becomes -1, so that the one check below covers both ways of binding.
    svc->port_ = s.bind_to_port(address, port) ? port : -1;
  }
  if (svc->port_ <= 0) return nullptr;
  svc->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // Stopping works only once the accept loop runs.
  for (int i = 0; i < 10000 && !svc->server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return svc;
}

FakeService::~FakeService() { Stop(); }

// The flag is set under the mutex so that a reply about to sleep can't miss it. Sleepers are woken
// before the server stops, because the join has to wait for replies in progress. A second call
// finds no thread to join.
void FakeService::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::URL() const {
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

void FakeService::Enqueue(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mu_);
  queues_[path].push_back(std::move(reply));
}

void FakeService::EnqueueN(const std::string& path, const FakeReply& reply, int n) {
  for (int i = 0; i < n; ++i) Enqueue(path, reply);
}

// Replaces the standing reply for the path. It is served again and again, but only while the
// path's queue is empty.
void FakeService::SetReply(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

void FakeService::SetDefaultReply(FakeReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

// Picks the reply in order: the front of the path's queue, which is used up, then the standing
// reply, then the default. With one queued 503 and a standing 200, the answers are 503, 200, 200.
FakeReply FakeService::next(const std::string& path) {
  std::lock_guard lock(mu_);
  auto q = queues_.find(path);
  if (q != queues_.end() && !q->second.empty()) {
    FakeReply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  auto r = replies_.find(path);
  if (r != replies_.end()) return r->second;
  return default_;
}

void FakeService::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Arriving requests also notify this condition variable. The predicate sends the sleeper back to
  // wait until its time is up or the server stops.
  cv_.wait_for(lock, d, [&] { return stopping_; });
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

size_t FakeService::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Goes through RequestsTo, which takes the mutex itself; locking here as well would deadlock on a
// mutex that isn't recursive.
size_t FakeService::Count(const std::string& path) const { return RequestsTo(path).size(); }

// Counts requests to all paths since the start or the last ClearRequests, including those from
// before the call. Returns false if fewer than n have come when the time is up.
bool FakeService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeService::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Runs a program found through PATH, with empty input, and waits for it. Returns its exit code, or
// -1 if it can't be started or a signal ended it. Standard output and error arrive mixed in one
// string.
int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int pipefd[2];
  // Close-on-exec keeps the pipe's original ends out of the child, which holds just the copies
  // made as descriptors 1 and 2.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end first, or the read loop below would wait forever for
  // the end of the output.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Reads to the end before waiting for the child, since a child with more output than the pipe
  // holds would block and never exit. A read broken by a signal is tried again.
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  if (output != nullptr) *output = out;
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes a CA, a server certificate signed by it, and a second CA that signs nothing here, for
// clients that should not accept the server. All files go into dir, which must exist. The
// certificates last two days.
base::Result<TestCerts> MakeTestCerts(const std::string& dir,
                                      const std::vector<std::string>& extra_ips) {
  TestCerts c;
  c.CACert = dir + "/ca.pem";
  c.CAKey = dir + "/ca.key";
  c.ServerCert = dir + "/server.pem";
  c.ServerKey = dir + "/server.key";
  c.OtherCACert = dir + "/other-ca.pem";
  c.OtherCAKey = dir + "/other-ca.key";
  std::string csr = dir + "/server.csr";
  std::string ext = dir + "/server.ext";
  {
    std::ofstream f(ext);
    std::string sans = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& ip : extra_ips) sans += ",IP:" + ip;
    f << "subjectAltName=" << sans
      << "\n"
         "basicConstraints=critical,CA:FALSE\n"
         "keyUsage=critical,digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n";
  }
  auto ca = [](const std::string& cert, const std::string& key, const std::string& cn) {
    return std::vector<std::string>{"openssl",
                                    "req",
                                    "-x509",
                                    "-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-keyout",
                                    key,
                                    "-out",
                                    cert,
                                    "-days",
                                    "2",
                                    "-subj",
                                    "/CN=" + cn,
                                    "-addext",
                                    "basicConstraints=critical,CA:TRUE",
                                    "-addext",
                                    "keyUsage=critical,keyCertSign,cRLSign"};
  };
  // The order matters: the last step signs the request from the third with the CA from the first.
  std::vector<std::vector<std::string>> steps = {
      ca(c.CACert, c.CAKey, "Stelvarin Test CA"),
      ca(c.OtherCACert, c.OtherCAKey, "Unrelated Test CA"),
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", c.ServerKey, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", c.CACert, "-CAkey", c.CAKey, "-CAcreateserial",
       "-out", c.ServerCert, "-days", "2", "-extfile", ext},
  };
  // Stops at the first failure, and the error carries the subcommand, its code and what openssl
  // printed.
  for (const auto& argv : steps) {
    std::string out;
    int rc = RunProgram(argv, &out);
    if (rc != 0)
      return base::Fail("openssl " + argv[1] + " failed (" + std::to_string(rc) + "): " + out);
  }
  return c;
}

// RawServer

std::unique_ptr<RawServer> RawServer::Hang() { return start(true, ""); }

std::unique_ptr<RawServer> RawServer::Respond(std::string raw) {
  return start(false, std::move(raw));
}

// Opens a loopback listener and the wake pipe. The thread starts last, when the port and every
// descriptor the loop uses are in place. On failure the destructor closes what was opened.
std::unique_ptr<RawServer> RawServer::start(bool hang, std::string raw) {
  std::unique_ptr<RawServer> s(new RawServer());
  s->hang_ = hang;
  s->raw_ = std::move(raw);
  s->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname then reads back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(s->listen_fd_, 64) != 0 ||
      getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe2(s->wake_, O_CLOEXEC) != 0) {
    return nullptr;
  }
  s->port_ = ntohs(addr.sin_port);
  RawServer* self = s.get();
  s->thread_ = std::thread([self] { self->loop(); });
  return s;
}

// The byte in the pipe wakes the loop from its endless poll. The descriptors are closed after the
// join, as the loop still uses them until it ends.
RawServer::~RawServer() {
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

// The flag changes the scheme alone; the server does no TLS, so an https client gets no handshake
// from it.
std::string RawServer::URL(bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

size_t RawServer::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::vector<std::string> RawServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// Serves all connections from one thread with poll. The connection list belongs to this thread;
// the mutex covers just the count and the received text that tests read.
void RawServer::loop() {
  struct Conn {
    int fd;
    std::string in;
  };
  std::vector<Conn> conns;
  // Whether a request (headers and a Content-Length body) has fully arrived.
  auto complete = [](const std::string& in) {
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t body = 0;
    std::string head = in.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t p = head.find("content-length:");
    // 15 is the length of "content-length:", and strtoul skips the space after it. Without that
    // header the body counts as empty, so the request is complete at the blank line.
    if (p != std::string::npos) body = std::strtoul(head.c_str() + p + 15, nullptr, 10);
    // The 4 is the blank line's "\r\n\r\n". With the headers ending at 40 and a length of 5, the
    // request is complete at 49 bytes.
    return in.size() >= end + 4 + body;
  };
  while (true) {
    // Built anew each round: the wake pipe is entry 0, the listener entry 1, and connection i
    // entry i + 2.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Added at the end, so the entries already polled keep their places; the new connection is
        // polled from the next round.
        conns.push_back({fd, {}});
        std::lock_guard lock(mu_);
        ++accepted_;
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = conns[i - 2];
      char buf[8192];
      ssize_t n = read(c.fd, buf, sizeof buf);
      // The client closed or the read failed. What had come so far is recorded, even if empty or
      // incomplete; for a hanging server this is where received text gets recorded.
      if (n <= 0) {
        std::lock_guard lock(mu_);
        received_.push_back(c.in);
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(buf, static_cast<size_t>(n));
      if (hang_) continue;
      if (complete(c.in)) {
        {
          std::lock_guard lock(mu_);
          // Recorded before the answer goes out, so a client that has its answer can count on
          // finding its request in Received.
          received_.push_back(c.in);
        }
        size_t off = 0;
        // A write may take fewer bytes than offered, so the rest is sent from the new offset.
        while (off < raw_.size()) {
          ssize_t w = write(c.fd, raw_.data() + off, raw_.size() - off);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
        close(c.fd);
        c.fd = -1;
      }
    }
    // Closed connections are marked with -1 and removed only after the loop, because removing one
    // earlier would shift the others away from their poll entries.
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  // Connections still open at shutdown are closed without their text being recorded.
  for (const auto& c : conns) close(c.fd);
}

// Finds a port that refuses connections: the kernel assigns a free one to a socket that never
// listens and is closed before returning. Returns 0 if no port could be had.
int RefusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace stelvarin::testing
