#pragma once

#include <string>
#include <string_view>

#include "http/client.h"

namespace stelvarin::http {

// Paths of the monitoring service below its base address.
inline constexpr std::string_view kConfigPath = "/agent/config";
inline constexpr std::string_view kDataPath = "/agent/data";
inline constexpr std::string_view kDefaultProcessesPath = "/agent/processes";

// The base address has no trailing "/" (the configuration removes it).
std::string ConfigURL(std::string_view server_url);
std::string DataURL(std::string_view server_url);
// endpoint: the configured process-list path, kDefaultProcessesPath when empty.
std::string ProcessesURL(std::string_view server_url, std::string_view endpoint = {});

// "Stelvarin-Agent/<version>".
std::string UserAgent(std::string_view version);

// The headers every request to the service carries: "Authorization" "Bearer <key>" and
// "User-Agent".
HeaderList ServiceHeaders(std::string_view api_key, std::string_view version);

}  // namespace stelvarin::http
