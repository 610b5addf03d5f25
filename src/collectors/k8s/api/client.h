#pragma once

// The authenticated client of the cluster's API server: one-shot reads with a size cap (lists,
// the server version), watch streams, pod log streams, and one error type for every answer
// outside 200-299. It logs nothing; callers log its errors.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/time.h"
#include "collectors/k8s/api/decode.h"
#include "collectors/k8s/api/in_cluster.h"
#include "collectors/k8s/api/objects.h"
#include "http/client.h"

namespace stelvarin::collectors::k8s {

using namespace std::chrono_literals;

// A one-shot read keeps at most this much body (one byte more tells that it was larger); each
// page of a list is one such read.
inline constexpr size_t kMaxResponseBytes = size_t{32} << 20;
// Lists are read in pages of this many objects.
inline constexpr size_t kListPageSize = 500;
// One list, all its pages together, brings at most this much body and this many objects.
inline constexpr size_t kMaxListBytes = size_t{512} << 20;
inline constexpr size_t kMaxListObjects = 200000;
// A list must advance: more pages than its object bound fills (and 100 more), more pages in a
// row without an item than this, a continue token it already followed, or more time than
// ListTimeLimit end it.
inline constexpr size_t kMaxEmptyPages = 3;
// Error answers of streams are read to at most this much.
inline constexpr size_t kMaxErrorBodyBytes = 8192;
// A watch event larger than this ends its stream with an error.
inline constexpr size_t kMaxWatchEventBytes = size_t{32} << 20;
// The longest token file read.
inline constexpr size_t kMaxTokenBytes = size_t{64} << 10;

// The detail of every answer outside 200-299, found on an error with base::As<apiStatusError>.
// The error's text is "k8s API <path>: <detail>".
struct apiStatusError {
  std::string path;  // the API path as the caller gave it, without the query
  int status = 0;
  std::string detail;
  std::string reason;  // the status body's reason ("Expired"), empty when it had none
};

// The error of a non-2xx answer: the status body's reason and message when it has a message
// ("404 NotFound (M)"), else "HTTP <status>" and the printable start of the body.
base::Error apiError(std::string_view path, int status, std::string_view body);

// The printable start of a body: its first 256 bytes without invalid UTF-8, control characters
// turned into spaces and runs of white space into one, trimmed.
std::string errorSnippet(std::string_view body);

// A random server-side watch time-out, uniform in [300 s, 600 s) at nanosecond resolution.
base::Duration watchTimeout();

// Query parameters, encoded with the keys in sorted order and values escaped as in a URL query.
using Query = std::map<std::string, std::string>;
std::string encodeQuery(const Query& query);

// The answer of "/version".
struct VersionInfo {
  std::string GitVersion;
  std::string Platform;
};
const decode::Type& decodeType(const VersionInfo*);

// The body record of an error answer.
struct statusBody {
  std::string Message;
  std::string Reason;
};
const decode::Type& decodeType(const statusBody*);

// Large bodies held in memory at once, over all the lists and watches of one client (and its
// copies). Each list page, up to 32 MiB, is read whole and decoded in a slot, and so is every
// watch event past kWatchEventFreeBytes; so a server that answers every list and watch of every
// kind at once with its largest pages and events costs one of them, and the events below that
// size.
inline constexpr size_t kMaxLargeBodiesInFlight = 1;
inline constexpr size_t kWatchEventFreeBytes = size_t{256} << 10;

// The slots of large bodies held at once (see kMaxLargeBodiesInFlight).
class bodySlots {
 public:
  explicit bodySlots(size_t n) : free_(n) {}
  // Waits for a free slot; false when the context ends first.
  bool acquire(const base::Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

// The time limits of a client; the defaults are those of a real cluster, tests scale them down.
struct ClientOptions {
  // The whole one-shot request: connection, headers and the body.
  base::Duration ListTimeout = 30s;
  // A watch is cut this long after the time-out it asked the server for.
  base::Duration WatchDeadlineGrace = 30s;
  // The server-side watch time-out of each watch; watchTimeout when empty.
  std::function<base::Duration()> WatchTimeout;
  // A watch event larger than this ends its stream.
  size_t MaxWatchEventBytes = kMaxWatchEventBytes;
  // The bounds of one paged list: all its bodies together, and its objects.
  size_t MaxListBytes = kMaxListBytes;
  size_t MaxListObjects = kMaxListObjects;
  // The whole of one paged list, all its pages and a start over included.
  base::Duration ListTimeLimit = 5min;
  // List pages and large watch events read and decoded at once, over all lists and watches.
  size_t LargeBodiesInFlight = kMaxLargeBodiesInFlight;
  // Connection set-up; at most 10 idle connections kept, closed after 90 s.
  http::TransportOptions Transport = defaultTransport();

  static http::TransportOptions defaultTransport() {
    http::TransportOptions t;
    t.MaxIdleConns = 10;
    t.MaxIdleConnsPerHost = 10;
    t.IdleConnTimeout = 90s;
    t.TLSHandshakeTimeout = 10s;
    return t;
  }
};

// One open watch answer, decoded event by event from a 4 KiB buffer. With slots, an event past
// kWatchEventFreeBytes holds one of them from then until the next event is asked for.
class Stream {
 public:
  Stream(std::unique_ptr<http::StreamedResponse> resp, base::CancelFunc cancel,
         size_t max_event_bytes = kMaxWatchEventBytes, std::shared_ptr<bodySlots> slots = nullptr,
         base::Context ctx = base::Context::Background());
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next event; at the end of the stream an error of kind decode::kEOF, else the error that
  // broke it (deadline, broken connection, malformed JSON, an event over 32 MiB).
  base::Result<WatchEvent> Next();
  // Releases the request's context and closes the body.
  base::Status Close();

 private:
  std::unique_ptr<http::StreamedResponse> resp_;
  base::CancelFunc cancel_;
  decode::ValueReader dec_;
};

class Client {
 public:
  const Config& config() const { return cfg_; }
  const ClientOptions& options() const { return opts_; }
  // The HTTP client of one-shot reads (for requests beside this API, such as kubelets').
  const http::Client& httpClient() const { return http_; }

  // The current token: the whole token file, read again at every call, without surrounding
  // white space. Fails ("reading service-account token: ...") when the file cannot be read or
  // the token holds a control character, which would break the request's header.
  base::Result<base::Secret> token() const;

  // An authenticated GET of base + path (and "?" and the encoded query when it has entries).
  base::Result<http::Request> newRequest(std::string_view path, const Query& query) const;

  // The body of a 2xx answer, at most 32 MiB (counted after decompression).
  base::Result<std::string> Get(const base::Context& ctx, std::string_view path,
                                const Query& query = {}) const;

  // Get, decoded into out.
  template <class T>
  base::Status List(const base::Context& ctx, std::string_view path, T& out) const {
    auto body = Get(ctx, path);
    if (!body) return base::Fail(body.error());
    return decodeBody(path, *body, out);
  }

  // Reads a collection in pages of kListPageSize objects, following each page's continue token
  // until a page comes without one, and hands each page's items to onPage (which may move them
  // away; an error it returns ends the list with that error). Returns the last page's resource
  // version. A page is fetched, decoded and handed to onPage only while it holds one of the
  // client's body slots (ClientOptions::LargeBodiesInFlight). A continue token the server no longer
  // honours (HTTP 410, or a status whose reason is "Expired") starts the list over from its first
  // page once, after onRestart, which drops what the pages before brought; a second such answer
  // fails the list. Every page is a Get (at most 32 MiB); past MaxListBytes of bodies or
  // MaxListObjects objects (512 MiB, 200,000) the list fails ("k8s list of <path> exceeds <n>
  // bytes", or objects). A list that does not advance (a continue token it already followed, more
  // than kMaxEmptyPages pages in a row without an item, more than MaxListObjects / kListPageSize +
  // 100 pages, or more than ListTimeLimit in all) fails with "k8s list of <path> did not advance".
  // An item that does not decode is dropped alone; with skipped, the list's dropped items are
  // counted there (those of the pages that a start over drops excluded).
  template <class T>
  base::Result<std::string> ListPages(const base::Context& ctx, std::string_view path,
                                      const std::function<base::Status(std::vector<T>&)>& onPage,
                                      const std::function<void()>& onRestart,
                                      decode::Skipped* skipped = nullptr) const {
    genericList<T> page;
    return listPages(
        ctx, path,
        [&](std::string_view body) -> base::Result<pageInfo> {
          pageInfo info;
          if (auto st = decodeBody(path, body, page, &info.skipped); !st) {
            return base::Fail(st.error());
          }
          info.resourceVersion = std::move(page.Metadata.ResourceVersion);
          info.continueToken = std::move(page.Metadata.Continue);
          info.items = page.Items.size();
          return info;
        },
        [&] {
          base::Status st = onPage(page.Items);
          page.Items = {};
          return st;
        },
        onRestart, skipped);
  }

  // Opens a watch of a collection from a resource version (none when empty).
  base::Result<std::unique_ptr<Stream>> Watch(const base::Context& ctx, std::string_view path,
                                              std::string_view resource_version) const;

  // Opens the log stream of a pod's container (the default one when empty), with time stamps,
  // from the start time when it is not the zero time. The caller reads and closes it.
  base::Result<std::unique_ptr<http::StreamedResponse>> FollowLog(const base::Context& ctx,
                                                                  std::string_view ns,
                                                                  std::string_view pod,
                                                                  std::string_view container,
                                                                  base::Time since) const;

  // The server's gitVersion.
  base::Result<std::string> ServerVersion(const base::Context& ctx) const;

 private:
  friend base::Result<Client> NewClient(const std::string&, const std::string&, const std::string&,
                                        const std::string&, ClientOptions);
  Client(Config cfg, std::string base, http::Client http, ClientOptions opts)
      : cfg_(std::move(cfg)),
        base_(std::move(base)),
        http_(std::move(http)),
        opts_(std::move(opts)),
        slots_(std::make_shared<bodySlots>(std::max<size_t>(1, opts_.LargeBodiesInFlight))) {}

  // Reads what an error answer of a stream carries (at most 8 KiB) and closes it.
  static std::string readErrorBody(http::StreamedResponse& resp);

  template <class T>
  static base::Status decodeBody(std::string_view path, std::string_view body, T& out,
                                 decode::Skipped* skipped = nullptr) {
    if (auto st = decode::Decode(body, out, skipped); !st) {
      return base::Fail(base::Wrap(st.error(), "decoding " + std::string(path)));
    }
    return base::Ok();
  }

  // What one decoded page tells the paged read.
  struct pageInfo {
    std::string resourceVersion;
    std::string continueToken;
    size_t items = 0;
    decode::Skipped skipped;
  };
  // The paged read of ListPages: decodePage decodes one page's body, deliverPage hands its
  // items on once the body is freed and the page is within the list's bounds.
  base::Result<std::string> listPages(
      const base::Context& ctx, std::string_view path,
      const std::function<base::Result<pageInfo>(std::string_view body)>& decodePage,
      const std::function<base::Status()>& deliverPage, const std::function<void()>& onRestart,
      decode::Skipped* skipped) const;

  Config cfg_;
  std::string base_;  // the host without trailing "/"
  http::Client http_;
  ClientOptions opts_;
  std::shared_ptr<bodySlots> slots_;  // shared by the copies
};

// NewClient builds the client of an API server. It sends nothing and does not read the token.
// With a CA path, the PEM certificates of that file are the only trust anchors ("reading
// cluster CA: ..." when it cannot be read, "cluster CA at <path> contains no usable
// certificates"); without one, the system's. TLS 1.2 at least, HTTP/1.1, no proxy.
base::Result<Client> NewClient(const std::string& host, const std::string& token_path,
                               const std::string& ca_path, const std::string& ns,
                               ClientOptions opts = {});

inline constexpr base::Duration kRetryWait = 2s;

// retryOnce runs fetch (returning a base::Result) and, when it fails, once more after a wait;
// when the context ends during the wait, the first result is returned without a second run.
template <class Fetch>
auto retryOnce(const base::Context& ctx, Fetch&& fetch, base::Duration wait = kRetryWait)
    -> std::invoke_result_t<Fetch&> {
  auto first = fetch();
  if (first) return first;
  if (!ctx.Sleep(wait)) return first;
  return fetch();
}

}  // namespace stelvarin::collectors::k8s
