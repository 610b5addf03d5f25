#pragma once

// A database server that another local user runs: a forked child that takes on another uid,
// listens on a loopback address and speaks just enough of the MySQL or PostgreSQL handshake to
// ask for the password in clear (mysql_clear_password, AuthenticationCleartextPassword). It
// reports every byte its clients send, so a test sees whether a password arrived.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stelvarin::testing {

class FakeLoginServer {
 public:
  enum class Protocol { kMySQL, kPostgreSQL };

  // Listens on ip:port (0 picks a free port) as uid and gid. Null, with the reason in *why,
  // when that cannot be had: taking on another uid needs root, and the address may be missing.
  static std::unique_ptr<FakeLoginServer> Start(Protocol protocol, const std::string& ip, int port,
                                                uid_t uid, gid_t gid, std::string* why);
  ~FakeLoginServer();
  FakeLoginServer(const FakeLoginServer&) = delete;
  FakeLoginServer& operator=(const FakeLoginServer&) = delete;

  int port() const { return port_; }
  // How many clients connected, and every byte they sent.
  int connections() const;
  std::string received() const;
  // What each client sent, in the order they connected.
  std::vector<std::string> receivedBy() const;

 private:
  FakeLoginServer() = default;
  void readReports();

  pid_t pid_ = -1;
  int reports_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

}  // namespace stelvarin::testing
