/*
 * Runs an HTTPS server on loopback that answers GET requests the way a Kubernetes API server does,
 * from objects, log lines and scripted replies that a test puts in. A request enters through
 * handle, which records it, checks the bearer token, lets scripted answers go first and then hands
 * over to the version, discovery, log, watch or list code. Put and Delete raise one shared
 * resource version, keep the event in a bounded history and queue it on the open watches. Each
 * watch is a FakeStream, a queue that test threads fill and a server worker drains. The server's
 * mu_ guards all shared state and may be held while a stream's own lock is taken, never the other
 * way round.
 */
#include "tests/support/fake_kube_api.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/strings.h"
#include "http/client.h"
#include "http/gzip.h"
#include "tests/support/fake_kubelet.h"

namespace stelvarin::testing {

namespace {

using namespace std::chrono_literals;

// How often a waiting stream looks whether its client is still there.
constexpr auto kPoll = 20ms;
// The most bytes of pod log lines one chunk gathers.
constexpr size_t kLogChunkBytes = 64 * 1024;

// The code is repeated inside the body, so the same text serves as an HTTP error and, parsed back
// by serveWatch, as the object of an ERROR watch event.
std::string statusJSON(int code, const std::string& reason, const std::string& message) {
  base::Json j = {{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", base::Json::object()},
                  {"status", "Failure"}, {"message", message}, {"reason", reason},
                  {"code", code}};
  return base::Dump(j);
}

// Key of an object inside its collection, "namespace/name". A missing or non-string field counts
// as empty, so a node named n1 gets "/n1", and Delete finds it when called with an empty
// namespace.
std::string objectKey(const base::Json& obj) {
  const base::Json* meta = obj.contains("metadata") ? &obj["metadata"] : nullptr;
  auto field = [&](const char* k) -> std::string {
    if (meta == nullptr || !meta->contains(k) || !(*meta)[k].is_string()) return "";
    return (*meta)[k].get<std::string>();
  };
  return field("namespace") + "/" + field("name");
}

// Whether the client of a request is still connected. While an answer streams, a client sends
// nothing, so anything to read (a TLS close alert) or the end of the connection means it left;
// the library's own writability test does not notice that on TLS connections.
std::function<bool()> clientAlive(const httplib::Request& req) {
  // A request without TLS leaves no descriptor to look at; the returned check then always says the
  // client is there.
  int fd = req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1;
  return [fd] {
    if (fd < 0) return true;
    char b;
    // Peeks without waiting and without taking the byte, so the TLS layer still finds its data.
    // "Nothing to read yet" and an interrupted call count as alive; 0 (end of the connection), a
    // byte or another error counts as gone.
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    return false;
  };
}

std::string queryParam(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

// Whether an Accept-Encoding value lists gzip (or "*") with a weight above 0.
bool acceptsGzip(std::string_view value) {
  // Entries are tried in turn until one accepts: "br, gzip;q=0.5" gives true at the second entry,
  // while "gzip;q=0" alone runs to the end and gives false.
  for (const std::string& entry : base::Split(value, ",")) {
    std::vector<std::string> parts = base::Split(entry, ";");
    std::string_view coding = base::TrimSpace(parts[0]);
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    double weight = 1;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = base::TrimSpace(parts[i]);
      // strtod yields 0 for text that is no number, so a malformed weight counts as a refusal.
      if (p.starts_with("q=")) weight = std::strtod(std::string(p.substr(2)).c_str(), nullptr);
    }
    if (weight > 0) return true;
  }
  return false;
}

// Views of paged lists kept for their continue tokens.
constexpr size_t kListViews = 16;

const char* const kExpiredContinue =
    "The provided continue parameter is too old to display a consistent list result. You can "
    "start a new list without the continue parameter, or use the continue token in this "
    "response to retrieve the remainder of the results. Continuing with the provided token "
    "results in an inconsistent list - objects that were created, modified, or deleted between "
    "the time the first chunk was returned and now may show up in the list.";

}  // namespace

// KubeReply

KubeReply KubeReply::StatusOf(int code, const std::string& reason, const std::string& message) {
  KubeReply r;
  r.Status = code;
  r.Body = statusJSON(code, reason, message);
  return r;
}

KubeReply KubeReply::HTML(int code, std::string page) {
  KubeReply r;
  r.Status = code;
  r.Body = std::move(page);
  r.ContentType = "text/html";
  return r;
}

KubeReply KubeReply::PaddedList(size_t bytes, int status) {
  KubeReply r;
  r.Status = status;
  r.Body = R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[]})";
  // Trailing spaces are legal JSON whitespace, so the padded body still parses as an empty list. A
  // size below the length of the text leaves the text whole.
  if (r.Body.size() < bytes) r.Body.append(bytes - r.Body.size(), ' ');
  return r;
}

// FakeStream

void FakeStream::Chunk(std::string bytes) {
  // Chunks may be queued before a client has connected; they wait here until serve runs. The
  // condition variable is shared by serve and the Wait methods, hence notify_all.
  std::lock_guard lock(mu_);
  items_.push_back({Kind::kChunk, std::move(bytes)});
  cv_.notify_all();
}

// The end is queued like a chunk, so everything queued earlier is still sent before it.
void FakeStream::End() {
  std::lock_guard lock(mu_);
  items_.push_back({Kind::kEnd, ""});
  cv_.notify_all();
}

// Also takes its turn in the queue, but serve then returns false without sink.done(), so the
// client sees the body break off instead of finishing.
void FakeStream::Cut() {
  std::lock_guard lock(mu_);
  items_.push_back({Kind::kCut, ""});
  cv_.notify_all();
}

bool FakeStream::WaitOpened(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return opened_; });
}

bool FakeStream::WaitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

// True when a write failed or the client was found to have left; an end, a cut or a server stop
// leaves it false.
bool FakeStream::ClientGone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

RecordedRequest FakeStream::Request() const {
  std::lock_guard lock(mu_);
  return request_;
}

void FakeStream::opened(RecordedRequest req) {
  std::lock_guard lock(mu_);
  request_ = std::move(req);
  opened_ = true;
  cv_.notify_all();
}

// Drains the queue on a server worker until an end, a cut, a stop or the client's leaving. True
// means the body was finished properly, false makes the library drop the connection. While the
// queue is empty it polls, and that is also when tick runs, which may queue more.
bool FakeStream::serve(httplib::DataSink& sink, const std::function<bool()>& alive,
                       const bool& stopping, std::mutex& server_mu,
                       const std::function<void()>& tick) {
  // Takes mu_ itself, so it must be called with the lock released.
  auto finish = [&](bool gone) {
    std::lock_guard lock(mu_);
    closed_ = true;
    gone_ = gone;
    cv_.notify_all();
  };
  std::unique_lock lock(mu_);
  while (true) {
    if (!items_.empty()) {
      Item item = std::move(items_.front());
      items_.pop_front();
      // The write can block on a slow client. With the lock still held, Chunk would block too, and
      // with it publishLocked, which calls Chunk under the server's lock.
      lock.unlock();
      switch (item.kind) {
        case Kind::kChunk:
          if (!sink.write(item.bytes.data(), item.bytes.size())) {
            finish(true);
            return false;
          }
          break;
        case Kind::kEnd:
          sink.done();
          finish(false);
          return true;
        case Kind::kCut:
          finish(false);
          return false;
      }
      lock.lock();
      continue;
    }
    // Released before the server's lock is taken, here and in tick: publishLocked holds the
    // server's lock while it takes this one, so holding both in the opposite order could deadlock.
    lock.unlock();
    bool stop = false;
    {
      std::lock_guard slock(server_mu);
      stop = stopping;
    }
    // Reached with an empty queue, so items that were already waiting are written before a stop
    // takes effect.
    if (stop) {
      finish(false);
      return false;
    }
    if (!sink.is_writable() || !alive()) {
      finish(true);
      return false;
    }
    if (tick) tick();
    lock.lock();
    // FakeKubeAPI::Stop does not signal this condition variable. The timeout is what brings the
    // loop back to look at the stop flag, the client and the tick.
    cv_.wait_for(lock, kPoll, [&] { return !items_.empty(); });
  }
}

// FakeKubeAPI

std::unique_ptr<FakeKubeAPI> FakeKubeAPI::Start(const TestCerts& certs) {
  // Gives null when the certificate or key cannot be loaded or no port can be bound. The
  // collections are registered before the listener starts, so the first client already gets an
  // empty list and not a 404.
  auto server =
      std::make_unique<httplib::SSLServer>(certs.ServerCert.c_str(), certs.ServerKey.c_str());
  if (!server->is_valid()) return nullptr;
  std::unique_ptr<FakeKubeAPI> api(new FakeKubeAPI());
  api->server_ = std::move(server);
  httplib::Server& s = *api->server_;
  // Every open watch or log stream holds a worker.
  s.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // A high limit keeps the library from closing a connection after a number of requests, so a
  // client's connection reuse shows up undisturbed in RecordedRequest::Connection.
  s.set_keep_alive_max_count(100000);
  s.set_keep_alive_timeout(5);
  FakeKubeAPI* self = api.get();
  // One pattern sends GET requests to handle, which does the routing. The raw pointer stays valid
  // because the destructor stops the server and joins its thread before the members go.
  s.Get(".*",
        [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); });

  const std::pair<const char*, std::pair<const char*, const char*>> kinds[] = {
      {"/api/v1/pods", {"Pod", "v1"}},
      {"/api/v1/nodes", {"Node", "v1"}},
      {"/apis/apps/v1/replicasets", {"ReplicaSet", "apps/v1"}},
      {"/apis/batch/v1/jobs", {"Job", "batch/v1"}},
      {"/apis/batch/v1/cronjobs", {"CronJob", "batch/v1"}},
      {"/apis/apps/v1/deployments", {"Deployment", "apps/v1"}},
      {"/apis/apps/v1/statefulsets", {"StatefulSet", "apps/v1"}},
      {"/apis/apps/v1/daemonsets", {"DaemonSet", "apps/v1"}},
      {"/apis/policy/v1/poddisruptionbudgets", {"PodDisruptionBudget", "policy/v1"}},
      {"/apis/discovery.k8s.io/v1/endpointslices", {"EndpointSlice", "discovery.k8s.io/v1"}},
      {"/apis/postgresql.cnpg.io/v1/clusters", {"Cluster", "postgresql.cnpg.io/v1"}},
      {"/apis/postgresql.cnpg.io/v1/poolers", {"Pooler", "postgresql.cnpg.io/v1"}},
      {"/apis/networking.k8s.io/v1/ingresses", {"Ingress", "networking.k8s.io/v1"}},
  };
  for (const auto& [path, kind] : kinds) api->DefineCollection(path, kind.first, kind.second);

  // Binding comes before the thread starts, so the port is known here and a failure can be
  // returned to the caller.
  api->port_ = s.bind_to_any_port("127.0.0.1");
  if (api->port_ <= 0) return nullptr;
  api->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // Waits for the accept loop, for at least 10 seconds before giving up, so that the warm-up
  // request and a later Stop meet a running server.
  for (int i = 0; i < 10000 && !self->server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
  api->warmUp(certs);
  return api;
}

FakeKubeAPI::~FakeKubeAPI() { Stop(); }

// The flag goes first: watches, log streams and delayed replies hold workers and leave their loops
// when they see it, and the join would otherwise wait for them. A second call, such as the
// destructor's after an explicit Stop, finds no joinable thread and does no harm.
void FakeKubeAPI::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeKubeAPI::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Applies to requests that arrive from now on. The token is checked once per request, so streams
// already open go on.
void FakeKubeAPI::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeKubeAPI::SetVersion(std::string git_version, std::string platform) {
  std::lock_guard lock(mu_);
  git_version_ = std::move(git_version);
  platform_ = std::move(platform);
}

void FakeKubeAPI::DefineCollection(const std::string& path, const std::string& kind,
                                   const std::string& api_version) {
  // Defining a path again changes the kind and version of its later answers and keeps its objects.
  std::lock_guard lock(mu_);
  auto& c = collections_[path];
  c.kind = kind;
  c.api_version = api_version;
}

void FakeKubeAPI::RemoveCollection(const std::string& path) {
  std::lock_guard lock(mu_);
  collections_.erase(path);
  // The path answers 404 until it is defined again. With its views gone, a continue token from
  // before then gets a 410 and not items of the removed collection.
  std::erase_if(views_, [&](const ListView& v) { return v.path == path; });
}

namespace {

// An object as a list item, without its kind and apiVersion (written member by member: a copy
// of each object would cost more than its text).
std::shared_ptr<const std::string> listItemText(const base::Json& obj) {
  std::string out = "{";
  for (const auto& [k, v] : obj.items()) {
    if (k == "kind" || k == "apiVersion") continue;
    // More than the opening brace means a member was written before. Counting members instead
    // would leave a stray comma after a skipped kind: {"kind":"Pod","spec":{}} must become
    // {"spec":{}}.
    if (out.size() > 1) out += ',';
    base::DumpTo(base::Json(k), out);
    out += ':';
    base::DumpTo(v, out);
  }
  out += '}';
  // Shared and constant: list views hold the same text, and Put replaces the pointer instead of
  // changing the string, so a paged list keeps showing the object as it was.
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

// Adds the object or replaces the one with the same namespace and name. A path that was never
// defined becomes a collection here and takes its kind and apiVersion from the object; an object
// that lacks them takes the collection's.
void FakeKubeAPI::Put(const std::string& path, base::Json object) {
  std::lock_guard lock(mu_);
  auto& c = collections_[path];
  if (c.kind.empty() && object.contains("kind")) c.kind = object.value("kind", "");
  if (c.api_version.empty() && object.contains("apiVersion")) {
    c.api_version = object.value("apiVersion", "");
  }
  if (!object.contains("kind")) object["kind"] = c.kind;
  if (!object.contains("apiVersion")) object["apiVersion"] = c.api_version;
  // Overwrites a version the caller set. The counter is shared by all collections, so after
  // version 41 the next change anywhere gets 42, and publishLocked files the event under that
  // number.
  object["metadata"]["resourceVersion"] = std::to_string(++resource_version_);
  std::string key = objectKey(object);  // before the move: assignment takes its value first
  bool existed = c.objects.count(key) > 0;
  publishLocked(path, existed ? "MODIFIED" : "ADDED", object);
  // Must change together with objects: serveList compares the number of objects with the limit but
  // builds its pages from these texts.
  c.items[key] = listItemText(object);
  c.objects[key] = std::move(object);
}

// Deleting something that is not there does nothing: no new version and no event.
void FakeKubeAPI::Delete(const std::string& path, const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = collections_.find(path);
  if (it == collections_.end()) return;
  auto obj = it->second.objects.find(ns + "/" + name);
  if (obj == it->second.objects.end()) return;
  base::Json last = std::move(obj->second);
  // Uses the key held by the object's own entry, so it has to come before that entry is erased.
  it->second.items.erase(obj->first);
  it->second.objects.erase(obj);
  // The event carries the version of the deletion, not of the last change, so a client resuming
  // from it does not get the deletion again.
  last["metadata"]["resourceVersion"] = std::to_string(++resource_version_);
  publishLocked(path, "DELETED", last);
}

// The caller holds mu_ and has already raised resource_version_ for this change. That keeps
// history and the streams in version order.
void FakeKubeAPI::publishLocked(const std::string& path, const std::string& type,
                                const base::Json& object) {
  // Written around the object's text: a copy of a large object into an event would cost more.
  std::string line =
      R"({"type":)" + base::Dump(base::Json(type)) + R"(,"object":)" + base::Dump(object) + "}\n";
  history_.push_back({resource_version_, path, line});
  while (history_.size() > history_limit_) {
    // Version of the newest event dropped. With a limit of 2 and events 5, 6 and 7, event 5 goes
    // and this becomes 5: a watch from 5 still gets 6 and 7, a watch from 4 has missed something
    // and is told so.
    compacted_rv_ = history_.front().rv;
    history_.pop_front();
  }
  // The request to cut is spent on this event even when nobody watches the path. History keeps the
  // whole line, so a client that reconnects from its last version receives the event in full.
  bool cut = cut_next_[path];
  cut_next_[path] = false;
  for (const auto& w : watchers_) {
    if (w->path != path) continue;
    if (cut) {
      // Half a line, without its newline, and then a broken body: the client is left with an
      // incomplete JSON text.
      w->stream->Chunk(line.substr(0, line.size() / 2));
      w->stream->Cut();
    } else {
      w->stream->Chunk(line);
    }
  }
}

// Carries the version of the whole server, so a watch on a quiet path moves forward too. The
// caller holds mu_, so events up to that version are already queued ahead of the bookmark. The
// path must be a defined collection.
std::string FakeKubeAPI::bookmarkLocked(const std::string& path) const {
  const Collection& c = collections_.at(path);
  base::Json obj = {
      {"kind", c.kind},
      {"apiVersion", c.api_version},
      {"metadata",
       {{"resourceVersion", std::to_string(resource_version_)}, {"creationTimestamp", nullptr}}}};
  if (c.kind == "Pod") {
    obj["spec"] = {{"containers", nullptr}};
    obj["status"] = base::Json::object();
  }
  return base::Dump(base::Json{{"type", "BOOKMARK"}, {"object", obj}}) + "\n";
}

// Called from the stream's polling through serveWatch, with mu_ held. A passed deadline is cleared
// so that one end is queued.
void FakeKubeAPI::tickLocked(Watcher& w) {
  auto now = std::chrono::steady_clock::now();
  if (w.end_at && now >= *w.end_at) {
    w.end_at.reset();
    w.stream->End();
    return;
  }
  // An interval of 0 turns bookmarks off. The next one is counted from now, so late polls are not
  // made up for by a burst.
  if (w.bookmarks && bookmark_every_.count() > 0 && now >= w.next_bookmark) {
    w.stream->Chunk(bookmarkLocked(w.path));
    w.next_bookmark = now + bookmark_every_;
  }
}

void FakeKubeAPI::SetHistoryLimit(size_t events) {
  std::lock_guard lock(mu_);
  // The limit counts the events of all paths together. Lowering it drops the oldest at once and
  // raises compacted_rv_, which can expire versions that clients still hold.
  history_limit_ = events;
  while (history_.size() > history_limit_) {
    compacted_rv_ = history_.front().rv;
    history_.pop_front();
  }
}

void FakeKubeAPI::SetExpiredAsHTTP(bool on) {
  std::lock_guard lock(mu_);
  expired_as_http_ = on;
}

void FakeKubeAPI::SetBookmarkInterval(std::chrono::milliseconds every) {
  std::lock_guard lock(mu_);
  bookmark_every_ = every;
  // Open watches are rescheduled as well; otherwise they would wait out the time set under the old
  // interval.
  for (auto& w : watchers_) w->next_bookmark = std::chrono::steady_clock::now() + every;
}

void FakeKubeAPI::SetWatchTimeScale(double factor) {
  std::lock_guard lock(mu_);
  watch_time_scale_ = factor;
}

void FakeKubeAPI::EndWatches(const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& w : watchers_) {
    // Queued behind events already waiting. The watcher leaves watchers_ later, when its serve
    // call returns.
    if (w->path == path) w->stream->End();
  }
}

void FakeKubeAPI::CutNextEvent(const std::string& path) {
  std::lock_guard lock(mu_);
  cut_next_[path] = true;
}

int FakeKubeAPI::OpenWatches(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& w : watchers_) {
    // A zero timeout asks whether the stream is closed without waiting: a finished stream stays in
    // watchers_ for a moment until its worker removes it. Scripted watches are not in this list
    // and do not count.
    if (w->path == path && !w->stream->WaitClosed(std::chrono::milliseconds(0))) ++n;
  }
  return n;
}

std::vector<base::Json> FakeKubeAPI::Objects(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<base::Json> out;
  auto it = collections_.find(path);
  if (it == collections_.end()) return out;
  for (const auto& [k, v] : it->second.objects) out.push_back(v);
  return out;
}

std::string FakeKubeAPI::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return std::to_string(resource_version_);
}

void FakeKubeAPI::ExpireContinue(const std::string& path, size_t page, int times) {
  // Pages count from 1, so the first request that carries a token is page 2; serveList works the
  // number out from the token's offset and the limit.
  std::lock_guard lock(mu_);
  expiries_[path] = Expiry{page, times};
}

void FakeKubeAPI::SetGzip(bool on) {
  std::lock_guard lock(mu_);
  gzip_ = on;
}

size_t FakeKubeAPI::GzipAnswers() const {
  std::lock_guard lock(mu_);
  return gzip_answers_;
}

void FakeKubeAPI::Enqueue(const std::string& path, KubeReply reply) {
  // Answers the next authorized request to the path, list or watch, ahead of the other scripted
  // answers. Replies go out in the order queued, and the path need not be a collection.
  std::lock_guard lock(mu_);
  replies_[path].push_back(std::move(reply));
}

void FakeKubeAPI::EnqueueList(const std::string& path, KubeReply reply) {
  // Skipped by watch requests, so a test can script a list while watches on the same path run
  // normally.
  std::lock_guard lock(mu_);
  list_replies_[path].push_back(std::move(reply));
}

std::shared_ptr<FakeStream> FakeKubeAPI::ScriptWatchReply(const std::string& path,
                                                          KubeReply reply) {
  auto s = std::make_shared<FakeStream>();
  // Set before the stream becomes visible in watch_scripts_, since handle reads it without a lock.
  s->reply_ = std::move(reply);
  std::lock_guard lock(mu_);
  watch_scripts_[path].push_back(s);
  return s;
}

// The next watch on the path gets this stream instead of the collection's events: what the client
// sees is what the test queues on it. It takes no part in bookmarks, timeouts or Put.
std::shared_ptr<FakeStream> FakeKubeAPI::ScriptWatch(const std::string& path) {
  auto s = std::make_shared<FakeStream>();
  std::lock_guard lock(mu_);
  watch_scripts_[path].push_back(s);
  return s;
}

void FakeKubeAPI::PushLog(const std::string& ns, const std::string& pod,
                          const std::string& container, const std::string& line,
                          std::optional<base::Time> at) {
  std::lock_guard lock(mu_);
  // Creates the pod's log when it is new. The time, now unless given, is what sinceTime is
  // compared with and what timestamps prints.
  logs_[ns + "/" + pod].lines[container].push_back({at.value_or(base::Now()), line});
  cv_.notify_all();
}

void FakeKubeAPI::EndLogs(const std::string& ns, const std::string& pod) {
  std::lock_guard lock(mu_);
  // Holds for all containers of the pod and stays set: streams send the lines still waiting and
  // then finish, and a stream opened later does the same.
  logs_[ns + "/" + pod].ended = true;
  cv_.notify_all();
}

int FakeKubeAPI::OpenLogStreams() const {
  std::lock_guard lock(mu_);
  return open_logs_;
}

std::vector<RecordedRequest> FakeKubeAPI::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeKubeAPI::RequestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

bool FakeKubeAPI::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts since the last ClearRequests, including requests refused for a wrong token.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeKubeAPI::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeKubeAPI::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate keeps unrelated notifications, such as a new request, from shortening the delay;
  // Stop ends it early.
  cv_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeKubeAPI::warmUp(const TestCerts& certs) {
  // The library writes chunks with the help of function-local statics that it sets up on first
  // use. One chunked answer before any test runs sets them up, and the lock taken after it
  // orders that before every later request (each takes the lock first), so that
  // ThreadSanitizer, which cannot see inside the library, sees no race in it.
  auto client =
      http::BuildClientWithTLS(http::TLSOptions{.SkipVerify = false, .CAFile = certs.CACert});
  // The warm-up is best effort: when it fails, Start still returns the server.
  if (!client) return;
  http::Request req;
  req.URL = URL() + "/_fake/warm-up";
  auto resp = client->DoStream(base::Context::Background(), req);
  if (!resp) return;
  char buf[64];
  while (true) {
    auto n = (*resp)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeKubeAPI::handle(const httplib::Request& req, httplib::Response& res) {
  // Compression is this server's own choice (setBody): the library's would hold stream chunks
  // back and change the bytes sent.
  bool gzip = false;
  // Notes whether the client takes gzip and then hides the header, so the library sees no reason
  // to compress by itself.
  auto drop_accept_encoding = [&] {
    auto& headers = const_cast<httplib::Request&>(req).headers;
    auto it = headers.find("Accept-Encoding");
    if (it != headers.end()) gzip = acceptsGzip(it->second);
    headers.erase("Accept-Encoding");
  };
  if (req.path == "/_fake/warm-up") {
    drop_accept_encoding();
    res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
      sink.write("ok\n", 3);
      sink.done();
      // Taken on the worker after its first chunked write, which ties the library's set-up to the
      // lock that later requests take.
      std::lock_guard lock(mu_);
      return true;
    });
    return;
  }
  RecordedRequest rec;
  rec.Method = req.method;
  rec.Path = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) rec.Query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // The library adds these four entries to the headers itself; the client did not send them.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    rec.Headers.emplace_back(k, v);
  }
  // Address and port of the peer name one TCP connection, so two requests with the same value
  // arrived over a reused connection.
  rec.Connection = req.remote_addr + ":" + std::to_string(req.remote_port);
  rec.Time = std::chrono::steady_clock::now();
  // Comes after the headers were copied, so the record still shows Accept-Encoding.
  drop_accept_encoding();

  std::optional<KubeReply> scripted;
  std::shared_ptr<FakeStream> stream;
  bool authorized = false;
  bool watch = queryParam(req, "watch") == "1" || queryParam(req, "watch") == "true";
  {
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    cv_.notify_all();
    authorized = rec.Header("Authorization") == "Bearer " + token_;
    gzip = gzip && gzip_;
    // Scripted answers are taken off their queues for authorized requests alone, so a request with
    // a wrong token does not use one up.
    if (authorized) {
      auto r = replies_.find(req.path);
      auto l = list_replies_.find(req.path);
      if (r != replies_.end() && !r->second.empty()) {
        scripted = std::move(r->second.front());
        r->second.pop_front();
      } else if (!watch && l != list_replies_.end() && !l->second.empty()) {
        scripted = std::move(l->second.front());
        l->second.pop_front();
      } else if (watch) {
        auto w = watch_scripts_.find(req.path);
        if (w != watch_scripts_.end() && !w->second.empty()) {
          stream = std::move(w->second.front());
          w->second.pop_front();
        }
      }
    }
  }
  if (!authorized) {
    serveReply(KubeReply::StatusOf(401, "Unauthorized", "Unauthorized"), gzip, res);
    return;
  }
  if (scripted) {
    serveReply(std::move(*scripted), gzip, res);
    return;
  }
  if (stream) {
    stream->opened(rec);
    // A scripted watch may hold a plain reply, for instance a refusal, which is sent instead of a
    // stream.
    if (stream->reply_) {
      serveReply(*stream->reply_, gzip, res);
      stream->End();
      return;
    }
    res.status = 200;
    res.set_chunked_content_provider("application/json", [this, stream, alive = clientAlive(req)](
                                                             size_t, httplib::DataSink& sink) {
      return stream->serve(sink, alive, stopping_, mu_);
    });
    return;
  }
  if (req.path == "/version") {
    base::Json v;
    {
      std::lock_guard lock(mu_);
      v = {{"major", "1"},
           {"minor", "29"},
           {"gitVersion", git_version_},
           {"gitCommit", "4b8e819"},
           {"gitTreeState", "clean"},
           {"buildDate", "2024-02-14T10:32:40Z"},
           {"goVersion", "go1.21.7"},
           {"compiler", "gc"},
           {"platform", platform_}};
    }
    setBody(res, base::Dump(v), "application/json", gzip);
    return;
  }
  if (serveDiscovery(req.path, res)) return;
  // /api/v1/namespaces/{ns}/pods/{pod}/log
  auto parts = base::Split(req.path, "/");
  // The leading slash makes an empty first part, so the path has 8 parts with the namespace at 4
  // and the pod at 6.
  if (parts.size() == 8 && parts[1] == "api" && parts[2] == "v1" && parts[3] == "namespaces" &&
      parts[5] == "pods" && parts[7] == "log") {
    serveLog(parts[4], parts[6], req, res);
    return;
  }
  bool known = false;
  {
    std::lock_guard lock(mu_);
    known = collections_.count(req.path) > 0;
  }
  if (!known) {
    serveReply(
        KubeReply::StatusOf(404, "NotFound", "the server could not find the requested resource"),
        gzip, res);
    return;
  }
  if (watch) {
    serveWatch(req.path, req, rec, res);
    return;
  }
  serveList(req.path, req, gzip, res);
}

// Queues what the client has missed, then registers the stream for what comes next. Except for a
// refusal sent as a plain HTTP answer, the response is a chunked body that one worker feeds until
// the watch ends.
void FakeKubeAPI::serveWatch(const std::string& path, const httplib::Request& req,
                             const RecordedRequest& rec, httplib::Response& res) {
  auto w = std::make_shared<Watcher>();
  w->path = path;
  w->stream = std::make_shared<FakeStream>();
  w->stream->opened(rec);
  std::optional<KubeReply> expired;
  {
    // Held from the replay until the watcher is registered. An event published in between would
    // otherwise be lost, or sent twice.
    std::lock_guard lock(mu_);
    const Collection& c = collections_.at(path);
    std::string from = queryParam(req, "resourceVersion");
    // Without a starting version, or with "0", the present objects come first as ADDED events, and
    // changes follow.
    if (from.empty() || from == "0") {
      for (const auto& [k, obj] : c.objects) {
        w->stream->Chunk(base::Dump(base::Json{{"type", "ADDED"}, {"object", obj}}) + "\n");
      }
    } else {
      uint64_t v = std::strtoull(from.c_str(), nullptr, 10);
      if (v < compacted_rv_) {
        std::string msg =
            "too old resource version: " + from + " (" + std::to_string(compacted_rv_ + 1) + ")";
        // An expired version is reported in one of two ways: as a 410 status, or as a 200 stream
        // that carries one ERROR event and ends.
        if (expired_as_http_) {
          expired = KubeReply::StatusOf(410, "Expired", msg);
        } else {
          base::Json status = base::Json::parse(statusJSON(410, "Expired", msg));
          w->stream->Chunk(base::Dump(base::Json{{"type", "ERROR"}, {"object", status}}) + "\n");
          w->stream->End();
        }
      } else {
        for (const auto& ev : history_) {
          if (ev.path == path && ev.rv > v) w->stream->Chunk(ev.line);
        }
      }
    }
    w->bookmarks = queryParam(req, "allowWatchBookmarks") == "true";
    w->next_bookmark = std::chrono::steady_clock::now() + bookmark_every_;
    std::string t = queryParam(req, "timeoutSeconds");
    double secs = t.empty() ? 0 : std::strtod(t.c_str(), nullptr);
    if (secs > 0) {
      // The scale lets tests shorten long watches: timeoutSeconds=300 with a factor of 0.001 ends
      // after 0.3 seconds. Without a positive timeout the watch has no deadline.
      w->end_at = std::chrono::steady_clock::now() +
                  std::chrono::microseconds(static_cast<int64_t>(secs * watch_time_scale_ * 1e6));
    }
    if (!expired) watchers_.push_back(w);
  }
  if (expired) {
    serveReply(std::move(*expired), false, res);
    return;
  }
  res.status = 200;
  res.set_chunked_content_provider(
      "application/json", [this, w, alive = clientAlive(req)](size_t, httplib::DataSink& sink) {
        // serve calls this with no lock held, so taking mu_ is allowed here and gives tickLocked
        // the lock it needs.
        bool ok = w->stream->serve(sink, alive, stopping_, mu_, [this, w] {
          std::lock_guard lock(mu_);
          tickLocked(*w);
        });
        std::lock_guard lock(mu_);
        // From here on publishLocked no longer queues events on this stream.
        std::erase(watchers_, w);
        return ok;
      });
}

// Returns false for paths it does not know, and handle goes on looking. These answers are sent
// uncompressed whatever the client accepts.
bool FakeKubeAPI::serveDiscovery(const std::string& path, httplib::Response& res) {
  if (path == "/api") {
    base::Json j = {
        {"kind", "APIVersions"},
        {"versions", {"v1"}},
        {"serverAddressByClientCIDRs",
         {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1:" + std::to_string(port_)}}}}};
    res.set_content(base::Dump(j), "application/json");
    return true;
  }
  if (path == "/apis") {
    base::Json j = {
        {"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", base::Json::array()}};
    res.set_content(base::Dump(j), "application/json");
    return true;
  }
  if (path == "/api/v1") {
    auto resource = [](const char* name, const char* singular, bool namespaced, const char* kind,
                       const char* short_name) {
      return base::Json{
          {"name", name}, {"singularName", singular},          {"namespaced", namespaced},
          {"kind", kind}, {"verbs", {"get", "list", "watch"}}, {"shortNames", {short_name}}};
    };
    base::Json j = {{"kind", "APIResourceList"},
                    {"groupVersion", "v1"},
                    {"resources",
                     {resource("pods", "pod", true, "Pod", "po"),
                      resource("nodes", "node", false, "Node", "no")}}};
    res.set_content(base::Dump(j), "application/json");
    return true;
  }
  return false;
}

void FakeKubeAPI::setBody(httplib::Response& res, std::string body, const std::string& type,
                          bool gzip) {
  // Small bodies stay plain, and so does a body that fails to compress. Counting takes mu_, so
  // callers must have released it.
  if (gzip && body.size() >= kGzipMinBytes) {
    if (auto packed = http::Gzip(body)) {
      body = std::move(*packed);
      res.set_header("Content-Encoding", "gzip");
      std::lock_guard lock(mu_);
      ++gzip_answers_;
    }
  }
  res.set_content(body, type.c_str());
}

void FakeKubeAPI::serveReply(KubeReply reply, bool gzip, httplib::Response& res) {
  if (reply.Delay.count() > 0) sleepFor(reply.Delay);
  res.status = reply.Status;
  for (const auto& [k, v] : reply.Headers) res.set_header(k, v);
  // Slow and cut bodies are written as they stand: their pieces count bytes of the body.
  if (reply.ChunkBytes == 0 && !reply.CutAfter) {
    if (!reply.Body.empty()) setBody(res, std::move(reply.Body), reply.ContentType, gzip);
    return;
  }
  // The provider runs after this function has returned, so it shares ownership of the reply.
  auto r = std::make_shared<KubeReply>(std::move(reply));
  // The full length is announced even for a cut body, so the client can tell that bytes are
  // missing. With a body of 100, CutAfter 40 and ChunkBytes 15, the pieces are 15, 15 and 10
  // bytes, and at offset 40 the provider gives up.
  res.set_content_provider(r->Body.size(), r->ContentType,
                           [this, r](size_t offset, size_t, httplib::DataSink& sink) {
                             size_t end = r->Body.size();
                             if (r->CutAfter) end = std::min(end, *r->CutAfter);
                             if (offset >= end) return false;  // cut: the rest never comes
                             size_t n = end - offset;
                             if (r->ChunkBytes > 0) n = std::min(n, r->ChunkBytes);
                             if (r->PieceDelay.count() > 0) {
                               sleepFor(r->PieceDelay);
                               std::lock_guard lock(mu_);
                               if (stopping_) return false;
                             }
                             return sink.write(r->Body.data() + offset, n);
                           });
}

void FakeKubeAPI::serveList(const std::string& path, const httplib::Request& req, bool gzip,
                            httplib::Response& res) {
  size_t limit = 0;
  if (std::string lim = queryParam(req, "limit"); !lim.empty()) {
    limit = std::strtoull(lim.c_str(), nullptr, 10);
  }
  std::string token = queryParam(req, "continue");
  std::string kind, api_version, body;
  base::Json meta = base::Json::object();
  std::optional<KubeReply> refused;
  {
    std::lock_guard lock(mu_);
    const Collection& c = collections_.at(path);
    kind = c.kind + "List";
    api_version = c.api_version;
    const ListView* view = nullptr;
    size_t offset = 0;
    if (!token.empty()) {
      // "<view>-<offset>"
      char* end = nullptr;
      uint64_t id = std::strtoull(token.c_str(), &end, 10);
      // The number before the dash must belong to a view that has been handed out. A token that
      // fails this gets a 400; one whose view has since been dropped, or belongs to another path,
      // gets a 410.
      bool well_formed = *end == '-' && id > 0 && id <= last_view_id_;
      if (well_formed) offset = std::strtoull(end + 1, nullptr, 10);
      for (const ListView& v : views_) {
        if (v.id == id && v.path == path) view = &v;
      }
      auto exp = expiries_.find(path);
      // With a limit of 10, a token at offset 10 gives 10 / 10 + 1 = page 2. Each forced expiry
      // uses up one of the times asked for.
      bool forced = exp != expiries_.end() && exp->second.times > 0 && limit > 0 &&
                    offset / limit + 1 == exp->second.page;
      if (!well_formed) {
        refused = KubeReply::StatusOf(400, "BadRequest",
                                      "continue key is not valid: malformed continue token");
      } else if (view == nullptr || forced) {
        if (forced) --exp->second.times;
        base::Json status = base::Json::parse(statusJSON(410, "Expired", kExpiredContinue));
        // Offers a token for going on from the same place. Parsing stops at the first character
        // that is no digit, so "1-10i" means the same view and offset as "1-10".
        status["metadata"]["continue"] = token + "i";
        refused = KubeReply{.Status = 410, .Body = base::Dump(status)};
      }
    } else if (limit > 0 && c.objects.size() > limit) {
      // A list that does not fit one page is frozen here, so later pages neither skip nor repeat
      // items when objects change meanwhile. Copying pointers to the item texts keeps this cheap.
      ListView v{++last_view_id_, path, std::to_string(resource_version_), {}};
      v.items.reserve(c.items.size());
      for (const auto& [k, item] : c.items) v.items.push_back(item);
      views_.push_back(std::move(v));
      // The oldest view goes first; the new one is at the back and survives.
      if (views_.size() > kListViews) views_.pop_front();
      view = &views_.back();
    }
    // The body is built with the lock still held, because the items are plain pointers into the
    // collection or the view.
    if (!refused) {
      std::vector<const std::string*> items;
      size_t total = 0;
      if (view != nullptr) {
        total = view->items.size();
        for (size_t i = offset; i < total && items.size() < limit; ++i) {
          items.push_back(view->items[i].get());
        }
        // Pages all carry the version of the first one, so a watch started from it also reports
        // changes made while the client was paging.
        meta["resourceVersion"] = view->resource_version;
      } else {
        for (const auto& [k, item] : c.items) items.push_back(item.get());
        total = items.size();
        meta["resourceVersion"] = std::to_string(resource_version_);
      }
      // With 25 objects, a limit of 10 and view 1, the pages end with token "1-10" and 15
      // remaining, then "1-20" and 5 remaining, then no token.
      size_t next = offset + items.size();
      if (view != nullptr && next < total) {
        meta["continue"] = std::to_string(view->id) + "-" + std::to_string(next);
        meta["remainingItemCount"] = total - next;
      }
      size_t bytes = 0;
      for (const std::string* i : items) bytes += i->size() + 1;
      body.reserve(bytes + 256);
      body += R"({"kind":)" + base::Dump(base::Json(kind)) + R"(,"apiVersion":)" +
              base::Dump(base::Json(api_version)) + R"(,"metadata":)" + base::Dump(meta) +
              R"(,"items":[)";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) body += ',';
        body += *items[i];
      }
      body += "]}";
    }
  }
  if (refused) {
    serveReply(std::move(*refused), gzip, res);
    return;
  }
  setBody(res, std::move(body), "application/json", gzip);
}

// Follows one container's log until EndLogs, a stop or the client's leaving. A pod without a log
// yet is not an error: the stream stays open and waits for lines.
void FakeKubeAPI::serveLog(const std::string& ns, const std::string& pod,
                           const httplib::Request& req, httplib::Response& res) {
  std::string key = ns + "/" + pod;
  std::string container = queryParam(req, "container");
  bool timestamps = queryParam(req, "timestamps") == "true";
  std::optional<base::Time> since;
  if (auto s = queryParam(req, "sinceTime"); !s.empty()) {
    // A sinceTime that does not parse is ignored, and the log is served from its start.
    if (auto t = base::ParseRFC3339(s)) since = t->time;
  }
  res.status = 200;
  // Index of the next line to send. It is shared because the provider's captures are constant
  // while it runs.
  auto next = std::make_shared<size_t>(0);
  {
    std::lock_guard lock(mu_);
    ++open_logs_;
  }
  res.set_chunked_content_provider(
      "text/plain", [this, key, container, timestamps, since, next, alive = clientAlive(req)](
                        size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        while (!stopping_) {
          // Looked up again on each round, since the lock was released in between.
          PodLog& log = logs_[key];
          auto& lines = log.lines[container];
          if (*next < lines.size()) {
            // Every line there is goes out in one chunk (up to a bound), as a busy server's
            // do: a chunk and a TLS record per line would make long logs slow to serve.
            std::string text;
            while (*next < lines.size() && text.size() < kLogChunkBytes) {
              const LogLine& line = lines[(*next)++];
              // The index has already moved on, so lines that are too old are passed over once and
              // for all.
              if (since && line.at < *since) continue;
              if (timestamps) text += base::FormatRFC3339Nano(line.at, true) + " ";
              text += line.text;
              text += '\n';
            }
            // All lines taken were too old. An empty chunk would mark the end of a chunked body,
            // so none is written.
            if (text.empty()) continue;
            // A slow reader must not hold up the server's lock, which requests and the test's own
            // calls need.
            lock.unlock();
            bool ok = sink.write(text.data(), text.size());
            lock.lock();
            if (!ok) break;
            continue;
          }
          // Checked after the lines have run out, so the end of the log does not swallow lines
          // still waiting.
          if (log.ended) {
            --open_logs_;
            lock.unlock();
            sink.done();
            return true;
          }
          lock.unlock();
          bool writable = sink.is_writable() && alive();
          lock.lock();
          if (!writable) break;
          // New lines, EndLogs and Stop wake it early; the timeout is there to notice a client
          // that left without a word.
          cv_.wait_for(lock, kPoll);
        }
        // Both ways out of the loop arrive here with the lock held, as the counter requires.
        --open_logs_;
        return false;
      });
}

// One environment for the whole process, set up by the first caller while others wait. A failure
// is kept in error and not tried again, so callers should look there before they use api.
KubeTestEnv& KubeTestEnv::Get() {
  static KubeTestEnv env;
  static std::once_flag once;
  std::call_once(once, [] {
    // The server certificate also names the test nodes' addresses, for the fake kubelets.
    auto certs = MakeTestCerts(env.dir.path(), KubeletTestIPs());
    if (!certs) {
      env.error = certs.error().Text();
      return;
    }
    env.certs = *certs;
    env.service_account_dir = env.dir.Path("serviceaccount");
    env.token_path = env.dir.WriteFile("serviceaccount/token", FakeKubeAPI::kDefaultToken);
    env.ca_path = env.dir.WriteFile("serviceaccount/ca.crt", ReadFileOrEmpty(env.certs.CACert));
    env.dir.WriteFile("serviceaccount/namespace", "stelvarin");
    env.api = FakeKubeAPI::Start(env.certs);
    if (!env.api) env.error = "the fake API server did not start";
  });
  return env;
}

}  // namespace stelvarin::testing
