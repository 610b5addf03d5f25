/*
 * Sends GET requests to the Kubernetes API and returns the answer as a whole body, a paged list, a
 * stream of watch events or a followed log. Requests are built in newRequest, which reads the
 * token from its file each time. A list runs page by page: take a body slot, fetch, decode,
 * deliver, release, then follow the continue token until there is none. Watch streams draw on the
 * same slots for their large events. Answers outside 2xx become errors through apiError, whose
 * status and reason let the list loop recognise an expired continue token and start over once.
 */
#include "collectors/k8s/api/client.h"

#include <mutex>
#include <random>
#include <unordered_set>

#include "base/file.h"
#include "base/strings.h"

namespace stelvarin::collectors::k8s {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The unsigned type keeps both table indexes within 0 to 15; "/" is 0x2F and gives "%2F".
void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Escapes a query key or value: spaces become "+", everything but the unreserved characters
// "%XX".
std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works on bytes, so a character of several UTF-8 bytes gives one escape for each: "é" becomes
  // "%C3%A9". A literal "+" becomes "%2B" and cannot be confused with a space.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// Escapes one path segment: "/", "?", ";" and "," and everything outside the unreserved
// characters and "$&+:=@" become "%XX".
std::string pathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

}  // namespace

// The pointer only selects the overload and is never read. The static record is built on the first
// call, which the language makes thread-safe, and the reference stays good afterwards.
const decode::Type& decodeType(const VersionInfo*) {
  using T = VersionInfo;
  static const decode::RecordType<T> t("VersionInfo",
                                       {
                                           decode::member("gitVersion", &T::GitVersion),
                                           decode::member("platform", &T::Platform),
                                       });
  return t;
}

const decode::Type& decodeType(const statusBody*) {
  using T = statusBody;
  static const decode::RecordType<T> t("Status", {
                                                     decode::member("message", &T::Message),
                                                     decode::member("reason", &T::Reason),
                                                 });
  return t;
}

// Turns the start of a body into one line for an error message: each run of spaces and control
// characters becomes one space, and none is left at either end. " a\r\n\tb " gives "a b".
std::string errorSnippet(std::string_view body) {
  std::string_view head = body.substr(0, std::min<size_t>(body.size(), 256));
  std::string out;
  bool space = false;
  for (size_t i = 0; i < head.size();) {
    char32_t cp = 0;
    size_t n = base::DecodeRune(head, i, cp);
    // A real U+FFFD in the text takes three bytes in UTF-8 and is kept; only the one-byte result
    // marks a broken sequence.
    bool invalid = cp == 0xFFFD && n == 1;
    std::string_view bytes = head.substr(i, n);
    i += n;
    if (invalid) continue;  // dropped, not replaced
    if (cp < 32 || cp == 127 || base::IsUnicodeSpace(cp)) {
      space = true;
      continue;
    }
    // The space is written only when a visible character follows, which is what drops trailing
    // runs.
    if (space && !out.empty()) out += ' ';
    space = false;
    out.append(bytes);
  }
  return out;
}

// A 403 whose body has reason "Forbidden" and message "no" gives "403 Forbidden (no)" after the
// path; a 502 with the plain body "oops" gives "HTTP 502: oops". The status and reason are also
// attached as an apiStatusError, so callers need not parse the text.
base::Error apiError(std::string_view path, int status, std::string_view body) {
  std::string detail;
  statusBody sb;
  if (!decode::Decode(body, sb)) sb = {};  // nothing of a body that is no status
  if (!sb.Message.empty()) {
    detail = std::to_string(status) + " " + sb.Reason + " (" + sb.Message + ")";
  } else {
    detail = "HTTP " + std::to_string(status);
    std::string snippet = errorSnippet(body);
    if (!snippet.empty()) detail += ": " + snippet;
  }
  base::Error err = base::MakeError("k8s API " + std::string(path) + ": " + detail);
  err.SetDetail(apiStatusError{std::string(path), status, std::move(detail), std::move(sb.Reason)});
  return err;
}

// Picks a random length from 5 minutes up to, but not including, 10, so that watches opened
// together do not all end together. The distribution includes its upper bound, hence the "- 1".
base::Duration watchTimeout() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(
      std::chrono::duration_cast<base::Duration>(300s).count(),
      std::chrono::duration_cast<base::Duration>(600s).count() - 1);
  // The generator is shared by all callers and changes with each draw, so the draw has to happen
  // under the lock.
  std::lock_guard lock(mu);
  return base::Duration(dist(rng));
}

std::string encodeQuery(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {  // std::map: keys in sorted order
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// Stream

namespace {

// Whole mebibytes are shown as such, 8388608 as "8 MiB"; other sizes stay exact, as in "1000
// bytes".
std::string sizeText(size_t bytes) {
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

namespace {

// Ties the decoder's large values to the body slots: enter waits for a slot and leave gives it
// back, so each successful enter needs exactly one leave. Without slots the default LargeValues is
// returned and nothing waits.
decode::LargeValues largeEvents(std::shared_ptr<bodySlots> slots, base::Context ctx) {
  decode::LargeValues large;
  if (!slots) return large;
  large.freeBytes = kWatchEventFreeBytes;
  large.enter = [slots, ctx = std::move(ctx)]() -> base::Status {
    if (!slots->acquire(ctx))
      return base::Fail(ctx.Err().value_or(base::MakeError(base::kCanceled)));
    return base::Ok();
  };
  large.leave = [slots = std::move(slots)] { slots->release(); };
  return large;
}

}  // namespace

// The decoder reads through a raw pointer taken from resp_, so resp_ must be initialised before
// dec_ and outlive its reads. Keep that in mind when reordering the members.
Stream::Stream(std::unique_ptr<http::StreamedResponse> resp, base::CancelFunc cancel,
               size_t max_event_bytes, std::shared_ptr<bodySlots> slots, base::Context ctx)
    : resp_(std::move(resp)),
      cancel_(std::move(cancel)),
      dec_([r = resp_.get()](char* buf, size_t n) { return r->Read(buf, n); }, max_event_bytes,
           "watch event larger than " + sizeText(max_event_bytes),
           largeEvents(std::move(slots), std::move(ctx))) {}

Stream::~Stream() { (void)Close(); }  // a destructor has no one to tell

base::Result<WatchEvent> Stream::Next() {
  WatchEvent ev;
  if (auto st = dec_.Next(ev); !st) return base::Fail(st.error());
  return ev;
}

// The destructor comes here again after an explicit Close, so both calls below must bear being
// repeated.
base::Status Stream::Close() {
  if (cancel_) cancel_();
  if (resp_) resp_->Close();
  return base::Ok();
}

// Client

base::Result<base::Secret> Client::token() const {
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "reading service-account token"));
  };
  // Reading one byte past the limit lets the next check tell a file that is too large from one
  // that just fits.
  auto data = base::ReadFile(cfg_.TokenPath, kMaxTokenBytes + 1);
  if (!data) return fail(data.error());
  if (data->size() > kMaxTokenBytes) {
    return fail(
        base::MakeError("token file larger than " + std::to_string(kMaxTokenBytes) + " bytes"));
  }
  std::string_view tok = base::TrimSpace(*data);
  // The trailing newline of a token file is trimmed by now. One left inside would split the
  // Authorization header, so the token is refused instead.
  for (unsigned char c : tok) {
    if (c < 32 || c == 127) return fail(base::MakeError("token contains a control character"));
  }
  return base::Secret(std::string(tok));
}

base::Result<http::Request> Client::newRequest(std::string_view path, const Query& query) const {
  auto tok = token();
  if (!tok) return base::Fail(tok.error());
  http::Request req;
  req.Method = "GET";
  // The path is appended as it stands: it must begin with "/", and its variable segments must
  // already be escaped, as FollowLog does.
  req.URL = base_ + std::string(path);
  if (!query.empty()) req.URL += "?" + encodeQuery(query);
  req.Headers = {{"Authorization", "Bearer " + tok->Reveal()}, {"Accept", "application/json"}};
  return req;
}

base::Result<std::string> Client::Get(const base::Context& ctx, std::string_view path,
                                      const Query& query) const {
  auto req = newRequest(path, query);
  if (!req) return base::Fail(req.error());
  req->Timeout = opts_.ListTimeout;
  // One byte over the limit, so that an oversized body shows up in the size check below and is not
  // taken for a complete one.
  req->MaxResponseBytes = kMaxResponseBytes + 1;
  auto resp = http_.Do(ctx, *req);
  if (!resp) return base::Fail(resp.error());
  if (resp->BodyError) return base::Fail(*resp->BodyError);
  if (!is2xx(resp->Status)) return base::Fail(apiError(path, resp->Status, resp->Body));
  if (resp->Body.size() > kMaxResponseBytes) {
    return base::Fail("k8s API " + std::string(path) + ": response too large (over " +
                      std::to_string(kMaxResponseBytes >> 20) + " MiB)");
  }
  return std::move(resp->Body);
}

namespace {

// Whether a page's error answer says that the continue token it was asked with has expired.
bool continueExpired(const base::Error& err) {
  // Only errors made by apiError carry this detail; a transport failure has none and gives false.
  const apiStatusError* se = base::As<apiStatusError>(err);
  return se != nullptr && (se->status == 410 || se->reason == "Expired");
}

}  // namespace

bool bodySlots::acquire(const base::Context& ctx) {
  // Registered before the lock is taken: a context that has already ended runs it at once.
  auto woken = ctx.AfterCancel([this] {
    // Taking mu_ before notifying closes the gap between a waiter's check of the context and its
    // wait, in which the wake-up would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  const auto deadline = ctx.Deadline();
  // Declared after woken, so it is destroyed first and mu_ is free when the callback's
  // registration goes.
  std::unique_lock lock(mu_);
  while (free_ == 0) {
    if (ctx.Done()) return false;
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  // A slot may be free while the context has already ended; then none is taken and the caller has
  // nothing to release.
  if (ctx.Done()) return false;
  --free_;
  return true;
}

void bodySlots::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

// Returns the resource version of the last page. Pages are delivered as they arrive, so a list
// that fails later has already handed over its earlier pages, and onRestart tells the caller that
// delivery begins again from the first.
base::Result<std::string> Client::listPages(
    const base::Context& ctx, std::string_view path,
    const std::function<base::Result<pageInfo>(std::string_view body)>& decodePage,
    const std::function<base::Status()>& deliverPage, const std::function<void()>& onRestart,
    decode::Skipped* skipped) const {
  auto exceeds = [&](size_t bound, const char* unit) {
    return base::Fail("k8s list of " + std::string(path) + " exceeds " + std::to_string(bound) +
                      " " + unit);
  };
  auto stalled = [&] {
    return base::Fail("k8s list of " + std::string(path) + " did not advance");
  };
  auto [lctx, end_list] = base::WithTimeout(ctx, opts_.ListTimeLimit);
  base::CancelOnDestroy end_limit(end_list);
  // The extra 100 leaves room for pages that are not full. With a bound of 100,000 objects and
  // pages of 500 it would allow 300 requests.
  const size_t max_pages = opts_.MaxListObjects / kListPageSize + 100;
  bool restarted = false;
  size_t bytes = 0, objects = 0, pages = 0, empty_run = 0;
  // The continue tokens followed, by hash: a server may make them long.
  std::unordered_set<size_t> followed;
  std::string token;
  while (true) {
    if (++pages > max_pages) return stalled();
    Query query = {{"limit", std::to_string(kListPageSize)}};
    if (!token.empty()) query["continue"] = token;
    // A page is held, from its request until its records are in their store, only in a slot.
    if (!slots_->acquire(lctx)) {
      const base::Error err = lctx.Err().value_or(base::MakeError(base::kCanceled));
      // The deadline has passed but the caller's context still runs, so it was the list's own
      // limit that ended the wait.
      if (base::Is(err, base::kDeadlineExceeded) && !ctx.Done()) return stalled();
      return base::Fail(err);
    }
    // The destructor covers the early returns and the restart, while held keeps the release by
    // hand after delivery from giving the slot back twice.
    struct Slot {
      bodySlots* slots;
      bool held = true;
      void release() {
        if (held) slots->release();
        held = false;
      }
      ~Slot() { release(); }
    } slot{slots_.get()};
    auto body = Get(lctx, path, query);
    if (!body) {
      // The list's own time ran out (the transfer may give up a moment before the deadline).
      const auto own = lctx.Deadline(), outer = ctx.Deadline();
      if (base::Is(body.error(), base::kDeadlineExceeded) && !ctx.Done() &&
          (!outer || *own < *outer)) {
        return stalled();
      }
      // The server no longer holds the consistent view the token pointed into: only a list
      // from the first page again is whole.
      if (!token.empty() && !restarted && continueExpired(body.error())) {
        // Done once per list: a second expiry, or one on the first page where no token was sent,
        // is returned as an error.
        restarted = true;
        token.clear();
        // The counts start over with the list, but the time limit of lctx keeps running across the
        // restart.
        bytes = objects = pages = empty_run = 0;
        followed.clear();
        if (skipped != nullptr) *skipped = {};
        if (onRestart) onRestart();
        continue;
      }
      return base::Fail(body.error());
    }
    bytes += body->size();
    // Checked before decoding, so the page that passes the bound is never parsed; the object bound
    // below likewise stops a page before delivery.
    if (bytes > opts_.MaxListBytes) return exceeds(opts_.MaxListBytes, "bytes");
    auto page = decodePage(*body);
    std::string().swap(*body);  // the page's text goes before its records join the list
    if (!page) return base::Fail(page.error());
    objects += page->items;
    if (objects > opts_.MaxListObjects) return exceeds(opts_.MaxListObjects, "objects");
    if (skipped != nullptr && page->skipped.count > 0) {
      // The example comes from the earliest page that skipped something, while the count adds up
      // over all pages.
      if (skipped->count == 0) skipped->first = std::move(page->skipped.first);
      skipped->count += page->skipped.count;
    }
    // The records join their store inside the slot too, so that lists of several kinds fill
    // the cache one page after the other.
    base::Status delivered = deliverPage();
    slot.release();
    if (!delivered) return base::Fail(delivered.error());
    if (page->continueToken.empty()) return std::move(page->resourceVersion);
    // An empty page may still carry a continue token. Up to kMaxEmptyPages in a row are followed,
    // and a page with items sets the run back to 0.
    empty_run = page->items == 0 ? empty_run + 1 : 0;
    if (empty_run > kMaxEmptyPages) return stalled();
    // A token seen before would lead round the same pages again, so the list ends here.
    if (!followed.insert(std::hash<std::string>{}(page->continueToken)).second) return stalled();
    token = std::move(page->continueToken);
  }
}

// Collects at most kMaxErrorBodyBytes for an error message and closes the response. A read error
// just ends the loop, and what had arrived by then is still used.
std::string Client::readErrorBody(http::StreamedResponse& resp) {
  std::string body;
  char buf[2048];
  while (body.size() < kMaxErrorBodyBytes) {
    auto n = resp.Read(buf, std::min(sizeof buf, kMaxErrorBodyBytes - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  resp.Close();
  return body;
}

// Opens a watch from resource_version, or without that parameter when it is empty. The timeout is
// cut to whole seconds for the server, so 599.9 s is sent as 599, while the local deadline keeps
// the fraction and adds the grace.
base::Result<std::unique_ptr<Stream>> Client::Watch(const base::Context& ctx, std::string_view path,
                                                    std::string_view resource_version) const {
  base::Duration timeout = opts_.WatchTimeout ? opts_.WatchTimeout() : watchTimeout();
  Query q = {
      {"allowWatchBookmarks", "true"},
      {"timeoutSeconds",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())},
      {"watch", "1"},
  };
  if (!resource_version.empty()) q["resourceVersion"] = std::string(resource_version);
  auto req = newRequest(path, q);
  if (!req) return base::Fail(req.error());
  // The server ends the watch first; the deadline cuts one that outlives it.
  auto [wctx, cancel] = base::WithTimeout(ctx, timeout + opts_.WatchDeadlineGrace);
  auto resp = http_.DoStream(wctx, *req);
  if (!resp) {
    cancel();
    return base::Fail(resp.error());
  }
  if (!is2xx((*resp)->Status())) {
    int status = (*resp)->Status();
    // The body must be read before cancel, since the stream runs under wctx.
    std::string body = readErrorBody(**resp);
    cancel();
    return base::Fail(apiError(path, status, body));
  }
  // From here the Stream owns the cancel function and calls it in Close; the failure paths above
  // had to call it themselves. It gets wctx too, so a wait for a slot ends with the watch.
  return std::make_unique<Stream>(std::move(*resp), cancel, opts_.MaxWatchEventBytes, slots_, wctx);
}

// Sets no deadline of its own on the followed log, so ending it is up to ctx, the server or the
// holder of the response.
base::Result<std::unique_ptr<http::StreamedResponse>> Client::FollowLog(const base::Context& ctx,
                                                                        std::string_view ns,
                                                                        std::string_view pod,
                                                                        std::string_view container,
                                                                        base::Time since) const {
  Query q = {{"follow", "true"}, {"timestamps", "true"}};
  if (!container.empty()) q["container"] = std::string(container);
  // The zero time means no starting point, and the parameter is left out.
  if (since != base::Time{}) q["sinceTime"] = base::FormatRFC3339UTC(since);
  // Escaping keeps each name to one segment: "a/b" becomes "a%2Fb" and cannot change which
  // resource is asked for.
  std::string path = "/api/v1/namespaces/" + pathEscape(ns) + "/pods/" + pathEscape(pod) + "/log";
  auto req = newRequest(path, q);
  if (!req) return base::Fail(req.error());
  auto resp = http_.DoStream(ctx, *req);
  if (!resp) return base::Fail(resp.error());
  if (!is2xx((*resp)->Status())) {
    int status = (*resp)->Status();
    std::string body = readErrorBody(**resp);
    return base::Fail(apiError(path, status, body));
  }
  return std::move(*resp);
}

base::Result<std::string> Client::ServerVersion(const base::Context& ctx) const {
  VersionInfo v;
  if (auto st = List(ctx, "/version", v); !st) return base::Fail(st.error());
  return v.GitVersion;
}

// Reads the CA file once, here, but not the token, so a missing token file shows up only at the
// first request.
base::Result<Client> NewClient(const std::string& host, const std::string& token_path,
                               const std::string& ca_path, const std::string& ns,
                               ClientOptions opts) {
  http::TLSOptions tls;
  tls.MinVersion = http::TLSVersion::kTLS12;
  if (!ca_path.empty()) {
    constexpr size_t kMaxCABytes = size_t{16} << 20;
    auto pem = base::ReadFile(ca_path, kMaxCABytes + 1);
    if (!pem) return base::Fail(base::Wrap(pem.error(), "reading cluster CA"));
    if (pem->size() > kMaxCABytes) {
      return base::Fail("reading cluster CA: " + ca_path + " is larger than 16 MiB");
    }
    tls.CAPEM = std::move(*pem);
  }
  auto http = http::BuildClientWithTLS(tls, opts.Transport);
  if (!http) {
    // With a CA file given, a failed build is reported as a problem with its certificates, in
    // place of the underlying error.
    if (!ca_path.empty()) {
      return base::Fail("cluster CA at " + ca_path + " contains no usable certificates");
    }
    return base::Fail(http.error());
  }
  Config cfg{host, token_path, ca_path, ns};
  std::string base = host;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Client(std::move(cfg), std::move(base), std::move(*http), std::move(opts));
}

}  // namespace stelvarin::collectors::k8s
