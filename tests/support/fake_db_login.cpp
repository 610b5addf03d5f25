/*
 * Plays the server side of a MySQL or PostgreSQL login up to its refusal and records what clients
 * send, in a forked child that runs under another uid. Start prepares the answers, forks, and
 * waits for the child's first record on a pipe before it hands out the object. The child then
 * serves one client at a time and writes connections and received bytes to that pipe. A thread in
 * the parent sorts them into one string per client under mu_, which the accessors read. revealed()
 * also needs the RSA key and the scramble that Start kept.
 */
#include "tests/support/fake_db_login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace stelvarin::testing {

namespace {

// Records of the child to the parent: 'R' and the port once it listens, 'E' and a text when it
// cannot, 'C' for a client that connected, 'D', a 4-byte length and the bytes a client sent.
void report(int out, char type, const void* data, uint32_t len) {
  // The length goes in the machine's own byte order, since both ends of the pipe are the same
  // program. Head and body are separate writes, which cannot be mixed up with other records
  // because the child is the only writer.
  char head[5] = {type};
  std::memcpy(head + 1, &len, 4);
  (void)!::write(out, head, 5);
  if (len > 0) (void)!::write(out, data, len);
}

// Call it right after the failed system call, while errno still holds the reason. It leaves with
// _exit so that the forked copy does not run the parent's exit handlers.
[[noreturn]] void refuse(int out, const char* what) {
  char text[256];
  std::snprintf(text, sizeof text, "%s: %s", what, std::strerror(errno));
  report(out, 'E', text, static_cast<uint32_t>(std::strlen(text)));
  ::_exit(1);
}

// Loops because write may take only part of the bytes. An error ends it without a report.
void send(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A MySQL packet: 3-byte length, sequence number, payload.
std::string mysqlPacket(uint8_t seq, const std::string& payload) {
  std::string p(4, '\0');
  // The length is little-endian and leaves out the 4 header bytes: a payload of 300 bytes gives 2c
  // 01 00. Three bytes hold less than 16 MiB.
  p[0] = static_cast<char>(payload.size() & 0xff);
  p[1] = static_cast<char>((payload.size() >> 8) & 0xff);
  p[2] = static_cast<char>((payload.size() >> 16) & 0xff);
  p[3] = static_cast<char>(seq);
  return p + payload;
}

// Must equal the two scramble parts in the greeting put together (8 + 12 = 20 letters), because
// revealed() undoes the client's XOR with it.
constexpr const char* kScramble = "abcdefghijklmnopqrst";

// The server's greeting (protocol 10) naming plugin as its method, with no TLS.
std::string mysqlGreeting(const std::string& plugin) {
  std::string g;
  g += '\x0a';
  g += std::string("5.5.5-10.11.6-MariaDB") + '\0';
  g += std::string("\x07\x00\x00\x00", 4);  // connection id
  g += "abcdefgh";                          // scramble, part 1
  g += '\0';
  // LONG_PASSWORD, FOUND_ROWS, LONG_FLAG, CONNECT_WITH_DB, PROTOCOL_41, TRANSACTIONS,
  // SECURE_CONNECTION; then MULTI_RESULTS, PLUGIN_AUTH, PLUGIN_AUTH_LENENC_CLIENT_DATA.
  g += std::string("\x0f\xa2", 2);
  g += '\x21';                      // utf8
  g += std::string("\x02\x00", 2);  // autocommit
  g += std::string("\x2a\x00", 2);  // the upper capability bits
  // The 20 letters and the zero byte that ends part 2.
  g += '\x15';                      // 21 bytes of scramble
  g += std::string(10, '\0');
  g += std::string("ijklmnopqrst") + '\0';  // scramble, part 2
  g += plugin + '\0';
  return mysqlPacket(0, g);
}

// An error packet: ff, then the error code in little-endian order (15 04 is 0x0415, 1045), then
// '#' and the SQL state 28000. The explicit length 3 keeps the literal to just those bytes.
std::string mysqlDenied(uint8_t seq) {
  return mysqlPacket(seq, std::string("\xff\x15\x04", 3) + "#28000Access denied");
}

// An RSA key pair for caching_sha2_password: the PEM of the public half and of the private one.
bool rsaKey(std::string* public_pem, std::string* private_pem) {
  // 2048 bits make each encrypted block 256 bytes long, the size by which revealed() picks out
  // candidate packets.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return false;
  auto pem = [&](bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (priv) {
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(bio, key);
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer leads into the BIO's own memory, so the bytes are copied before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  *public_pem = pem(false);
  *private_pem = pem(true);
  EVP_PKEY_free(key);
  return true;
}

// PostgreSQL sends its integers in network byte order, unlike the little-endian lengths of MySQL.
std::string be32(uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<const char*>(&v), 4);
}

// Reads what one client sends, answering each message with the next of answers (the last one is
// followed by closing), until it closes or falls silent for 5 s. Everything read goes to out.
// MySQL messages are packets; PostgreSQL's start-up message has no type byte, the rest have.
void serve(int fd, int out, FakeLoginServer::Protocol protocol, const std::string* answers,
           size_t count) {
  char buf[16384];
  // Bytes at the start of buf that do not yet make a whole message. One read may bring part of a
  // message or several at once.
  size_t have = 0;
  size_t answered = 0;
  bool startup_done = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n <= 0) return;
    // Reported before any parsing, so that bytes of an incomplete or oversized message are
    // recorded too.
    report(out, 'D', buf + have, static_cast<uint32_t>(n));
    have += static_cast<size_t>(n);
    // Answer every whole message.
    for (;;) {
      size_t len = 0;
      if (protocol == FakeLoginServer::Protocol::kMySQL) {
        if (have < 4) break;
        len = 4 + (static_cast<uint8_t>(buf[0]) | static_cast<uint8_t>(buf[1]) << 8 |
                   static_cast<uint8_t>(buf[2]) << 16);
      } else if (!startup_done) {
        if (have < 4) break;
        uint32_t v;
        std::memcpy(&v, buf, 4);
        // The start-up length counts itself and everything after it, so it is the whole message.
        len = ntohl(v);
      } else {
        if (have < 5) break;
        uint32_t v;
        std::memcpy(&v, buf + 1, 4);
        // Here the length counts itself but not the type byte: a message with length 12 takes 13
        // bytes.
        len = 1 + ntohl(v);
      }
      // A longer message could never be completed in buf. Past this check, waiting for more bytes
      // means have < len <= sizeof buf, so the next read has room.
      if (len > sizeof buf) return;
      if (have < len) break;
      if (protocol == FakeLoginServer::Protocol::kPostgreSQL && !startup_done) {
        uint32_t code;
        std::memcpy(&code, buf + 4, 4);
        // An SSL or GSS encryption request is declined; the start-up message follows.
        if (len == 8 && (ntohl(code) == 80877103 || ntohl(code) == 80877104)) {
          // The refusal uses up none of the answers, and startup_done stays false, so the client's
          // next message is again read as one without a type byte.
          send(fd, "N");
          std::memmove(buf, buf + len, have - len);
          have -= len;
          continue;
        }
        startup_done = true;
      }
      std::memmove(buf, buf + len, have - len);
      have -= len;
      if (answered == count) return;
      send(fd, answers[answered++]);
      // The caller closes the connection on return, so nothing a client sends after the last
      // answer is read.
      if (answered == count) return;
    }
  }
}

}  // namespace

std::unique_ptr<FakeLoginServer> FakeLoginServer::Start(Scenario scenario, const std::string& ip,
                                                        int port, uid_t uid, gid_t gid,
                                                        std::string* why) {
  if (::geteuid() != 0) {
    *why = "the fake server must run as another uid, and setresuid needs root";
    return nullptr;
  }
  // Everything the child sends is made before the fork: the child only makes system calls.
  std::string answers[3];
  // Sequence numbers run on through the exchange: greeting 0, client 1, first answer 2, client 3,
  // second answer 4. The numbers below therefore go 2, 4, 6 and must follow the order of the
  // answers.
  size_t count = 0;
  std::string greeting;
  std::string private_pem;
  Protocol protocol = Protocol::kMySQL;
  const std::string pg_denied = [] {
    const std::string fields = std::string("SFATAL") + '\0' + "C28P01" + '\0' +
                               "Mpassword authentication failed" + '\0' + '\0';
    // The length covers itself and the fields but not the 'E': 4 + 47 = 51. The second zero byte
    // after the message text ends the list of fields.
    return "E" + be32(static_cast<uint32_t>(4 + fields.size())) + fields;
  }();
  // To the handshake response, then to what follows it.
  switch (scenario) {
    case Scenario::kMySQLClearText:
      greeting = mysqlGreeting("mysql_clear_password");
      // fe asks the client to switch to the plugin named after it.
      answers[count++] = mysqlPacket(2, std::string("\xfe") + "mysql_clear_password" + '\0');
      answers[count++] = mysqlDenied(4);
      break;
    case Scenario::kMySQLDialog:
      greeting = mysqlGreeting("mysql_native_password");
      // The last question (|1), asking for a password (4).
      answers[count++] = mysqlPacket(2, std::string("\xfe") + "dialog" + '\0' + "\x05Password: ");
      answers[count++] = mysqlDenied(4);
      break;
    case Scenario::kMySQLCachingSha2: {
      greeting = mysqlGreeting("caching_sha2_password");
      std::string public_pem;
      if (!rsaKey(&public_pem, &private_pem)) {
        *why = "cannot make an RSA key";
        return nullptr;
      }
      // "Perform full authentication"; then the key a client asks for; then denied.
      answers[count++] = mysqlPacket(2, "\x01\x04");
      answers[count++] = mysqlPacket(4, "\x01" + public_pem);
      answers[count++] = mysqlDenied(6);
      break;
    }
    case Scenario::kMySQLNative:
      greeting = mysqlGreeting("mysql_native_password");
      answers[count++] = mysqlDenied(2);
      break;
    case Scenario::kMySQLEd25519:
      greeting = mysqlGreeting("mysql_native_password");
      // The switch request carries a challenge of its own, 32 bytes long, instead of the
      // greeting's 20.
      answers[count++] = mysqlPacket(
          2, std::string("\xfe") + "client_ed25519" + '\0' + "0123456789abcdef0123456789abcdef");
      answers[count++] = mysqlDenied(4);
      break;
    case Scenario::kPgClearText:
      protocol = Protocol::kPostgreSQL;
      // Authentication request 3 asks for the password in clear text. Length 8 is the length field
      // plus the code.
      answers[count++] = "R" + be32(8) + be32(3);
      answers[count++] = pg_denied;
      break;
    case Scenario::kPgSCRAM: {
      protocol = Protocol::kPostgreSQL;
      // A list of names, each ended by a zero byte, with an empty name to close it: 13 + 1 + 1 =
      // 15 bytes, so the message length is 23.
      const std::string mechanisms = std::string("SCRAM-SHA-256") + '\0' + '\0';
      answers[count++] =
          "R" + be32(static_cast<uint32_t>(8 + mechanisms.size())) + be32(10) + mechanisms;
      answers[count++] = pg_denied;
      break;
    }
  }
  sockaddr_storage sa{};
  socklen_t sa_len = 0;
  // The form of ip picks the family: a leading '/' means a Unix socket path, for which port is
  // ignored, a ':' means IPv6, and the rest is taken as IPv4.
  if (!ip.empty() && ip.front() == '/') {
    auto* un = reinterpret_cast<sockaddr_un*>(&sa);
    un->sun_family = AF_UNIX;
    // Refuses a path that would leave no room for the closing zero byte, which comes from sa being
    // zeroed.
    if (ip.size() >= sizeof un->sun_path) {
      *why = "socket path too long: " + ip;
      return nullptr;
    }
    std::memcpy(un->sun_path, ip.c_str(), ip.size());
    sa_len = sizeof *un;
  } else if (ip.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&sa);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) {
      *why = "not an address: " + ip;
      return nullptr;
    }
    sa_len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) {
      *why = "not an address: " + ip;
      return nullptr;
    }
    sa_len = sizeof *a4;
  }

  int fds[2];
  // Close-on-exec keeps the write end out of programs this process starts; a copy held there would
  // keep the reader from seeing the end of the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  // The child never returns into the caller's code: each way out of this block is an _exit.
  if (pid == 0) {
    const int out = fds[1];
    ::close(fds[0]);
    // The socket is made once the uid is another's, so that the table shows it as theirs.
    if (::setgroups(0, nullptr) != 0) refuse(out, "setgroups");
    // The groups have to change before the uid, because after setresuid the process no longer has
    // the right to change them. Setting the real, effective and saved ids together leaves no way
    // back to root.
    if (::setresgid(gid, gid, gid) != 0) refuse(out, "setresgid");
    if (::setresuid(uid, uid, uid) != 0) refuse(out, "setresuid");
    int ls = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) refuse(out, "socket");
    int one = 1;
    // As a server would: the port may still hold connections of one that just stopped.
    if (sa.ss_family != AF_UNIX) ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps a socket on "::" from taking the same port for IPv4 as well.
    if (sa.ss_family == AF_INET6) ::setsockopt(ls, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // For a Unix socket this creates the file under the new uid, which therefore needs write
    // access to the directory.
    if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0) refuse(out, "bind");
    // Connecting needs write permission on the socket file, and the umask may have removed it for
    // other users.
    if (sa.ss_family == AF_UNIX) {
      ::chmod(reinterpret_cast<sockaddr_un*>(&sa)->sun_path, 0777);
    }
    // Comes before the 'R' record, so a client can connect as soon as Start returns.
    if (::listen(ls, 8) != 0) refuse(out, "listen");
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&bound), &bound_len);
    // Read back from the socket because port 0 lets the kernel choose. It stays 0 for a Unix
    // socket.
    uint16_t bound_port = 0;
    if (sa.ss_family == AF_INET6) {
      bound_port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    } else if (sa.ss_family == AF_INET) {
      bound_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    report(out, 'R', &bound_port, sizeof bound_port);
    for (;;) {
      int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        ::_exit(0);
      }
      // Must precede the client's 'D' records: readReports opens a new entry on 'C' and appends
      // data to the latest entry.
      report(out, 'C', nullptr, 0);
      // A MySQL server speaks first; a PostgreSQL server waits for the client's start-up message.
      if (protocol == Protocol::kMySQL) send(c, greeting);
      serve(c, out, protocol, answers, count);
      ::close(c);
    }
  }
  ::close(fds[1]);
  // Owns the child and the pipe from here on, so that a failed start below kills and reaps the
  // child and closes the pipe through the destructor.
  std::unique_ptr<FakeLoginServer> server(new FakeLoginServer);
  server->pid_ = pid;
  server->reports_ = fds[0];
  // The first record says whether it listens.
  char head[5];
  size_t got = 0;
  // Reads exactly one record, never beyond it, so that the reader thread later begins at the head
  // of the next.
  while (got < sizeof head) {
    ssize_t n = ::read(fds[0], head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  uint32_t len = 0;
  if (got == sizeof head) std::memcpy(&len, head + 1, 4);
  std::string body(std::min<uint32_t>(len, 4096), '\0');
  got = 0;
  while (got < body.size()) {
    ssize_t n = ::read(fds[0], body.data() + got, body.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (head[0] != 'R' || body.size() != sizeof(uint16_t)) {
    *why = head[0] == 'E' ? body : "the fake server did not start";
    return nullptr;
  }
  uint16_t bound_port;
  std::memcpy(&bound_port, body.data(), sizeof bound_port);
  server->port_ = bound_port;
  // Empty except for caching_sha2_password. This and the scramble are set before the thread starts
  // and are not changed afterwards.
  server->privateKeyPem_ = std::move(private_pem);
  server->scramble_ = kScramble;
  // The plain pointer stays good when the caller moves the unique_ptr, since the object itself
  // does not move, and the destructor joins the thread.
  server->reader_ = std::thread([s = server.get()] { s->readReports(); });
  return server;
}

// Runs on the reader thread until the pipe ends. Reads need not match records, so bytes collect in
// pending until one is whole: a 'D' with 10 bytes of data needs 15, and with 12 at hand the loop
// waits for more.
void FakeLoginServer::readReports() {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(reports_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    while (pending.size() >= 5) {
      uint32_t len;
      std::memcpy(&len, pending.data() + 1, 4);
      if (pending.size() < 5 + len) break;
      std::lock_guard lock(mu_);
      if (pending[0] == 'C') received_.emplace_back();
      if (pending[0] == 'D' && !received_.empty()) received_.back().append(pending, 5, len);
      pending.erase(0, 5 + len);
    }
  }
}

FakeLoginServer::~FakeLoginServer() {
  // The order matters: the child's death closes the last write end, the reader thread then drains
  // the pipe and returns, and only after the join is the read end closed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (reports_ >= 0) ::close(reports_);
}

// Counts clients that sent nothing as well. Records arrive through the reader thread, so the
// number can lag briefly behind what a client has already done.
int FakeLoginServer::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(received_.size());
}

std::string FakeLoginServer::received() const {
  std::lock_guard lock(mu_);
  std::string all;
  for (const auto& r : received_) all += r;
  return all;
}

std::vector<std::string> FakeLoginServer::receivedBy() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string FakeLoginServer::revealed() const {
  // received() and receivedBy() each take the lock themselves, so it is not held here, and bytes
  // that arrive between the two calls show up only in the second.
  std::string all = received();
  if (privateKeyPem_.empty()) return all;
  BIO* bio = BIO_new_mem_buf(privateKeyPem_.data(), static_cast<int>(privateKeyPem_.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return all;
  // Every packet of a key's size may be a password encrypted to the key, mixed with the
  // scramble.
  std::string out = all;
  for (const auto& client : receivedBy()) {
    size_t at = 0;
    while (at + 4 <= client.size()) {
      const size_t len = static_cast<uint8_t>(client[at]) |
                         static_cast<uint8_t>(client[at + 1]) << 8 |
                         static_cast<uint8_t>(client[at + 2]) << 16;
      // A packet cut off at the end of the recording is left out.
      if (at + 4 + len > client.size()) break;
      if (len == static_cast<size_t>(EVP_PKEY_get_size(key))) {
        // Each padding gets a fresh context. The first one that decrypts ends the loop, so a block
        // adds at most one plaintext.
        for (int padding : {RSA_PKCS1_OAEP_PADDING, RSA_PKCS1_PADDING}) {
          EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
          unsigned char plain[512];
          size_t plain_len = sizeof plain;
          const bool ok =
              ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
              EVP_PKEY_decrypt(ctx, plain, &plain_len,
                               reinterpret_cast<const unsigned char*>(client.data()) + at + 4,
                               len) == 1;
          EVP_PKEY_CTX_free(ctx);
          if (!ok) continue;
          for (size_t i = 0; i < plain_len; ++i) {
            // XOR with the same byte restores the original: 'p' (70) mixed with 'a' (61) travels
            // as 11, and 11 ^ 61 is 70 again. The scramble repeats after 20 bytes, so byte 20 uses
            // 'a' once more.
            out +=
                static_cast<char>(plain[i] ^ static_cast<uint8_t>(scramble_[i % scramble_.size()]));
          }
          break;
        }
      }
      at += 4 + len;
    }
  }
  EVP_PKEY_free(key);
  return out;
}

}  // namespace stelvarin::testing
