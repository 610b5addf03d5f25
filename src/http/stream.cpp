// Streamed answers: the transfer runs on the caller's thread through a multi handle of its own,
// driven only while the caller waits for headers or body bytes. Decoded body waits in a buffer
// of at most kStreamBufferBytes. A compressed answer is inflated by the agent's own decoder into
// that buffer's free room only: while one network read (at most kNetworkReadBytes) still waits
// in the decoder, the transfer pauses and libcurl holds the next read as it came. A compressed
// answer therefore inflates only as fast as it is read, and a stream that nobody reads holds at
// most the buffer and two network reads.

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "http/client.h"
#include "http/content_coding.h"
#include "http/header_line.h"
#include "http/internal.h"

namespace stelvarin::http {

// Wakes the transfer loop from another thread when the context is cancelled. The loop detaches
// it before the multi handle goes away.
struct streamWaker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The longest single wait inside the transfer loop; time limits are checked at least this often.
constexpr milliseconds kMaxPoll{1000};
// Before the headers arrive the TLS handshake limit is watched more closely.
constexpr milliseconds kConnectPoll{100};
// The most bytes taken from the network at once; while the reader is behind, the transfer holds
// at most two such reads beyond its buffer.
constexpr long kNetworkReadBytes = 1024;

long millisOf(base::Duration d) {
  auto ms = duration_cast<milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, 0x7fffffff));
}

}  // namespace

struct StreamedResponse::State {
  Request req;  // the copy the transfer reads from (URL, headers, body)
  base::Context ctx = base::Context::Background();
  std::string what;  // "GET \"url\"" for error texts
  bool https = false;
  base::Duration handshake_timeout{};
  base::SteadyTime start;
  std::optional<base::SteadyTime> overall_deadline;  // from req.Timeout
  std::vector<int> sockets;  // opened for this transfer, for the handshake time-out
  std::optional<base::SteadyTime> tcp_connected;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  curl_blob ca_blob{};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::shared_ptr<streamWaker> waker = std::make_shared<streamWaker>();
  base::Context::Registration cancel_reg;

  int status = 0;
  HeaderList headers;
  bool headers_done = false;
  std::string pending;  // decoded body received and not yet read: from pending_off on
  size_t pending_off = 0;
  bool paused = false;               // onBody left the rest to libcurl until the reader catches up
  size_t received = 0;               // body bytes taken, for MaxResponseBytes
  bool truncated = false;            // the body ended at MaxResponseBytes
  bool done = false;                 // the transfer finished (well or not)
  std::optional<base::Error> error;  // why it failed, once it did
  std::optional<base::Error> stopped;  // why onBody ended the transfer
  internal::bodyDecoder decoder;       // undoes the body's content coding

  ~State() { release(); }

  // Frees the handles, which closes the transfer's connection: it lives in this multi handle's
  // cache only. Body bytes already received stay readable.
  void release() {
    cancel_reg = base::Context::Registration();
    waker->detach();
    if (easy != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    curl_slist_free_all(header_list);
    header_list = nullptr;
    curl_slist_free_all(connect_to);
    connect_to = nullptr;
  }

  void fail(base::Error err) {
    if (!error) error = std::move(err);
    done = true;
    release();
  }

  // One step of the transfer: lets libcurl work, and when nothing new arrived waits for the
  // sockets (or a wake-up) for a bounded time. Time limits and the context are checked here.
  void step() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      fail(base::MakeError(what + ": " + curl_multi_strerror(mc)));
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
    }
    if (done || hasOutput()) return;
    if (!checkLimits()) return;

    auto now = base::SteadyClock::now();
    base::Duration wait = headers_done ? kMaxPoll : kConnectPoll;
    if (auto dl = ctx.Deadline()) wait = std::min<base::Duration>(wait, *dl - now);
    if (overall_deadline) wait = std::min<base::Duration>(wait, *overall_deadline - now);
    int numfds = 0;
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(millisOf(wait)), &numfds);
    if (mc != CURLM_OK) fail(base::MakeError(what + ": " + curl_multi_strerror(mc)));
  }

  bool hasOutput() const { return pending_off < pending.size(); }

  // Whether a piece of encoded body waits in the decoder for room in the buffer.
  bool decoding() const { return !truncated && decoder.started() && !decoder.drained(); }

  // Moves what waits unread to the front of the buffer, so that it has room behind it.
  void compact() {
    if (pending_off == pending.size()) {
      pending.clear();
      pending_off = 0;
    } else if (pending_off > 0) {
      pending.erase(0, pending_off);
      pending_off = 0;
    }
  }

  // Inflates what the decoder holds into the buffer's free room, up to the body's cap (one byte
  // past it tells that the body was longer). The error ends the transfer.
  std::optional<base::Error> inflateIntoBuffer() {
    while (decoding()) {
      compact();
      const size_t unread = pending.size();
      if (unread >= kStreamBufferBytes) break;
      size_t room = kStreamBufferBytes - unread;
      const size_t max = req.MaxResponseBytes;
      if (max > 0) room = std::min(room, max - received + 1);
      std::optional<base::Error> err;
      size_t n = 0;
      pending.resize_and_overwrite(unread + room, [&](char* buf, size_t) {
        auto got = decoder.inflate(buf + unread, room);
        if (!got) {
          err = got.error();
        } else {
          n = *got;
        }
        if (max > 0 && received + n > max) {
          n = max - received;
          truncated = true;
        }
        return unread + n;
      });
      received += n;
      if (err) return err;
      if (n == 0 && !truncated) break;  // the decoder waits for more input
    }
    return std::nullopt;
  }

  // The end of the context or a passed time-out, as the transfer's error.
  std::optional<base::Error> timeError() const {
    if (auto err = ctx.Err()) return base::Wrap(*err, what);
    if (overall_deadline && base::SteadyClock::now() >= *overall_deadline) {
      return base::MakeError(kTimeout, what + ": operation timed out");
    }
    return std::nullopt;
  }

  // Lets a paused transfer go on; libcurl first hands over what it held back.
  void resume() {
    paused = false;
    CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) finish(rc);
  }

  // False (with the transfer failed) when the context ended or a time limit passed.
  bool checkLimits() {
    if (auto err = timeError()) {
      fail(std::move(*err));
      return false;
    }
    auto now = base::SteadyClock::now();
    if (https && !headers_done && handshake_timeout.count() > 0 && !sockets.empty()) {
      // From the TCP connection until the transfer begins, the TLS handshake is running.
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer == 0) {
        if (!tcp_connected) {
          for (int fd : sockets) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
              tcp_connected = now;
              break;
            }
          }
        }
        if (tcp_connected && now - *tcp_connected >= handshake_timeout) {
          fail(base::MakeError(what + ": TLS handshake timeout"));
          return false;
        }
      }
    }
    return true;
  }

  void finish(CURLcode rc) {
    if (rc == CURLE_OK || (truncated && rc == CURLE_WRITE_ERROR)) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code > 0) status = static_cast<int>(code);
      headers_done = true;
      done = true;
      release();
      return;
    }
    if (stopped) {
      fail(*stopped);
      return;
    }
    std::string text = what + ": " + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
    fail(rc == CURLE_OPERATION_TIMEDOUT ? base::MakeError(kTimeout, text) : base::MakeError(text));
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    size_t len = size * n;
    // One network read of a compressed answer may decode into many pieces, all delivered within
    // one step: the limits are watched here too.
    if (auto err = s->timeError()) {
      s->stopped = std::move(err);
      return 0;
    }
    // A redirect's or an interim answer's body is not the response's.
    if (s->status < 200 || !s->headers_done) return len;
    if (!s->decoder.started()) {
      if (auto st = s->decoder.start(s->headers, s->what); !st) {
        s->stopped = st.error();
        return 0;
      }
    }
    if (!s->decoder.identity()) {
      if (s->truncated) return 0;  // the cap was reached while inflating for a read
      // The piece before still waits to be inflated: libcurl keeps this one meanwhile, as it
      // came from the network.
      if (!s->decoder.drained()) {
        s->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      s->decoder.feed(std::string_view(data, len));
      if (auto err = s->inflateIntoBuffer()) {
        s->stopped = std::move(err);
        return 0;
      }
      return s->truncated ? 0 : len;
    }
    const size_t unread = s->pending.size() - s->pending_off;
    if (unread > 0 && unread + len > kStreamBufferBytes) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t take = len;
    const size_t max = s->req.MaxResponseBytes;
    if (max > 0 && s->received + len > max) {
      take = max - s->received;
      s->truncated = true;
    }
    if (unread == 0) {
      s->pending.clear();
      s->pending_off = 0;
    } else if (s->pending.size() + take > s->pending.capacity()) {
      s->pending.erase(0, s->pending_off);
      s->pending_off = 0;
    }
    s->pending.append(data, take);
    s->received += take;
    return s->truncated ? 0 : len;  // 0 ends the transfer at the cap
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    size_t len = size * n;
    if (internal::takeHeaderLine(s->req, std::string_view(data, len), s->status, s->headers,
                                 s->headers_done) &&
        s->req.OnHeaders) {
      s->req.OnHeaders();
    }
    return len;
  }

  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
    // Close-on-exec, so programs the agent runs do not inherit the connection.
    int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    static_cast<State*>(user)->sockets.push_back(fd);
    return fd;
  }
};

base::Result<std::unique_ptr<StreamedResponse>> Client::DoStream(const base::Context& ctx,
                                                                 const Request& req) const {
  auto s = std::make_unique<StreamedResponse::State>();
  s->req = req;
  s->ctx = ctx;
  s->what = req.Method + " " + base::Quote(req.URL);
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, s->what));

  const TransportOptions& topts = internal::transportOptions(*transport_);
  s->https = base::ToLower(req.URL.substr(0, 8)) == "https://";
  s->handshake_timeout = topts.TLSHandshakeTimeout;
  s->start = base::SteadyClock::now();
  if (req.Timeout) s->overall_deadline = s->start + *req.Timeout;

  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (s->multi == nullptr || s->easy == nullptr) {
    return base::Fail(s->what + ": could not create a transfer handle");
  }
  CURL* h = s->easy;
  const Request& r = s->req;
  for (const auto& [name, value] : r.Headers) {
    std::string line = name;
    line += ": ";
    line += value;
    s->header_list = curl_slist_append(s->header_list, line.c_str());
  }
  s->header_list = curl_slist_append(s->header_list, "Expect:");

  // The same connection settings as Do.
  curl_easy_setopt(h, CURLOPT_URL, r.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, internal::kAcceptEncoding);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millisOf(topts.ConnectTimeout));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  long keepalive_s = std::max<long>(
      1,
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(topts.KeepAlive).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keepalive_s);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keepalive_s);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kNetworkReadBytes);
  internal::applyRedirects(h, r);
  if (!r.UnixSocket.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, r.UnixSocket.c_str());
  for (const std::string& c : topts.ConnectTo) {
    s->connect_to = curl_slist_append(s->connect_to, c.c_str());
  }
  if (s->connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, s->connect_to);
  internal::applyTLS(h, internal::transportTLS(*transport_), s->ca_blob);

  if (r.Method == "GET" && r.Body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.Method.c_str());
    if (!r.Body.empty() || r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.Body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.Body.data());
    }
  }
  StreamedResponse::State* raw = s.get();
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s->header_list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &StreamedResponse::State::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, raw);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &StreamedResponse::State::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, raw);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &StreamedResponse::State::onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, raw);

  if (curl_multi_add_handle(s->multi, h) != CURLM_OK) {
    return base::Fail(s->what + ": could not start the transfer");
  }
  s->waker->multi = s->multi;
  s->cancel_reg = ctx.AfterCancel([w = s->waker] { w->wake(); });

  while (!s->headers_done && !s->done) s->step();
  if (!s->headers_done) {
    return base::Fail(s->error.value_or(base::MakeError(s->what + ": no response")));
  }
  return std::make_unique<StreamedResponse>(std::move(s));
}

StreamedResponse::StreamedResponse(std::unique_ptr<State> state) : s_(std::move(state)) {}

StreamedResponse::~StreamedResponse() = default;

int StreamedResponse::Status() const { return s_->status; }

const HeaderList& StreamedResponse::Headers() const { return s_->headers; }

std::optional<std::string> StreamedResponse::Header(std::string_view name) const {
  for (const auto& h : s_->headers) {
    if (base::EqualFold(h.first, name)) return h.second;
  }
  return std::nullopt;
}

base::Result<size_t> StreamedResponse::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  while (!s_->hasOutput()) {
    if (s_->decoding() && !s_->error) {
      // Encoded body that waits for room: inflating it is reading, under the same limits.
      std::optional<base::Error> err = s_->timeError();
      if (!err) err = s_->inflateIntoBuffer();
      if (err) s_->fail(std::move(*err));
      continue;
    }
    if (s_->done) {
      if (s_->error) return base::Fail(*s_->error);
      if (s_->decoder.started() && !s_->truncated) {
        if (auto st = s_->decoder.finish(); !st) {
          s_->error = st.error();
          return base::Fail(*s_->error);
        }
      }
      return size_t{0};
    }
    if (s_->paused) {
      s_->resume();
    } else {
      s_->step();
    }
  }
  size_t take = std::min(n, s_->pending.size() - s_->pending_off);
  std::copy_n(s_->pending.data() + s_->pending_off, take, buf);
  s_->pending_off += take;
  return take;
}

bool StreamedResponse::Truncated() const { return s_->truncated; }

void StreamedResponse::Close() {
  s_->fail(base::MakeError(s_->what + ": response body closed"));
  s_->pending.clear();
  s_->pending_off = 0;
}

}  // namespace stelvarin::http
