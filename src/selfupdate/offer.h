#pragma once

#include <functional>
#include <string>

namespace stelvarin::selfupdate {

// An update offer from the service's reply to a report.
struct Offer {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Signature;
  std::string Certificate;
};

// Decides on an offer in the caller's task; a download runs in the updater's own task.
using HintHandler = std::function<void(const Offer&)>;
// "disabled", "unsupported" or "enabled".
using StateFunc = std::function<std::string()>;

}  // namespace stelvarin::selfupdate
