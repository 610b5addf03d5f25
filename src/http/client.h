#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace stelvarin::http {

// A transfer stopped by the client's own whole-request time-out (not by the caller's context).
inline constexpr base::ErrorKind kTimeout{"request timed out"};

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// The oldest TLS version a transport accepts.
enum class TLSVersion { kDefault, kTLS12, kTLS13 };

// The request for a private TLS set-up.
struct TLSOptions {
  bool SkipVerify = false;  // do not verify the server's certificate
  std::string CAFile;       // PEM file whose certificates are the only trust anchors
  // PEM text used like CAFile's content, for callers that read the file themselves. Set (even
  // empty), it must hold at least one certificate; CAFile is then ignored.
  std::optional<std::string> CAPEM = std::nullopt;
  TLSVersion MinVersion = TLSVersion::kDefault;
};

// Connection settings shared by every request made through one transport.
struct TransportOptions {
  base::Duration ConnectTimeout = std::chrono::seconds(30);
  base::Duration TLSHandshakeTimeout = std::chrono::seconds(10);
  base::Duration KeepAlive = std::chrono::seconds(30);        // TCP keep-alive period
  base::Duration IdleConnTimeout = std::chrono::seconds(90);  // idle connections closed after
  size_t MaxIdleConns = 100;
  size_t MaxIdleConnsPerHost = 10;
  // Take proxies from the standard environment variables (https_proxy, http_proxy, all_proxy,
  // no_proxy). Off: every request goes direct.
  bool ProxyFromEnvironment = false;
  // Test-only: connection redirects in libcurl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"
  // form (an empty HOST or PORT matches any). The URL, and with it the host name checked
  // against the server's certificate, stays the request's own.
  std::vector<std::string> ConnectTo;
  // The clock of the idle connections' ages.
  std::shared_ptr<const base::Clock> Clock = base::RealClock();
};

inline constexpr base::Duration kDefaultRequestTimeout = std::chrono::seconds(60);

// A streamed answer keeps at most this much decoded body that its reader has not taken yet.
inline constexpr size_t kStreamBufferBytes = size_t{1} << 20;

struct Response;

struct Request {
  std::string Method = "GET";
  // An http or https URL. With UnixSocket set, its host is a placeholder such as "localhost".
  std::string URL;
  HeaderList Headers;
  std::string Body;
  // Replaces the client's whole-request time-out for this request.
  std::optional<base::Duration> Timeout;
  // Stop reading the body after this many bytes (0: no cap), counted after decompression. A cut
  // body is not an error; the response says so in Truncated. A streamed answer ends there, and
  // nothing past it is read or inflated.
  size_t MaxResponseBytes = 0;
  // Speak HTTP over this Unix-domain socket instead of TCP.
  std::string UnixSocket;
  // Follow redirects (up to 10). Never done for a request carrying an "Authorization" header,
  // so credentials cannot travel to another host.
  bool FollowRedirects = false;
  // Follow redirects only to https URLs: a redirect to any other scheme fails the request
  // without anything being sent there.
  bool HTTPSRedirectsOnly = false;
  // Called once, on the calling thread, when the final response's headers have arrived.
  std::function<void()> OnHeaders;
  // Receives the final response's body piece by piece, on the calling thread, with the
  // response's status and headers, instead of Response::Body, which then stays empty;
  // MaxResponseBytes counts what it was handed. An error it returns ends the transfer and
  // becomes Response::BodyError as it stands.
  std::function<base::Status(const Response& head, std::string_view piece)> BodySink;
};

struct Response {
  int Status = 0;
  HeaderList Headers;  // in arrival order
  // Decoded: requests offer gzip and deflate only, and the client inflates them itself; an
  // answer in any other coding fails with BodyError ("unsupported Content-Encoding").
  std::string Body;
  bool Truncated = false;
  // Set when the headers arrived but reading the body failed (reset, time-out, cancellation, a
  // coding that was not asked for or does not inflate): the status stands, Body holds what was
  // read.
  std::optional<base::Error> BodyError;

  // The first value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

class Transport;
class StreamedResponse;

// Client sends requests through a shared transport that keeps idle connections for reuse.
// Copies share the transport. Safe for use by several threads at once.
class Client {
 public:
  // A client on a fresh transport with the platform's trust store and verification on.
  Client();

  // Sends one request. Transport failures (refused, reset, time-out, TLS, cancellation by ctx)
  // are errors reading "<METHOD> \"<URL>\": <cause>"; a cancelled or expired ctx keeps the
  // context's kind, the client's own time-out has kind kTimeout. Any HTTP status is a response.
  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  // Sends one request and returns as soon as the final response's headers have arrived; the body
  // is then read piece by piece from the result. No whole-request time-out applies unless
  // req.Timeout is set; ctx governs the request and every later read. Errors and the rules for
  // redirects are those of Do. The transfer holds a connection of its own that is never kept for
  // reuse. It runs only while the reader waits for bytes and pauses while kStreamBufferBytes of
  // decoded body wait unread, so a compressed answer inflates no faster than it is read.
  base::Result<std::unique_ptr<StreamedResponse>> DoStream(const base::Context& ctx,
                                                           const Request& req) const;

  // Closes the connections the transport keeps idle; requests in flight are not touched.
  void CloseIdleConnections() const;
  // A client on the same transport with another whole-request time-out.
  Client WithTimeout(base::Duration timeout) const;
  base::Duration Timeout() const { return timeout_; }
  // The number of idle connections kept (handles holding at most one connection each).
  size_t IdleConnections() const;

 private:
  friend base::Result<Client> BuildClientWithTLS(const std::optional<TLSOptions>&,
                                                 const TransportOptions&);
  Client(std::shared_ptr<Transport> transport, base::Duration timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  std::shared_ptr<Transport> transport_;
  base::Duration timeout_ = kDefaultRequestTimeout;
};

// StreamedResponse is an answer read while it arrives. Use it from one thread; end a waiting
// Read from elsewhere by ending the request's context (a cancellation wakes it at once, a
// deadline when it passes).
class StreamedResponse {
 public:
  struct State;
  explicit StreamedResponse(std::unique_ptr<State> state);
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;
  // Closes the transfer when still open.
  ~StreamedResponse();

  int Status() const;
  const HeaderList& Headers() const;  // in arrival order
  // The first value of a header, names compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;

  // Reads up to n bytes of the (decoded) body into buf, waiting until at least one is there.
  // Returns 0 at the end of the body, or after MaxResponseBytes of it. A broken transfer, a
  // passed time-out or the end of the context is an error like those of Do; after an error every
  // later Read returns it again.
  base::Result<size_t> Read(char* buf, size_t n);
  // Whether the body was cut at the request's MaxResponseBytes (known once Read returned 0).
  bool Truncated() const;
  // Ends the transfer and closes its connection; later Reads fail. Idempotent.
  void Close();

 private:
  std::unique_ptr<State> s_;
};

// Builds a client with the 60 s whole-request time-out. No options: the platform's trust store.
// With a CA file, its certificates are the only trust anchors: "failed to read CA certificate
// %s: %w" when it cannot be read, "failed to parse CA certificate from %s" when it holds none;
// with CAPEM instead, "CA data contains no usable certificates" when it holds none.
base::Result<Client> BuildClientWithTLS(const std::optional<TLSOptions>& options,
                                        const TransportOptions& transport = {});

// The process-wide client (a copy sharing its transport).
Client SharedClient();
// Replaces the process-wide client by one with these TLS settings; on failure it stays as it was.
base::Status InitClient(const TLSOptions& options);

}  // namespace stelvarin::http
