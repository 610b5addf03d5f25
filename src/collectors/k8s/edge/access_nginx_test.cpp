// Real access-log lines: nginx writes them in the ingress controller's default format and in a
// JSON format, for a table of raw requests, and every line is parsed as the log followers see it
// (behind a kubelet time stamp). The committed sample in tests/fixtures/edge/ is checked the
// same way, so the parser is held to real lines also where nginx is missing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "collectors/k8s/edge/access_log.h"
#include "collectors/k8s/edge/classify.h"
#include "collectors/k8s/edge/edge.h"
#include "collectors/k8s/edge/logs.h"
#include "http/byte_source.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKubelet = "2026-10-23T06:00:00.123456789Z ";

const char* const kConf = R"(pid @DIR@/nginx.pid;
error_log @DIR@/error.log;
events { worker_connections 64; }
http {
  client_body_temp_path @DIR@/tmp/body;
  proxy_temp_path @DIR@/tmp/proxy;
  fastcgi_temp_path @DIR@/tmp/fastcgi;
  uwsgi_temp_path @DIR@/tmp/uwsgi;
  scgi_temp_path @DIR@/tmp/scgi;
  default_type text/plain;
  large_client_header_buffers 4 32k;
  log_format upstreaminfo '$remote_addr - $remote_user [$time_local] "$request" '
      '$status $body_bytes_sent "$http_referer" "$http_user_agent" '
      '$request_length $request_time [$proxy_upstream_name] [$proxy_alternative_upstream_name] '
      '$upstream_addr $upstream_response_length $upstream_response_time $upstream_status $request_id';
  log_format edgejson escape=json '{"time":"$time_iso8601","ip":"$remote_addr",'
      '"method":"$request_method","host":"$host","path":"$request_uri",'
      '"protocol":"$server_protocol","status":"$status","bytes":"$body_bytes_sent",'
      '"user_agent":"$http_user_agent","content_type":"$content_type",'
      '"response_type":"$sent_http_content_type","next_action":"$http_next_action",'
      '"rsc":"$http_rsc","namespace":"$namespace","ingress":"$ingress_name",'
      '"upstream":"$proxy_upstream_name","request_id":"$request_id"}';
  server {
    listen 127.0.0.1:@PORT@;
    @LISTEN6@
    set $proxy_upstream_name "default-web-80";
    set $proxy_alternative_upstream_name "";
    set $namespace "default";
    set $ingress_name "web";
    access_log @DIR@/access.log upstreaminfo;
    access_log @DIR@/access.json edgejson;
    location / { return 200 "ok\n"; }
    location /graphql { return 404; }
  }
}
)";

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A request sent from a chosen loopback address.
struct rawRequest {
  std::string name;
  bool ipv6;
  std::string source;  // the client address to bind
  std::string bytes;   // the whole request
  // What the parsed record must hold.
  std::string method, path, user_agent_default, user_agent_json;
  int status;
  std::string path_json = "";  // when it differs from path
  std::string host_json = "shop.example.com";
  std::string user_logged = "-";  // the remote user as the default line holds it
  // Lines past the parser's length bound, read in their head: in the default format, in the
  // JSON format. A head cut in the path has it cut (and no answer); one cut later has no user
  // agent and, in the default format, no upstream and request id.
  bool long_default = false, long_json = false;
  bool path_cut = false;
  std::string protocol = "HTTP/1.1";
};

std::vector<rawRequest> requests() {
  const std::string long_path = "/" + std::string(4000, 'p');
  const std::string huge_path = "/" + std::string(20000, 'p');
  auto req = [](const std::string& line, const std::string& headers) {
    return line + "\r\nHost: shop.example.com\r\n" + headers + "Connection: close\r\n\r\n";
  };
  // Basic credentials, base64 of "user:pw" for the users "x y", "a[b] \"c\"", "\tz", "-" and " ".
  auto basic = [](const std::string& credentials) {
    return "Authorization: Basic " + credentials + "\r\n";
  };
  return {
      {"plain", false, "127.0.0.1", req("GET /plain?x=1 HTTP/1.1", "User-Agent: Mozilla/5.0\r\n"),
       "GET", "/plain", "Mozilla/5.0", "Mozilla/5.0", 200},
      {"quotes and backslashes", false, "127.0.0.7",
       req("GET /q\"uote\\back HTTP/1.1", "User-Agent: a \"quoted\" \\ back\\slash\r\n"), "GET",
       "/q\\x22uote\\x5Cback", "a \\x22quoted\\x22 \\x5C back\\x5Cslash",
       "a \"quoted\" \\ back\\slash", 200, "/q\"uote\\back"},
      {"high bytes", false, "127.0.0.8",
       req("GET /caf\xC3\xA9/\xFF HTTP/1.1", "User-Agent: b\xE9t\xC3\xA9\r\n"), "GET",
       "/caf\\xC3\\xA9/\\xFF", "b\\xE9t\\xC3\\xA9", "b\xEF\xBF\xBDt\xC3\xA9", 200,
       "/caf\xC3\xA9/\xEF\xBF\xBD"},
      {"empty user agent", false, "127.0.0.1", req("GET /empty HTTP/1.1", "User-Agent:\r\n"), "GET",
       "/empty", "", "", 200},
      {"no user agent", false, "127.0.0.1", req("GET /none HTTP/1.1", ""), "GET", "/none", "-", "",
       200},
      {"long path", false, "127.0.0.1", req("GET " + long_path + " HTTP/1.1", ""), "GET", long_path,
       "-", "", 200},
      {"server action post", false, "127.0.0.9",
       req("POST /graphql HTTP/1.1",
           "User-Agent: GPTBot/1.1\r\nNext-Action: 7f3a\r\nContent-Type: text/x-component\r\n"
           "Content-Length: 0\r\n"),
       "POST", "/graphql", "GPTBot/1.1", "GPTBot/1.1", 404},
      {"ipv6 client", true, "::1", req("GET /six HTTP/1.1", "User-Agent: curl/8.0\r\n"), "GET",
       "/six", "curl/8.0", "curl/8.0", 200},
      // A target in absolute form: the default line holds it whole, the JSON line's path is
      // nginx's own path of it, and its host is the authority of the target, not the header's.
      {"absolute-form target", false, "127.0.0.1", req("GET http://evil.example/abs HTTP/1.1", ""),
       "GET", "/abs", "-", "", 200, "", "evil.example"},
      // nginx logs the user of any Basic credentials, asked for or not, with the double quote,
      // the backslash and control bytes escaped but blanks and brackets as they came.
      {"user x y", false, "127.0.0.1", req("GET /.env HTTP/1.1", basic("eCB5OnB3")), "GET", "/.env",
       "-", "", 200, "", "shop.example.com", "x y"},
      {"user a[b] \"c\"", false, "127.0.0.1", req("GET /.env HTTP/1.1", basic("YVtiXSAiYyI6cHc=")),
       "GET", "/.env", "-", "", 200, "", "shop.example.com", "a[b] \\x22c\\x22"},
      {"user tab z", false, "127.0.0.1", req("GET /.env HTTP/1.1", basic("CXo6cHc=")), "GET",
       "/.env", "-", "", 200, "", "shop.example.com", "\\x09z"},
      {"user -", false, "127.0.0.1", req("GET /.env HTTP/1.1", basic("LTpwdw==")), "GET", "/.env",
       "-", "", 200, "", "shop.example.com", "-"},
      {"user of one blank", false, "127.0.0.1", req("GET /.env HTTP/1.1", basic("IDpwdw==")), "GET",
       "/.env", "-", "", 200, "", "shop.example.com", " "},
      // One long header makes a line longer than the parser reads whole: nginx writes each byte
      // of 0x80 and above as \xHH in the default format, and each control byte as \u00XX in the
      // JSON format. The head still holds the client, the request and the answer.
      {"long user agent of high bytes", false, "127.0.0.1",
       req("GET /hidden HTTP/1.1", "User-Agent: " + std::string(20000, '\xE9') + "\r\n"), "GET",
       "/hidden", "", "", 200, "", "shop.example.com", "-", true, true},
      {"long user agent of control bytes", false, "127.0.0.1",
       req("GET /hidden HTTP/1.1", "User-Agent: " + std::string(20000, '\x01') + "\r\n"), "GET",
       "/hidden", "", "", 200, "", "shop.example.com", "-", true, true},
      {"long path", false, "127.0.0.1", req("GET " + huge_path + " HTTP/1.1", ""), "GET", huge_path,
       "", "", 200, "", "shop.example.com", "-", true, true, true},
      // A request line of two parts: HTTP/0.9, which names no protocol and sends no headers.
      {"http/0.9", false, "127.0.0.1", "GET /ok\r\n", "GET", "/ok", "-", "", 200, "", "", "-",
       false, false, false, ""},
  };
}

bool sendRequest(const rawRequest& r, int port, std::string* error) {
  int fam = r.ipv6 ? AF_INET6 : AF_INET;
  int fd = socket(fam, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "socket failed";
    return false;
  }
  sockaddr_storage src{}, dst{};
  socklen_t len;
  if (r.ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&src);
    s6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, r.source.c_str(), &s6->sin6_addr);
    auto* d6 = reinterpret_cast<sockaddr_in6*>(&dst);
    d6->sin6_family = AF_INET6;
    d6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, "::1", &d6->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&src);
    s4->sin_family = AF_INET;
    inet_pton(AF_INET, r.source.c_str(), &s4->sin_addr);
    auto* d4 = reinterpret_cast<sockaddr_in*>(&dst);
    d4->sin_family = AF_INET;
    d4->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &d4->sin_addr);
    len = sizeof(sockaddr_in);
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&src), len) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&dst), len) == 0 &&
            send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(r.bytes.size());
  if (ok) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
  } else {
    *error = "could not send " + r.name;
  }
  close(fd);
  return ok;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool haveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// nginx on PATH, or where Debian puts it (/usr/sbin is not on every PATH).
std::string findNginx() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const std::string& d : base::Split(path + ":/usr/sbin", ":")) {
    if (d.empty()) continue;
    std::string p = d + "/nginx";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The path of a record from a line cut in its path: a beginning of the whole path and the mark.
void checkPath(const accessRecord& rec, const std::string& whole, bool cut) {
  if (!cut) {
    EXPECT_EQ(rec.Path, whole);
    return;
  }
  ASSERT_TRUE(rec.Path.ends_with(kCutMark)) << rec.Path.substr(0, 100);
  const std::string head = rec.Path.substr(0, rec.Path.size() - kCutMark.size());
  EXPECT_GT(head.size(), 1000u);
  EXPECT_TRUE(whole.starts_with(head));
}

void checkDefault(const std::string& line, const rawRequest& r) {
  SCOPED_TRACE(r.name + ": " + base::Quote(line.substr(0, 300)));
  EXPECT_TRUE(line.starts_with(r.source + " - " + r.user_logged + " [")) << "logged user";
  EXPECT_EQ(line.size() > kMaxAccessLineBytes, r.long_default) << line.size();
  accessRecord rec;
  ASSERT_TRUE(ParseAccessLine(kKubelet + line, rec));
  EXPECT_EQ(rec.Client, r.source);
  EXPECT_EQ(rec.Method, r.method);
  checkPath(rec, r.path, r.path_cut);
  EXPECT_EQ(rec.Status, r.path_cut ? 0 : r.status);
  EXPECT_EQ(rec.UserAgent, r.user_agent_default);
  EXPECT_EQ(rec.Truncated, r.long_default);
  if (!r.long_default) {
    EXPECT_EQ(rec.Upstream, "default-web-80");
    EXPECT_EQ(rec.RequestID.size(), 32u);
  }
  EXPECT_EQ(rec.Protocol, r.path_cut ? "" : r.protocol);
  EXPECT_FALSE(rec.Full);
  EXPECT_FALSE(IsControllerMessage(kKubelet + line));
}

void checkJSON(const std::string& line, const rawRequest& r) {
  SCOPED_TRACE(r.name + ": " + base::Quote(line.substr(0, 300)));
  EXPECT_EQ(line.size() > kMaxAccessLineBytes, r.long_json) << line.size();
  accessRecord rec;
  ASSERT_TRUE(ParseAccessLine(kKubelet + line, rec));
  EXPECT_EQ(rec.Client, r.source);
  EXPECT_EQ(rec.Method, r.method);
  EXPECT_EQ(rec.Status, r.path_cut ? 0 : r.status);
  EXPECT_EQ(rec.UserAgent, r.user_agent_json);
  EXPECT_EQ(rec.Host, r.host_json);
  EXPECT_EQ(rec.Truncated, r.long_json);
  checkPath(rec, r.path_json.empty() ? r.path : r.path_json, r.path_cut);
  if (r.long_json) return;
  EXPECT_EQ(rec.Namespace, "default");
  EXPECT_EQ(rec.Ingress, "web");
  EXPECT_EQ(rec.Upstream, "default-web-80");
  EXPECT_TRUE(rec.Full);
  if (r.name == "server action post") {
    EXPECT_EQ(rec.NextAction, "7f3a");
    EXPECT_EQ(Classify(rec, {"shop.example.com"}, false).Names(),
              (std::vector<std::string_view>{"server_action", "graphql_probe", "crawler_claim"}));
  }
}

// Every line counts against its client, the long ones and the HTTP/0.9 one among them: the
// lines, each behind a kubelet time stamp and with a public client address in place of the
// loopback one, go through a log follower into an edge tracker, and each client's requests in
// its probe event are the lines that name it. Each client also asks once for /.env, so that it is
// flagged and reported.
void checkCounts(const std::vector<std::string>& def, const std::vector<std::string>& json,
                 const std::vector<rawRequest>& sent) {
  std::map<std::string, int64_t> want;
  std::string stream;
  int64_t lines = 0, long_lines = 0;
  // The added requests for /.env come a second later: the same line with the same client and
  // time stamp would be the line sent again.
  std::string stamp = kKubelet;
  auto add = [&](const std::string& line, const std::string& client) {
    stream += stamp + line + "\n";
    ++want[client];
    ++lines;
    if (line.size() + std::string_view(kKubelet).size() > kMaxAccessLineBytes) ++long_lines;
  };
  std::string probe_line;
  for (size_t i = 0; i < sent.size(); ++i) {
    // The default and the JSON line of one request share its request id: they get clients of
    // their own, or the second would be dropped as the first sent again.
    const std::string d = "198.51.100." + std::to_string(1 + i % 4);
    const std::string j = "203.0.113." + std::to_string(1 + i % 4);
    ASSERT_TRUE(def[i].starts_with(sent[i].source + " "));
    add(d + def[i].substr(sent[i].source.size()), d);
    const std::string ip = "\"ip\":\"" + sent[i].source + "\"";
    const size_t at = json[i].find(ip);
    ASSERT_NE(at, std::string::npos);
    add(json[i].substr(0, at) + "\"ip\":\"" + j + "\"" + json[i].substr(at + ip.size()), j);
    if (sent[i].path == "/.env" && probe_line.empty()) {
      probe_line = def[i].substr(sent[i].source.size());
    }
  }
  ASSERT_FALSE(probe_line.empty());
  stamp = "2026-10-23T06:00:01.123456789Z ";
  const std::map<std::string, int64_t> clients = want;
  for (const auto& entry : clients) add(entry.first + probe_line, entry.first);

  auto tracker = std::make_shared<edgeTracker>();
  auto logs = logFollowers::newLogFollowers(
      nullptr, "ingress-nginx", tracker,
      [] { return std::make_shared<const std::vector<std::string>>(); }, log::Logger::Discard());
  follower f;
  http::memorySource src(stream);
  logs->read(f, src);
  auto window = tracker->Flush(base::Now());
  EXPECT_EQ(window.stats.lines, lines);
  EXPECT_EQ(window.stats.unparsed, 0);
  EXPECT_EQ(window.stats.truncated, long_lines);
  EXPECT_GT(long_lines, 0);
  std::map<std::string, int64_t> got;
  for (const auto& e : window.probes) {
    got[e.Labels.at("source_ip")] = std::stoll(e.Labels.at("requests"));
  }
  EXPECT_EQ(got, want);
}

TEST(NginxAccessLog, RealLinesParse) {
  std::string nginx = findNginx();
  if (nginx.empty())
    GTEST_SKIP() << "nginx is not installed (scripts/install-deps adds nginx-light)";
  testing::TempDir dir;
  for (const char* sub : {"tmp", "tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"}) {
    std::string p = dir.Path(sub);
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
  }
  bool v6 = haveIPv6Loopback();
  int port = freePort();
  ASSERT_GT(port, 0);
  std::string conf = replaceAll(kConf, "@DIR@", dir.path());
  conf = replaceAll(conf, "@PORT@", std::to_string(port));
  conf = replaceAll(conf, "@LISTEN6@", v6 ? "listen [::1]:" + std::to_string(port) + ";" : "");
  dir.WriteFile("nginx.conf", conf);
  testing::ChildProcess proc({nginx, "-p", dir.path(), "-e", dir.Path("error.log"), "-c",
                              dir.Path("nginx.conf"), "-g", "daemon off; master_process off;"});
  std::string err;
  if (!proc.Start(&err)) GTEST_SKIP() << "nginx does not start: " << err;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!canConnect(port)) {
    if (!proc.Running() || std::chrono::steady_clock::now() > deadline) {
      GTEST_SKIP() << "nginx did not start listening: " << proc.Stderr()
                   << testing::ReadFileOrEmpty(dir.Path("error.log"));
    }
    std::this_thread::sleep_for(20ms);
  }
  std::vector<rawRequest> sent;
  for (const auto& r : requests()) {
    if (r.ipv6 && !v6) continue;  // no ::1 on this machine
    ASSERT_TRUE(sendRequest(r, port, &err)) << err;
    sent.push_back(r);
  }
  // The probe connections above log nothing (no request); each request logs one line.
  std::vector<std::string> def, json;
  deadline = std::chrono::steady_clock::now() + 15s;
  do {
    def = readLines(dir.Path("access.log"));
    json = readLines(dir.Path("access.json"));
    if (def.size() >= sent.size() && json.size() >= sent.size()) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  proc.Signal(SIGQUIT);
  (void)proc.Wait(10s);
  ASSERT_EQ(def.size(), sent.size());
  ASSERT_EQ(json.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    checkDefault(def[i], sent[i]);
    checkJSON(json[i], sent[i]);
  }
  checkCounts(def, json, sent);
  if (const char* keep = std::getenv("STELVARIN_KEEP_NGINX_LOGS")) {
    std::ofstream(std::string(keep) + "/access.log", std::ios::binary)
        << testing::ReadFileOrEmpty(dir.Path("access.log"));
    std::ofstream(std::string(keep) + "/access.json", std::ios::binary)
        << testing::ReadFileOrEmpty(dir.Path("access.json"));
  }
}

TEST(NginxAccessLog, CommittedSampleParses) {
  std::vector<rawRequest> all = requests();
  auto def = readLines(testing::SourcePath("tests/fixtures/edge/access.log"));
  auto json = readLines(testing::SourcePath("tests/fixtures/edge/access.json"));
  ASSERT_EQ(def.size(), all.size());
  ASSERT_EQ(json.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    checkDefault(def[i], all[i]);
    checkJSON(json[i], all[i]);
  }
  checkCounts(def, json, all);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
