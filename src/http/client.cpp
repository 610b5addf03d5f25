#include "http/client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/file.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/content_coding.h"
#include "http/header_line.h"
#include "http/internal.h"

namespace stelvarin::http {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long toMillis(base::Duration d) {
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms < 1) ms = 1;
  return static_cast<long>(std::min<int64_t>(ms, 0x7fffffff));
}

// The part of a URL that names its origin, used to hand a request a handle whose kept connection
// goes to the same place.
std::string poolKey(const Request& req) {
  std::string_view url = req.URL;
  size_t scheme_end = url.find("://");
  size_t host_end = scheme_end == std::string_view::npos ? 0 : url.find('/', scheme_end + 3);
  std::string key(url.substr(0, host_end == std::string_view::npos ? url.size() : host_end));
  if (!req.UnixSocket.empty()) key.append("|unix:").append(req.UnixSocket);
  return base::ToLower(key);
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return base::EqualFold(h.first, name); });
}

}  // namespace

namespace internal {

std::pair<std::string, int> certificatesFromPEM(const std::string& data) {
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  BIO* out = BIO_new(BIO_s_mem());
  int count = 0;
  if (in != nullptr && out != nullptr) {
    for (int blocks = 0; blocks < 100000; ++blocks) {
      X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
      if (cert == nullptr) {
        // Skip a block that failed to parse, stop at the end of the input.
        unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || BIO_eof(in)) break;
        continue;
      }
      if (PEM_write_bio_X509(out, cert) == 1) ++count;
      X509_free(cert);
    }
  }
  std::string pem;
  if (out != nullptr) {
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    if (n > 0) pem.assign(p, static_cast<size_t>(n));
  }
  BIO_free(in);
  BIO_free(out);
  ERR_clear_error();
  return {pem, count};
}

}  // namespace internal

// Transport keeps easy handles between requests; each keeps at most one live connection, so a
// pool of handles is a pool of idle connections.
class Transport {
 public:
  Transport(TLSConfig tls, TransportOptions options)
      : tls_(std::move(tls)), options_(withClock(std::move(options))) {}
  ~Transport() {
    for (auto& h : idle_) curl_easy_cleanup(h.handle);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  CURL* take(const std::string& key) {
    std::vector<CURL*> expired;
    CURL* found = nullptr;
    {
      std::lock_guard lock(mu_);
      pruneLocked(options_.Clock->Steady(), expired);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          found = it->handle;
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    for (CURL* h : expired) curl_easy_cleanup(h);
    if (found != nullptr) return found;
    return curl_easy_init();
  }

  void put(CURL* handle, const std::string& key) {
    std::vector<CURL*> drop;
    {
      std::lock_guard lock(mu_);
      auto now = options_.Clock->Steady();
      pruneLocked(now, drop);
      size_t same =
          std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
      if (same >= options_.MaxIdleConnsPerHost || options_.MaxIdleConns == 0) {
        drop.push_back(handle);
      } else {
        if (idle_.size() >= options_.MaxIdleConns) {
          drop.push_back(idle_.front().handle);
          idle_.pop_front();
        }
        idle_.push_back({handle, key, now});
      }
    }
    for (CURL* h : drop) curl_easy_cleanup(h);
  }

  void closeIdle() {
    std::deque<Idle> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
    for (auto& h : idle) curl_easy_cleanup(h.handle);
  }

  size_t idleCount() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  const TLSConfig& tls() const { return tls_; }
  const TransportOptions& options() const { return options_; }

 private:
  struct Idle {
    CURL* handle;
    std::string key;
    base::SteadyTime since;
  };

  static TransportOptions withClock(TransportOptions options) {
    if (!options.Clock) options.Clock = base::RealClock();
    return options;
  }

  void pruneLocked(base::SteadyTime now, std::vector<CURL*>& out) {
    while (!idle_.empty() && now - idle_.front().since >= options_.IdleConnTimeout) {
      out.push_back(idle_.front().handle);
      idle_.pop_front();
    }
  }

  const TLSConfig tls_;
  const TransportOptions options_;
  mutable std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
};

namespace {

// What the callbacks of one transfer share.
struct Transfer {
  CURL* handle = nullptr;
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  Response* resp = nullptr;
  bool https = false;
  base::Duration handshake_timeout{};
  base::SteadyTime start;
  bool headers_done = false;
  bool capped = false;
  size_t received = 0;                    // body bytes handed on, for the cap
  std::optional<base::Error> sink_error;  // the body sink refused a piece
  const std::string* what = nullptr;      // "<METHOD> \"<URL>\"" for error texts
  internal::bodyDecoder decoder;          // undoes the body's content coding
  std::optional<base::Error> decode_error;
  bool canceled = false;
  bool handshake_timed_out = false;
  std::vector<int> sockets;  // opened for this transfer (none when a kept connection is reused)
  std::optional<base::SteadyTime> tcp_connected;
};

// Opens the transfer's sockets close-on-exec, so programs the agent runs do not inherit them,
// and notes them for the handshake time-out.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  t->sockets.push_back(fd);
  return fd;
}

// Grows a body that is about to take `need` bytes. Each step at least doubles, so appending
// costs linear time; but with a cap, a step that would pass half of it goes to the cap itself,
// so the buffer never holds more room than the cap allows and the last step copies at most half
// of it. (A string's own growth would double past the cap: one byte over 32 MiB asks for 64.)
void growBody(std::string& body, size_t need, size_t max) {
  if (need <= body.capacity()) return;
  size_t room = std::max(need, body.capacity() * 2);
  if (max > 0 && room > max / 2) room = std::max(need, max);
  // A fresh string takes exactly the room asked for; reserve on a full one may double it.
  std::string bigger;
  bigger.reserve(room);
  bigger.append(body);
  body.swap(bigger);
}

// The announced length of an answer that comes as it stands; 0 when there is none.
size_t announcedLength(const Response& resp) {
  auto len = resp.Header("Content-Length");
  if (!len) return 0;
  size_t n = 0;
  for (char c : *len) {
    if (c < '0' || c > '9' || n > (SIZE_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// Hands decoded body bytes on, to the sink or into Body, up to the cap; false when the transfer
// is to stop there.
bool deliver(Transfer* t, std::string_view piece) {
  const size_t max = t->req->MaxResponseBytes;
  const bool cap = max > 0 && t->received + piece.size() > max;
  const size_t take = cap ? max - t->received : piece.size();
  if (take > 0) {
    if (t->req->BodySink) {
      if (auto st = t->req->BodySink(*t->resp, piece.substr(0, take)); !st) {
        t->sink_error = st.error();
        return false;
      }
    } else {
      std::string& body = t->resp->Body;
      growBody(body, body.size() + take, max);
      body.append(piece.substr(0, take));
    }
  }
  t->received += take;
  if (cap) {
    t->capped = true;
    return false;
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // A redirect's or an interim answer's body is not the response's.
  if (t->resp->Status < 200 || !t->headers_done) return len;
  if (!t->decoder.started()) {
    if (auto st = t->decoder.start(t->resp->Headers, *t->what); !st) {
      t->decode_error = st.error();
      return 0;
    }
    const size_t max = t->req->MaxResponseBytes;
    if (t->decoder.identity() && !t->req->BodySink && max > 0) {
      // The whole body at once, when its length is known and within the cap.
      growBody(t->resp->Body, std::min(announcedLength(*t->resp), max), max);
    }
  }
  if (t->decoder.identity()) return deliver(t, std::string_view(data, len)) ? len : 0;
  t->decoder.feed(std::string_view(data, len));
  char buf[16384];
  while (!t->decoder.drained()) {
    auto got = t->decoder.inflate(buf, sizeof buf);
    if (!got) {
      t->decode_error = got.error();
      return 0;
    }
    if (*got == 0) break;
    if (!deliver(t, std::string_view(buf, *got))) return 0;
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (internal::takeHeaderLine(*t->req, std::string_view(data, len), t->resp->Status,
                               t->resp->Headers, t->headers_done) &&
      t->req->OnHeaders) {
    t->req->OnHeaders();
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->canceled = true;
    return 1;
  }
  if (t->https && t->handshake_timeout.count() > 0 && !t->sockets.empty()) {
    // Once a socket of this transfer is connected and until the transfer begins, the TLS
    // handshake is running.
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) {
      auto now = base::SteadyClock::now();
      if (!t->tcp_connected) {
        for (int fd : t->sockets) {
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
            t->tcp_connected = now;
            break;
          }
        }
      }
      if (t->tcp_connected && now - *t->tcp_connected >= t->handshake_timeout) {
        t->handshake_timed_out = true;
        return 1;
      }
    }
  }
  return 0;
}

// The whole-request limit: the client's (or the request's), shortened by ctx's deadline.
// ctx_limits tells whether the deadline was the tighter one.
base::Duration requestLimit(const base::Context& ctx, const Request& req, base::Duration timeout,
                            base::SteadyTime start, bool& ctx_limits) {
  base::Duration limit = req.Timeout.value_or(timeout);
  ctx_limits = false;
  if (auto dl = ctx.Deadline()) {
    auto left = *dl - start;
    if (left < limit) {
      limit = left;
      ctx_limits = true;
    }
  }
  return limit;
}

long toSeconds(base::Duration d) {
  return std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
}

// Everything of one transfer that must live until it ends: the header list, the error buffer
// and the CA blob the handle points to.
struct TransferSetup {
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  curl_blob ca_blob{};

  TransferSetup() = default;
  TransferSetup(const TransferSetup&) = delete;
  TransferSetup& operator=(const TransferSetup&) = delete;
  ~TransferSetup() {
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }
};

// Sets the request's options on a freshly reset handle, with t receiving the callbacks.
void setUpTransfer(CURL* h, const Request& req, Transfer& t, const TLSConfig& tls,
                   const TransportOptions& topts, base::Duration limit, TransferSetup& setup) {
  for (const auto& [name, value] : req.Headers) {
    std::string line = name;
    line += ": ";
    line += value;
    setup.headers = curl_slist_append(setup.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  setup.headers = curl_slist_append(setup.headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, setup.errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!topts.ProxyFromEnvironment) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  // Only the codings the agent's own reader inflates within the body's bounds.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, internal::kAcceptEncoding);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, toMillis(topts.ConnectTimeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMillis(limit));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, toSeconds(topts.KeepAlive));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, toSeconds(topts.KeepAlive));
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, toSeconds(topts.IdleConnTimeout));
  internal::applyRedirects(h, req);
  if (!req.UnixSocket.empty())
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, req.UnixSocket.c_str());
  for (const std::string& c : topts.ConnectTo) {
    setup.connect_to = curl_slist_append(setup.connect_to, c.c_str());
  }
  if (setup.connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, setup.connect_to);

  internal::applyTLS(h, tls, setup.ca_blob);

  if (req.Method == "GET" && req.Body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    }
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, setup.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// Drops what refers to one call's memory before the handle goes back to the pool.
void detachTransfer(CURL* h) {
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
}

// The reply of a finished transfer, or its error. A cut body is a reply; a failure after the
// headers arrived is a reply whose BodyError says so.
base::Result<Response> transferOutcome(CURLcode rc, const Transfer& t, Response resp,
                                       const base::Context& ctx, bool ctx_limits,
                                       const std::string& what, const char* errbuf) {
  if (rc == CURLE_OK && t.decode_error) {
    resp.BodyError = *t.decode_error;
    return resp;
  }
  if (rc == CURLE_OK || (t.capped && rc == CURLE_WRITE_ERROR)) {
    resp.Truncated = t.capped;
    return resp;
  }

  base::Error err;
  if (t.decode_error && t.headers_done) {
    resp.BodyError = *t.decode_error;
    return resp;
  }
  if (t.sink_error && t.headers_done) {
    resp.BodyError = *t.sink_error;
    return resp;
  }
  if (t.canceled) {
    err = base::Wrap(ctx.Err().value_or(base::MakeError(base::kCanceled)), what);
  } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx_limits) {
    // The context's deadline was the tighter limit.
    err = base::Wrap(base::MakeError(base::kDeadlineExceeded), what);
  } else if (t.handshake_timed_out) {
    err = base::MakeError(what + ": TLS handshake timeout");
  } else {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      err = base::MakeError(kTimeout, what + ": " + text);
    } else {
      err = base::MakeError(what + ": " + text);
    }
  }
  if (t.headers_done) {
    resp.BodyError = err;
    return resp;
  }
  return base::Fail(err);
}

}  // namespace

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& h : Headers) {
    if (base::EqualFold(h.first, name)) return h.second;
  }
  return std::nullopt;
}

Client::Client() : transport_(std::make_shared<Transport>(TLSConfig{}, TransportOptions{})) {
  globalInit();
}

Client Client::WithTimeout(base::Duration timeout) const { return Client(transport_, timeout); }

void Client::CloseIdleConnections() const { transport_->closeIdle(); }

size_t Client::IdleConnections() const { return transport_->idleCount(); }

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  // Error texts name the request; a password in its URL is never part of them.
  std::string what = req.Method + " " + base::Quote(base::RedactURL(req.URL));
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, what));

  std::string key = poolKey(req);
  CURL* h = transport_->take(key);
  if (h == nullptr) return base::Fail(what + ": could not create a transfer handle");
  curl_easy_reset(h);

  Response resp;
  Transfer t;
  t.handle = h;
  t.ctx = &ctx;
  t.req = &req;
  t.resp = &resp;
  t.what = &what;
  t.https = base::ToLower(req.URL.substr(0, 8)) == "https://";
  t.handshake_timeout = transport_->options().TLSHandshakeTimeout;
  t.start = base::SteadyClock::now();
  bool ctx_limits = false;
  const base::Duration limit = requestLimit(ctx, req, timeout_, t.start, ctx_limits);

  TransferSetup setup;
  setUpTransfer(h, req, t, transport_->tls(), transport_->options(), limit, setup);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) resp.Status = static_cast<int>(code);
    if (t.decoder.started() && !t.capped) {
      if (auto st = t.decoder.finish(); !st) t.decode_error = st.error();
    }
  }
  detachTransfer(h);
  transport_->put(h, key);

  return transferOutcome(rc, t, std::move(resp), ctx, ctx_limits, what, setup.errbuf);
}

base::Result<Client> BuildClientWithTLS(const std::optional<TLSOptions>& options,
                                        const TransportOptions& transport) {
  globalInit();
  TLSConfig tls;
  if (options) {
    tls.verify = !options->SkipVerify;
    switch (options->MinVersion) {
      case TLSVersion::kDefault:
        break;
      case TLSVersion::kTLS12:
        tls.min_version = CURL_SSLVERSION_TLSv1_2;
        break;
      case TLSVersion::kTLS13:
        tls.min_version = CURL_SSLVERSION_TLSv1_3;
        break;
    }
    if (options->CAPEM) {
      auto [pem, count] = internal::certificatesFromPEM(*options->CAPEM);
      if (count == 0) return base::Fail("CA data contains no usable certificates");
      tls.ca_pem = std::move(pem);
    } else if (!options->CAFile.empty()) {
      auto data = base::ReadFile(options->CAFile);
      if (!data) {
        return base::Fail(
            base::Wrap(data.error(), "failed to read CA certificate " + options->CAFile));
      }
      auto [pem, count] = internal::certificatesFromPEM(*data);
      if (count == 0) return base::Fail("failed to parse CA certificate from " + options->CAFile);
      tls.ca_pem = std::move(pem);
    }
  }
  return Client(std::make_shared<Transport>(std::move(tls), transport), kDefaultRequestTimeout);
}

namespace {

std::mutex& sharedMu() {
  static std::mutex mu;
  return mu;
}

Client& sharedClient() {
  static Client client;
  return client;
}

}  // namespace

namespace internal {

const TLSConfig& transportTLS(const Transport& t) { return t.tls(); }
const TransportOptions& transportOptions(const Transport& t) { return t.options(); }

void applyTLS(CURL* h, const TLSConfig& tls, curl_blob& ca_blob) {
  if (!tls.verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (tls.min_version != CURL_SSLVERSION_DEFAULT) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, tls.min_version);
  }
  if (tls.ca_pem) {
    // The configured certificates only: no bundle file, no certificate directory.
    ca_blob.data = const_cast<char*>(tls.ca_pem->data());
    ca_blob.len = tls.ca_pem->size();
    ca_blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
  }
}

namespace {
bool follows(const Request& req) {
  return req.FollowRedirects && !hasHeader(req.Headers, "Authorization");
}
}  // namespace

bool followedRedirect(const Request& req, int status, const HeaderList& headers) {
  if (!follows(req) || status < 300 || status > 399) return false;
  return std::any_of(headers.begin(), headers.end(), [](const Header& h) {
    return base::EqualFold(h.first, "Location") && !h.second.empty();
  });
}

void applyRedirects(CURL* h, const Request& req) {
  bool follow = follows(req);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  if (follow) {
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     req.HTTPSRedirectsOnly ? "https" : "http,https");
  }
}

}  // namespace internal

Client SharedClient() {
  std::lock_guard lock(sharedMu());
  return sharedClient();
}

base::Status InitClient(const TLSOptions& options) {
  auto client = BuildClientWithTLS(options);
  if (!client) return base::Fail(client.error());
  std::lock_guard lock(sharedMu());
  sharedClient() = *client;
  return base::Ok();
}

}  // namespace stelvarin::http
