#pragma once

// What the request paths of one transport share; not part of the package's interface.

#include <curl/curl.h>

#include <optional>
#include <string>
#include <utility>

#include "http/client.h"

namespace stelvarin::http {

// The TLS part of a transport. With ca_pem set, those certificates are the only trust anchors.
struct TLSConfig {
  bool verify = true;
  std::optional<std::string> ca_pem;
  long min_version = CURL_SSLVERSION_DEFAULT;  // a CURL_SSLVERSION_* value
};

namespace internal {

const TLSConfig& transportTLS(const Transport& t);
const TransportOptions& transportOptions(const Transport& t);

// The PEM certificates of a CA file or text, re-encoded, and their count. Blocks that are not
// certificates or do not parse are skipped.
std::pair<std::string, int> certificatesFromPEM(const std::string& data);

// Sets the trust settings of tls on a handle. ca_blob must outlive the transfer.
void applyTLS(CURL* h, const TLSConfig& tls, curl_blob& ca_blob);
// Sets whether and where the handle follows the request's redirects.
void applyRedirects(CURL* h, const Request& req);
// True when a header block with this status and these headers is a redirect that the transfer
// goes on to follow rather than its final answer.
bool followedRedirect(const Request& req, int status, const HeaderList& headers);

}  // namespace internal
}  // namespace stelvarin::http
