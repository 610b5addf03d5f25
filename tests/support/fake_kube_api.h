#pragma once

// An in-process stand-in for a Kubernetes API server: HTTPS on 127.0.0.1 with a port chosen by
// the system, bearer-token checks, lists of the objects it holds in the real envelope (in pages
// of one consistent view when asked with a limit, continue tokens that expire), watches with a
// real server's semantics (resource versions, a bounded history, 410 for versions older than
// it, bookmarks, time-outs), gzip bodies for clients that accept them, the discovery answers
// kubectl needs, "/version", scripted answers and streams, and pod log streams. Every request
// is recorded. Thread-safe.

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
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace httplib {
class Server;
class DataSink;
struct Request;
struct Response;
}  // namespace httplib

namespace stelvarin::testing {

// The collection of every namespace's pods.
inline constexpr const char* kPods = "/api/v1/pods";

// One scripted answer.
struct KubeReply {
  int Status = 200;
  std::string Body = "";
  std::string ContentType = "application/json";
  HeaderPairs Headers = {};
  // Wait this long before the headers (cut short when the server stops).
  std::chrono::milliseconds Delay{0};
  // A slow body: written in pieces of ChunkBytes with PieceDelay before each.
  size_t ChunkBytes = 0;
  std::chrono::milliseconds PieceDelay{0};
  // The connection closes after this many body bytes, without the rest (the length is still
  // announced in full).
  std::optional<size_t> CutAfter = std::nullopt;

  // A Kubernetes Status body of the given code, reason and message.
  static KubeReply StatusOf(int code, const std::string& reason, const std::string& message);
  // A gateway's HTML error page.
  static KubeReply HTML(int code, std::string page);
  // A list of no items whose body is padded with white space to exactly `bytes` bytes.
  static KubeReply PaddedList(size_t bytes, int status = 200);
};

// A chunked answer the test writes piece by piece: every Chunk is one HTTP chunk; End sends the
// last chunk, Cut closes the connection without it.
class FakeStream {
 public:
  void Chunk(std::string bytes);
  void End();
  void Cut();
  // Waits until a request is being served by this stream; false on time-out.
  bool WaitOpened(std::chrono::milliseconds timeout) const;
  // Waits until the stream is over (ended, cut, or the client went away); false on time-out.
  bool WaitClosed(std::chrono::milliseconds timeout) const;
  bool ClientGone() const;
  // The request served (valid once opened).
  RecordedRequest Request() const;

 private:
  friend class FakeKubeAPI;
  enum class Kind { kChunk, kEnd, kCut };
  struct Item {
    Kind kind;
    std::string bytes;
  };
  // Serves the stream into sink until it is over; false when the connection is to be cut.
  // tick runs at every idle poll (without the stream's lock); it may add items.
  bool serve(httplib::DataSink& sink, const std::function<bool()>& alive, const bool& stopping,
             std::mutex& server_mu, const std::function<void()>& tick = {});
  void opened(RecordedRequest req);

  // Set for a scripted watch that gets a plain answer instead of a stream.
  std::optional<KubeReply> reply_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Item> items_;
  bool opened_ = false, closed_ = false, gone_ = false;
  RecordedRequest request_;
};

class FakeKubeAPI {
 public:
  // HTTPS with the server certificate of certs (see MakeTestCerts).
  static std::unique_ptr<FakeKubeAPI> Start(const TestCerts& certs);
  ~FakeKubeAPI();
  FakeKubeAPI(const FakeKubeAPI&) = delete;
  FakeKubeAPI& operator=(const FakeKubeAPI&) = delete;
  void Stop();

  // "https://127.0.0.1:<port>".
  std::string URL() const;

  // The bearer token every request must carry (401 with a Status body otherwise).
  static constexpr const char* kDefaultToken = "test-token";
  void SetToken(std::string token);

  // The answer of "/version".
  void SetVersion(std::string git_version, std::string platform = "linux/amd64");

  // Collections: a path lists all namespaces of a kind ("/api/v1/pods"); the thirteen cached
  // kinds are known from the start. Objects are JSON as the API server writes them; Put adds or
  // replaces one by namespace and name and gives it the next resource version.
  void DefineCollection(const std::string& path, const std::string& kind,
                        const std::string& api_version);
  // Removes a collection and its objects: its path then answers 404 (as metrics.k8s.io does in
  // a cluster without metrics-server).
  void RemoveCollection(const std::string& path);
  void Put(const std::string& path, base::Json object);
  void Delete(const std::string& path, const std::string& ns, const std::string& name);
  // The objects of a collection as they would be listed.
  std::vector<base::Json> Objects(const std::string& path) const;
  // The current resource version of the server.
  std::string ResourceVersion() const;

  // A list asked with a limit comes in pages of the objects as they were at its first page,
  // every page carrying that version; each page but the last holds a continue token for the
  // next. Of the views the tokens point into, the newest 16 are kept; a token into an older one
  // is answered 410 Expired, as a server answers a token older than its compaction. This makes
  // the next `times` requests for page `page` (2 or later) of the path's lists find their token
  // expired too.
  void ExpireContinue(const std::string& path, size_t page, int times = 1);

  // Whole answers of at least kGzipMinBytes (not streams, nor slow or cut replies) go out
  // gzip-compressed to requests whose Accept-Encoding lists gzip, as a real server's do (on at
  // first).
  static constexpr size_t kGzipMinBytes = 128 * 1024;
  void SetGzip(bool on);
  // The number of answers sent gzip-compressed so far.
  size_t GzipAnswers() const;

  // Scripted answers, served once each in order to the next requests of the path, before
  // anything else.
  void Enqueue(const std::string& path, KubeReply reply);
  // The same for the next list (not watch) requests of the path.
  void EnqueueList(const std::string& path, KubeReply reply);
  // The next watch request of the path is served by the returned stream.
  std::shared_ptr<FakeStream> ScriptWatch(const std::string& path);
  // The next watch request of the path gets this plain answer (such as an HTTP 410).
  std::shared_ptr<FakeStream> ScriptWatchReply(const std::string& path, KubeReply reply);

  // Watches that are not scripted follow the objects: one without a version first gets ADDED
  // for every current object; one from version V gets the events after V from the history, or,
  // when events after V were dropped from it, an ERROR event with a 410 Status (an HTTP 410
  // answer with SetExpiredAsHTTP). Put and Delete then reach every open watch in order.
  // At most this many events are kept (1000 at first).
  void SetHistoryLimit(size_t events);
  void SetExpiredAsHTTP(bool on);
  // BOOKMARK events at this interval to watches that allow them (0, the default: none).
  void SetBookmarkInterval(std::chrono::milliseconds every);
  // A watch ends after its timeoutSeconds times this factor (1 at first; 0 seconds: never).
  void SetWatchTimeScale(double factor);
  // Ends every open watch of the path cleanly.
  void EndWatches(const std::string& path);
  // The next event to the open watches of the path is cut in its middle with their connection.
  void CutNextEvent(const std::string& path);
  // The number of open watches of the path that follow the objects.
  int OpenWatches(const std::string& path) const;

  // Pod logs: each line is kept with its time stamp (now when not given) and sent to every open
  // stream of the pod's container (empty: the default container) as "<RFC 3339 nano> <line>\n".
  void PushLog(const std::string& ns, const std::string& pod, const std::string& container,
               const std::string& line, std::optional<base::Time> at = std::nullopt);
  // Ends every open log stream of the pod and every later one after its lines.
  void EndLogs(const std::string& ns, const std::string& pod);
  // The number of log streams being served.
  int OpenLogStreams() const;

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void ClearRequests();

 private:
  struct Collection {
    std::string kind;
    std::string api_version;
    std::map<std::string, base::Json> objects;  // by "namespace/name"
    // Each object's text as a list item, written when it is put: a list of many objects under
    // the thread sanitizer would otherwise spend its client's timeout writing them.
    std::map<std::string, std::shared_ptr<const std::string>> items;
  };
  // The objects of a paged list as its first page saw them, each as listed.
  struct ListView {
    uint64_t id;
    std::string path;
    std::string resource_version;
    std::vector<std::shared_ptr<const std::string>> items;
  };
  struct Expiry {
    size_t page;
    int times;
  };
  struct HistoryEvent {
    uint64_t rv;
    std::string path;
    std::string line;  // the event as sent, with its line end
  };
  struct Watcher {
    std::string path;
    std::shared_ptr<FakeStream> stream;
    bool bookmarks = false;
    std::optional<std::chrono::steady_clock::time_point> end_at;
    std::chrono::steady_clock::time_point next_bookmark;
  };
  struct LogLine {
    base::Time at;
    std::string text;
  };
  struct PodLog {
    std::map<std::string, std::vector<LogLine>> lines;  // by container
    bool ended = false;
  };

  FakeKubeAPI() = default;
  void warmUp(const TestCerts& certs);
  void handle(const httplib::Request& req, httplib::Response& res);
  void serveReply(KubeReply reply, bool gzip, httplib::Response& res);
  // A whole answer's body, compressed when the client accepts gzip and the body is large.
  void setBody(httplib::Response& res, std::string body, const std::string& type, bool gzip);
  void serveList(const std::string& path, const httplib::Request& req, bool gzip,
                 httplib::Response& res);
  void serveWatch(const std::string& path, const httplib::Request& req, const RecordedRequest& rec,
                  httplib::Response& res);
  bool serveDiscovery(const std::string& path, httplib::Response& res);
  // Records an event and hands it to the open watches of the path (lock held).
  void publishLocked(const std::string& path, const std::string& type, const base::Json& object);
  std::string bookmarkLocked(const std::string& path) const;
  void tickLocked(Watcher& w);
  void serveLog(const std::string& ns, const std::string& pod, const httplib::Request& req,
                httplib::Response& res);
  void sleepFor(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::string token_ = kDefaultToken;
  std::string git_version_ = "v1.29.2";
  std::string platform_ = "linux/amd64";
  uint64_t resource_version_ = 1000;
  bool gzip_ = true;
  size_t gzip_answers_ = 0;
  uint64_t last_view_id_ = 0;   // of the newest view made
  std::deque<ListView> views_;  // the newest last
  std::map<std::string, Expiry> expiries_;
  std::map<std::string, Collection> collections_;
  std::map<std::string, std::deque<KubeReply>> replies_;
  std::map<std::string, std::deque<KubeReply>> list_replies_;
  std::map<std::string, std::deque<std::shared_ptr<FakeStream>>> watch_scripts_;
  std::deque<HistoryEvent> history_;
  size_t history_limit_ = 1000;
  uint64_t compacted_rv_ = 0;  // the newest version dropped from the history
  bool expired_as_http_ = false;
  std::chrono::milliseconds bookmark_every_{0};
  double watch_time_scale_ = 1.0;
  std::vector<std::shared_ptr<Watcher>> watchers_;
  std::map<std::string, bool> cut_next_;
  std::map<std::string, PodLog> logs_;  // by "namespace/pod"
  int open_logs_ = 0;
  std::vector<RecordedRequest> requests_;
};

// What the Kubernetes tests of one program share, started on first use and stopped at exit:
// certificates, one fake API server (nullptr when it could not start; error says why) and a
// service-account folder whose token the server accepts and whose ca.crt is the test CA.
struct KubeTestEnv {
  TempDir dir;
  TestCerts certs;
  std::unique_ptr<FakeKubeAPI> api;
  std::string service_account_dir;
  std::string token_path;
  std::string ca_path;
  std::string error;

  static KubeTestEnv& Get();
};

}  // namespace stelvarin::testing
