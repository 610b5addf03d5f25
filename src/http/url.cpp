/*
 * Checks a URL by handing it to libcurl's parser and turns a refusal into an error that quotes the
 * URL.
 */
#include "http/url.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/strings.h"

namespace stelvarin::http {

base::Status CheckURL(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return base::Fail("parse " + base::Quote(url) + ": out of memory");
  const std::string text(url);
  if (text.find('\0') != std::string::npos) {
    return base::Fail("parse " + base::Quote(url) + ": NUL byte in URL");
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    return base::Fail("parse " + base::Quote(url) + ": " + curl_url_strerror(rc));
  }
  return base::Ok();
}

}  // namespace stelvarin::http
