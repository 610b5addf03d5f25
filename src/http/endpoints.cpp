/*
 * Builds the service's addresses by plain concatenation, and the header values sent with them;
 * nothing is escaped or checked here.
 */
#include "http/endpoints.h"

namespace stelvarin::http {

std::string ConfigURL(std::string_view server_url) {
  return std::string(server_url).append(kConfigPath);
}

std::string DataURL(std::string_view server_url) {
  return std::string(server_url).append(kDataPath);
}

std::string ProcessesURL(std::string_view server_url, std::string_view endpoint) {
  // A non-empty endpoint is appended as given, so it must bring its own leading "/".
  return std::string(server_url).append(endpoint.empty() ? kDefaultProcessesPath : endpoint);
}

std::string UserAgent(std::string_view version) {
  return std::string("Stelvarin-Agent/").append(version);
}

HeaderList ServiceHeaders(std::string_view api_key, std::string_view version) {
  return {{"Authorization", std::string("Bearer ").append(api_key)},
          {"User-Agent", UserAgent(version)}};
}

}  // namespace stelvarin::http
