// stelvarin-dev-receiver: listens on 127.0.0.1, answers the agent's settings request and accepts
// its reports, printing a summary line and the pretty JSON of each report to standard output.
//
//   stelvarin-dev-receiver [PORT] [INTERVAL_SECONDS]
//
// PORT 0 (the default) picks a free port; the chosen address is printed first.

#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "http/gzip.h"

namespace {

// The whole string must be a number: "60x" stops at the x and is refused. Overflow makes strtol
// return the extreme long, which the narrow ranges used here reject. On failure out is untouched.
bool parseInt(const char* s, long min, long max, long& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using stelvarin::base::Json;
  long port = 0;
  long interval = 60;
  // An argument is parsed only if present, so the defaults above stand for those left out.
  if (argc > 3 || (argc > 1 && !parseInt(argv[1], 0, 65535, port)) ||
      (argc > 2 && !parseInt(argv[2], 10, 3600, interval))) {
    std::fprintf(stderr, "usage: %s [PORT] [INTERVAL_SECONDS 10-3600]\n", argv[0]);
    return 2;
  }

  // Blocked before any thread starts, because threads inherit the mask. Otherwise a signal could
  // end the process by its default action instead of reaching sigwait below.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  httplib::Server server;
  server.set_keep_alive_timeout(1);  // so a stop does not wait long for idle connections
  // Handlers run on the server's worker threads; this guards both standard output and the report
  // count.
  std::mutex out_mu;
  int reports = 0;

  // Runs before the body is read. With Content-Encoding still present, httplib would handle the
  // compression itself and the compressed size would be lost.
  server.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    // Keep the body as sent; it is decompressed below.
    auto& req = const_cast<httplib::Request&>(creq);
    auto it = req.headers.find("Content-Encoding");
    if (it != req.headers.end()) {
      // The value is copied under the new name first, since erasing the old entry invalidates the
      // iterator.
      req.headers.emplace("X-Dev-Content-Encoding", it->second);
      req.headers.erase("Content-Encoding");
    }
    // Unhandled lets the request go on to the routes below.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/agent/config", [&](const httplib::Request& req, httplib::Response& res) {
    Json reply = {{"success", true},
                  {"data", {{"reporting_interval", interval}, {"accepts_gzip", true}}}};
    res.set_content(stelvarin::base::Dump(reply), "application/json");
    std::lock_guard lock(out_mu);
    std::cout << stelvarin::base::FormatRFC3339(stelvarin::base::Now()) << " settings request from "
              << req.get_header_value("User-Agent") << std::endl;
  });

  server.Post("/agent/data", [&](const httplib::Request& req, httplib::Response& res) {
    std::string encoding = req.get_header_value("X-Dev-Content-Encoding");
    std::string body = req.body;
    std::string note;
    if (encoding == "gzip") {
      auto plain = stelvarin::http::Gunzip(req.body);
      if (!plain) {
        res.status = 400;
        res.set_content(R"({"success":false,"error":"bad gzip body"})", "application/json");
        return;
      }
      // Keeps the size as sent, so the summary can show it beside the decompressed size.
      note = " gzip " + std::to_string(req.body.size()) + " bytes";
      body = std::move(*plain);
    }
    auto doc = stelvarin::base::ParseJson(body);
    if (!doc || !doc->is_object()) {
      res.status = 400;
      res.set_content(R"({"success":false,"error":"body is not a JSON object"})",
                      "application/json");
      return;
    }
    // A missing or non-array field counts as 0 and does not get the report refused.
    size_t metrics =
        doc->contains("metrics") && (*doc)["metrics"].is_array() ? (*doc)["metrics"].size() : 0;
    size_t snapshots = doc->contains("snapshots") && (*doc)["snapshots"].is_array()
                           ? (*doc)["snapshots"].size()
                           : 0;
    std::string host = doc->value("hostname", "");
    res.set_content(R"({"success":true,"data":{"accepts_gzip":true}})", "application/json");
    // Counting and printing under one lock keeps the numbers in printed order and stops two
    // reports from mixing their lines.
    std::lock_guard lock(out_mu);
    ++reports;
    std::cout << stelvarin::base::FormatRFC3339(stelvarin::base::Now()) << " report " << reports
              << " from " << host << ": " << metrics << " metrics, " << snapshots << " snapshots, "
              << body.size() << " bytes" << note << "\n"
              << doc->dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) << std::endl;
  });

  // Both ways of binding are brought to one result, the port or -1. Binding happens before the
  // serving thread starts, so the address printed below is already taken and a failure can still
  // set the exit code.
  int bound =
      port == 0 ? server.bind_to_any_port("127.0.0.1")
                : (server.bind_to_port("127.0.0.1", static_cast<int>(port)) ? static_cast<int>(port)
                                                                            : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%ld\n", port);
    return 1;
  }
  std::cout << "listening on http://127.0.0.1:" << bound << std::endl;
  // SIGINT and SIGTERM stop the server from a thread of their own.
  std::thread serve([&] { server.listen_after_bind(); });
  // The main thread sleeps here until a signal arrives; stop then makes listen_after_bind return,
  // which lets the join finish before the objects the handlers refer to are destroyed.
  int sig = 0;
  sigwait(&sigs, &sig);
  server.stop();
  serve.join();
  return 0;
}
