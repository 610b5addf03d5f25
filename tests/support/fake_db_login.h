#pragma once

// A database server that another local user runs: a forked child that takes on another uid,
// listens on a loopback address (or a Unix socket) and speaks just enough of the MySQL or
// PostgreSQL handshake to ask for the password by one method (Scenario). It reports every byte
// its clients send, so a test sees whether a password arrived; a password encrypted to the key
// it hands out (caching_sha2_password) is decrypted for the test (revealed).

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
  // How the server asks for the password.
  enum class Scenario {
    kMySQLClearText,    // switches to mysql_clear_password
    kMySQLDialog,       // switches to dialog with a password question
    kMySQLCachingSha2,  // caching_sha2_password, "perform full authentication", then its key
    kMySQLNative,       // mysql_native_password's challenge
    kMySQLEd25519,      // switches to client_ed25519
    kPgClearText,       // AuthenticationCleartextPassword
    kPgSCRAM,           // AuthenticationSASL with SCRAM-SHA-256
  };

  // Listens on ip:port (0 picks a free port), or on the Unix socket at ip when it starts with
  // "/", as uid and gid. Null, with the reason in *why, when that cannot be had: taking on
  // another uid needs root, and the address may be missing.
  static std::unique_ptr<FakeLoginServer> Start(Scenario scenario, const std::string& ip, int port,
                                                uid_t uid, gid_t gid, std::string* why);
  // kMySQLClearText or kPgClearText.
  static std::unique_ptr<FakeLoginServer> Start(Protocol protocol, const std::string& ip, int port,
                                                uid_t uid, gid_t gid, std::string* why) {
    return Start(protocol == Protocol::kMySQL ? Scenario::kMySQLClearText : Scenario::kPgClearText,
                 ip, port, uid, gid, why);
  }
  ~FakeLoginServer();
  FakeLoginServer(const FakeLoginServer&) = delete;
  FakeLoginServer& operator=(const FakeLoginServer&) = delete;

  int port() const { return port_; }
  // How many clients connected, and every byte they sent.
  int connections() const;
  std::string received() const;
  // What each client sent, in the order they connected.
  std::vector<std::string> receivedBy() const;
  // received(), and after it every password that a client sent encrypted to this server's key.
  std::string revealed() const;

 private:
  FakeLoginServer() = default;
  void readReports();

  pid_t pid_ = -1;
  int reports_ = -1;
  int port_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  // The key a caching_sha2_password client may ask for (PEM of its private half), and the
  // greeting's scramble that the client mixes into the password before it encrypts it.
  std::string privateKeyPem_;
  std::string scramble_;
};

}  // namespace stelvarin::testing
