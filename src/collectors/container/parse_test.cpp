// The pure parts: size, percent and status texts, image ids, state codes and the decoders of the
// runtimes' answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "collectors/container/client.h"
#include "collectors/container/container.h"
#include "collectors/container/decode.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::container {
namespace {

// A fixture that reads back empty does not pass unnoticed: the decoder refuses an empty body, as
// the list of bad bodies in EngineStatistics checks, so the ASSERT_TRUE after the parse stops the
// test.
std::string fixture(const std::string& name) {
  return testing::ReadFileOrEmpty(testing::SourcePath("tests/fixtures/container/" + name));
}

// Units with an "i" count in powers of 1024 and the others in powers of 1000, whatever the letter
// case: "1.5MB" is 1500000 while "1.5 mib" is 1.5 * 1048576 = 1572864. "16777216TiB" is 2^24 *
// 2^40 = 2^64, the first size that no longer fits. The last row is 2^64 - 2048, the largest double
// below 2^64, so it is the highest result the double arithmetic can give.
TEST(Parse, Size) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"1.5MB", 1500000},
      {"2GiB", 2ull << 30},
      {"512B", 512},
      {"512", 512},
      {" 327.7kB ", 327700},
      {"25.27GB", 25270000000},
      {"1.5 mib", 1572864},
      {".5KB", 500},
      {"1.KB", 1000},
      {"0B", 0},
      {"2TiB", 2ull << 40},
      {"--", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"5XB", std::nullopt},
      {"kB", std::nullopt},
      {".", std::nullopt},
      {"-5B", std::nullopt},
      {"1e3B", std::nullopt},
      // 2^64 bytes and more have no 64-bit count.
      {"16777216TiB", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999TB", std::nullopt},
      {"18446744073709549568", 18446744073709549568ull},
  };
  // The refused rows fail at different steps: "-5B" and "kB" have no leading digits, "1e3B" ends
  // its number at the "e" and leaves the unknown unit "e3b", and "1.2.3" is not one decimal
  // number.
  for (const auto& c : cases) EXPECT_EQ(parseSize(c.text), c.want) << c.text;
}

// Results are whole nanoseconds and terms add up: "1m2.5s" is 60000000000 + 2500000000.
// "2562047h47m16.854775807s" is the largest signed 64-bit count and must come out exact, which a
// sum in double could not give. "5124096h" is 18446745600000000000 ns, just over 2^64. Unlike
// parseSize, this parser trims no spaces, so " 1s" and "1.5 s" are refused.
TEST(Parse, CPUTimeAndPair) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"1.062387913s", 1062387913},
      {"167.465207ms", 167465207},
      {"0s", 0},
      {"500ns", 500},
      {"12.5\xc2\xb5s", 12500},  // the micro sign
      {"12.5\xce\xbcs", 12500},  // the Greek mu
      {"3us", 3000},
      {"1m2.5s", 62500000000},
      {"2h0m0s", 7200000000000},
      {"1h0.0000000000001h", 3600000000000},  // below a nanosecond
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"2562047h47m16.854775807s", 9223372036854775807ull},
      {"5124096h", std::nullopt},  // 2^64 ns and more
      {"", std::nullopt},
      {"--", std::nullopt},
      {"1.5", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1.5 s", std::nullopt},
      {" 1s", std::nullopt},
      {"-1s", std::nullopt},
      {"1d", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCPUTime(c.text), c.want) << c.text;

  // The spaces around the slash are left on the two halves, and parseSize trims them.
  EXPECT_EQ(parsePair("1.5MB / 2GB"), (std::pair<uint64_t, uint64_t>{1500000, 2000000000}));
  EXPECT_EQ(parsePair("0B / 0B"), (std::pair<uint64_t, uint64_t>{0, 0}));
  // One unreadable half spoils the pair. "1MB/2MB/3MB" is cut at its first slash, so the second
  // half is "2MB/3MB", whose unit "mb/3mb" is unknown.
  for (const char* bad : {"1.5MB", "1MB / --", "-- / 1MB", "1MB/2MB/3MB", ""}) {
    EXPECT_EQ(parsePair(bad), std::nullopt) << bad;
  }
}

// Health and exit code are read independently, so "Exited (3) 3 minutes ago (healthy)" gives both.
// The match is exact in letter case and the exit code counts only at the start of the text:
// "exited (3)" and "Up Exited (3)" give none. A code too large for 64 bits is dropped, not
// clamped.
TEST(Parse, Status) {
  struct Case {
    const char* text;
    const char* health;
    std::optional<int64_t> exit;
  } cases[] = {
      {"Up 3 minutes (healthy)", "healthy", std::nullopt},
      {"Up 3 minutes ago (unhealthy)", "unhealthy", std::nullopt},
      {"Up 2 seconds (health: starting)", "starting", std::nullopt},
      {"Exited (137) 2 hours ago", "", 137},
      {"Exited (-1) 1 second ago", "", -1},
      {"Exited (3) 3 minutes ago (healthy)", "healthy", 3},
      {"exited (3)", "", std::nullopt},
      {"Up Exited (3)", "", std::nullopt},
      {"Exited (99999999999999999999)", "", std::nullopt},
      {"Created", "", std::nullopt},
      {"Up (Healthy)", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseStatus(c.text);
    EXPECT_EQ(got.health, c.health) << c.text;
    EXPECT_EQ(got.exitCode, c.exit) << c.text;
  }
}

// An id that names its algorithm is kept as it is, and a bare one is taken as sha256. The empty id
// must stay empty: a lone "sha256:" would look like a known digest to code that tests for an empty
// one.
TEST(Parse, ImageIDsStateCodesAndPathSegments) {
  EXPECT_EQ(normalizeImageID("1b54c87f"), "sha256:1b54c87f");
  EXPECT_EQ(normalizeImageID("sha256:1b54"), "sha256:1b54");
  EXPECT_EQ(normalizeImageID("sha512:ab"), "sha512:ab");
  EXPECT_EQ(normalizeImageID(""), "");

  // Several words share a code, since the runtimes name the same state differently: "exited" and
  // "stopped" are both 4. An unknown or empty word gives -1, which stays apart from 0 for a
  // created container.
  struct Case {
    const char* word;
    int code;
  } codes[] = {{"created", 0}, {"configured", 0}, {"initialized", 0}, {"running", 1},
               {"Running", 1}, {"paused", 2},     {"restarting", 3},  {"exited", 4},
               {"Exited", 4},  {"stopped", 4},    {"dead", 5},        {"removing", 6},
               {"", -1},       {"up", -1}};
  for (const auto& c : codes) EXPECT_EQ(stateCode(c.word), c.code) << c.word;

  // Characters with a meaning in a URL are percent-encoded byte by byte, so an id cannot open a
  // new path segment, a query or a fragment. ".." is encoded too, although "." is an ordinary URL
  // character, because a segment of just dots would climb the path.
  EXPECT_EQ(escapePathSegment("4f1c2b0e9d8a"), "4f1c2b0e9d8a");
  EXPECT_EQ(escapePathSegment("my-app_1"), "my-app_1");
  EXPECT_EQ(escapePathSegment("a/b?c#d"), "a%2Fb%3Fc%23d");
  EXPECT_EQ(escapePathSegment(".."), "%2E%2E");
  EXPECT_EQ(escapePathSegment(" \xff"), "%20%FF");
}

// The word "podman" in the platform name or in a component name decides, whatever its case. A
// well-formed object without it counts as docker, so "{}" is docker, while a field of the wrong
// type gives no answer instead of that default.
TEST(Parse, RuntimeFromVersion) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"Platform":{"Name":"Docker Engine - Community"},"Components":[{"Name":"Engine"}]})",
       "docker"},
      {R"({"Platform":{"Name":"linux/amd64/debian-12"},"Components":[{"Name":"Podman Engine"}]})",
       "podman"},
      {R"({"Platform":{"Name":"PODMAN"}})", "podman"},
      {R"({})", "docker"},
      {"not json", std::nullopt},
      {R"({"Platform":"x"})", std::nullopt},
      {R"({"Components":{"Name":"podman"}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detectRuntimeFromVersion(c.body), c.want) << c.body;

  // Podman's service also sends "Api-Version", so its own marks must win over that header, as the
  // first row checks. Header names match in any case. An answer with none of the known headers
  // names no runtime: something else may be listening on the socket.
  struct Ping {
    http::HeaderList headers;
    std::optional<std::string> want;
  } pings[] = {
      {{{"Api-Version", "1.41"},
        {"Libpod-Api-Version", "4.3.1"},
        {"Server", "Libpod/4.3.1 (linux)"}},
       "podman"},
      {{{"Server", "libpod/5.0"}}, "podman"},
      {{{"Api-Version", "1.43"}, {"Server", "Docker/24.0.7 (linux)"}}, "docker"},
      {{{"api-version", "1.43"}}, "docker"},
      {{{"Content-Type", "text/plain"}}, std::nullopt},
  };
  for (const auto& p : pings) {
    http::Response r;
    r.Status = 200;
    r.Headers = p.headers;
    EXPECT_EQ(detectRuntimeFromPing(r), p.want);
  }
}

TEST(Parse, EngineStatistics) {
  // Docker's answer: the container's CPU time and the engine's share over its two samples
  // (0.5 s of 2 s of the host's two CPUs: half of one CPU), every group known.
  auto d = parseAPIStats(fixture("engine-stats-docker.json"));
  ASSERT_TRUE(d) << d.error().Text();
  // The id is passed in by the caller and copied to the result, so the sample can be matched to
  // the container it was asked for.
  auto s = convertAPIStats("4f1c", *d);
  EXPECT_EQ(s.ContainerID, "4f1c");
  // The known flags are asserted before the values they guard, because a value whose flag is false
  // says nothing about the container.
  ASSERT_TRUE(s.CPUKnown);
  EXPECT_DOUBLE_EQ(s.CPUPercent, 50);
  ASSERT_TRUE(s.CPUTimeKnown);
  EXPECT_EQ(s.CPUTime, 1500000000u);
  ASSERT_TRUE(s.MemoryKnown);
  EXPECT_EQ(s.MemoryUsage, 52428800u);
  EXPECT_EQ(s.MemoryLimit, 209715200u);
  ASSERT_TRUE(s.NetworkKnown);
  EXPECT_EQ(s.NetworkRxBytes, 1030u);
  EXPECT_EQ(s.NetworkTxBytes, 204u);
  ASSERT_TRUE(s.DiskKnown);
  EXPECT_EQ(s.DiskReadBytes, 4096004u);
  EXPECT_EQ(s.DiskWriteBytes, 1024u);

  // Podman's answer: an empty previous sample, so no share; the CPU time is there, an empty
  // block list still known.
  auto p = parseAPIStats(fixture("engine-stats-podman.json"));
  ASSERT_TRUE(p) << p.error().Text();
  s = convertAPIStats("36cf", *p);
  // The share and the CPU time have separate flags. With a known time and no share, the collector
  // can still work out a share from two collections.
  EXPECT_FALSE(s.CPUKnown);
  EXPECT_TRUE(s.CPUTimeKnown);
  EXPECT_GT(s.CPUTime, 0u);
  EXPECT_TRUE(s.MemoryKnown);
  EXPECT_TRUE(s.NetworkKnown);
  EXPECT_TRUE(s.DiskKnown);
  EXPECT_EQ(s.DiskReadBytes, 0u);

  // The known flags: an object or array present, even empty, counts; null or absent does not.
  struct Case {
    const char* body;
    // The last column is compared with CPUTimeKnown, not CPUKnown. A memory usage of 0 counts as
    // unknown even beside a limit, while a total CPU time of 0 is a known value. 4294967295 is the
    // largest CPU count that decodes; one more is among the refused bodies below.
    bool net, disk, mem, cpu;
  } cases[] = {
      {R"({"networks":{},"blkio_stats":{"io_service_bytes_recursive":[]}})", true, true, false,
       false},
      {R"({"networks":null,"blkio_stats":{"io_service_bytes_recursive":null}})", false, false,
       false, false},
      {R"({"blkio_stats":{}})", false, false, false, false},
      {R"({"memory_stats":{"usage":1}})", false, false, true, false},
      {R"({"memory_stats":{"usage":0,"limit":5}})", false, false, false, false},
      {R"({"cpu_stats":{"cpu_usage":{"total_usage":0}}})", false, false, false, true},
      {R"({"cpu_stats":{"cpu_usage":{"total_usage":null},"online_cpus":4294967295}})", false, false,
       false, false},
  };
  // These bodies must all parse: a missing or null group is reported through its flag and is no
  // decoding error.
  for (const auto& c : cases) {
    auto r = parseAPIStats(c.body);
    ASSERT_TRUE(r) << c.body;
    auto got = convertAPIStats("x", *r);
    EXPECT_EQ(got.NetworkKnown, c.net) << c.body;
    EXPECT_EQ(got.DiskKnown, c.disk) << c.body;
    EXPECT_EQ(got.MemoryKnown, c.mem) << c.body;
    EXPECT_EQ(got.CPUTimeKnown, c.cpu) << c.body;
  }

  // A wrong type or range anywhere refuses the whole answer, so a caller never gets half of it.
  // 18446744073709551616 is 2^64, one past the largest usage that fits, and a fraction or a quoted
  // number is not taken for a count.
  for (const char* bad :
       {"", "[]", R"({"memory_stats":{"usage":-1}})", R"({"memory_stats":{"usage":1.5}})",
        R"({"networks":[]})", R"({"cpu_stats":{"cpu_usage":{"total_usage":-1}}})",
        R"({"cpu_stats":{"cpu_usage":{"total_usage":"1"}}})",
        R"({"cpu_stats":{"online_cpus":4294967296}})",
        R"({"cpu_stats":{"cpu_usage":{"percpu_usage":{}}}})",
        R"({"precpu_stats":{"system_cpu_usage":-5}})",
        R"({"memory_stats":{"usage":18446744073709551616}})",
        R"({"blkio_stats":{"io_service_bytes_recursive":[{"op":1}]}})"}) {
    EXPECT_FALSE(parseAPIStats(bad)) << bad;
  }
}

// The engine's share: CPUs from "online_cpus", else the per-CPU list; none without an earlier
// sample, with an earlier system usage of 0, a system usage that did not grow or a usage that
// fell.
TEST(Parse, EngineShareOverItsTwoSamples) {
  // Both arguments are inserted as raw JSON text, which lets a row pass the word null for a whole
  // sample.
  auto body = [](const std::string& cpu, const std::string& precpu) {
    return R"({"cpu_stats":)" + cpu + R"(,"precpu_stats":)" + precpu + "}";
  };
  // The closing brace is left off on purpose: a row adds either "}" or an "online_cpus" member and
  // then the brace. The list of four per-CPU figures matters for its length, not its values.
  const std::string now =
      R"({"cpu_usage":{"total_usage":3000,"percpu_usage":[1,2,3,4]},"system_cpu_usage":20000)";
  struct Case {
    // The share is the usage growth over the system growth, times the CPUs, times 100. Usage goes
    // from 2000 to 3000 and system usage from 10000 to 20000, so four CPUs give 1000 / 10000 * 4 *
    // 100 = 40. With "online_cpus" at 2 the same growth gives 20, so a non-zero count there wins
    // over the list.
    std::string body;
    std::optional<double> want;
  } cases[] = {
      // 1000 of 10000 over four CPUs.
      {body(now + R"(,"online_cpus":0})",
            R"({"cpu_usage":{"total_usage":2000},"system_cpu_usage":10000})"),
       40},
      {body(now + R"(,"online_cpus":2})",
            R"({"cpu_usage":{"total_usage":2000},"system_cpu_usage":10000})"),
       20},
      {body(now + "}", R"({"cpu_usage":{"total_usage":2000},"system_cpu_usage":0})"), {}},
      {body(now + "}", R"({"cpu_usage":{"total_usage":2000}})"), {}},
      {body(now + "}", R"({"system_cpu_usage":10000})"), {}},
      {body(now + "}", R"({"cpu_usage":{"total_usage":2000},"system_cpu_usage":20000})"), {}},
      {body(now + "}", R"({"cpu_usage":{"total_usage":3001},"system_cpu_usage":10000})"), {}},
      {body(R"({"cpu_usage":{"total_usage":3000},"system_cpu_usage":20000})",
            R"({"cpu_usage":{"total_usage":2000},"system_cpu_usage":10000})"),
       {}},
      {body(now + "}", "null"), {}},
  };
  for (const auto& c : cases) {
    auto r = parseAPIStats(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
    auto got = convertAPIStats("x", *r);
    // The current total usage is 3000 in each row, so the CPU time is known even where no share
    // can be made.
    EXPECT_TRUE(got.CPUTimeKnown) << c.body;
    // Asserting that both sides agree first means the comparison below runs only when the share
    // really was computed.
    ASSERT_EQ(got.CPUKnown, c.want.has_value()) << c.body;
    if (c.want) {
      EXPECT_DOUBLE_EQ(got.CPUPercent, *c.want) << c.body;
    }
  }
}

TEST(Parse, EngineContainerList) {
  // The literal needs its own delimiter: a status such as "Up 1 hour (healthy)" contains a closing
  // parenthesis followed by a quote, which would end a plain raw string.
  auto l = parseAPIContainers(R"js([
    {"Id":"36cffe0f670cd39099e1fcc51450e086a004a4abc52533bcdb44724ef11a7e1e","Names":["/web"],
     "Image":"nginx:1.25","ImageID":"sha256:aa","State":"running","Status":"Up 1 hour (healthy)"},
    {"Id":"f0bacb6cbc24eb1d77","Names":[],"Image":"busybox","ImageID":"bb","State":"exited",
     "Status":"Exited (137) 2 hours ago"},
    {"Id":"c0ffee","Image":"x","State":"running","Status":"Exited (1) 1 hour ago"},
    {"Id":"dead1","Names":["db"],"State":"dead","Status":"Exited (2) 1 hour ago","Extra":{}}
  ])js");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 4u);
  // The engine puts a slash before container names, and the decoder takes it off: "/web" becomes
  // "web". The health word comes out of the status text, and the restart count stays empty because
  // the listing has none.
  EXPECT_EQ((*l)[0], (Container{"36cffe0f670cd39099e1fcc51450e086a004a4abc52533bcdb44724ef11a7e1e",
                                "web", "nginx:1.25", "sha256:aa", "running", "healthy",
                                std::nullopt, std::nullopt}));
  EXPECT_EQ((*l)[1].Name, "f0bacb6cbc24");  // no names: the first 12 id characters
  EXPECT_EQ((*l)[1].ImageID, "sha256:bb");
  EXPECT_EQ((*l)[1].ExitCode, 137);
  // An id shorter than twelve characters is used whole, and a missing "Names" is treated like an
  // empty list.
  EXPECT_EQ((*l)[2].Name, "c0ffee");
  EXPECT_EQ((*l)[2].ExitCode, std::nullopt);  // running: no exit code whatever the text
  EXPECT_EQ((*l)[3].Name, "db");
  // A dead container keeps the exit code from its status text, and the unknown "Extra" member does
  // no harm.
  EXPECT_EQ((*l)[3].ExitCode, 2);
  EXPECT_TRUE(parseAPIContainers("[]")->empty());
  // The outer value must be an array of objects, and a single member of the wrong type refuses the
  // whole list.
  for (const char* bad : {"{}", "x", R"([{"Id":1}])", R"([{"Names":"a"}])", R"([1])"}) {
    EXPECT_FALSE(parseAPIContainers(bad)) << bad;
  }
}

TEST(Parse, PodmanProgramOutput) {
  auto l = parsePodmanPS(R"js([
    {"Id":"9da0","Names":["created1"],"Image":"localhost/stv-test:1","ImageID":"1b54",
     "State":"created","Status":"Created","ExitCode":0,"Exited":false},
    {"Id":"f0ba","Names":["exiter"],"Image":"localhost/stv-test:1","ImageID":"1b54",
     "State":"Stopped","Status":"Exited (3) 3 minutes ago","ExitCode":3,"Exited":true,
     "Restarts":2},
    {"Id":"5f2f","Names":null,"Image":"i","ImageID":"","State":"running",
     "Status":"Up 3 minutes ago (healthy)","ExitCode":null,"Exited":true,"Restarts":null}
  ])js");
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_EQ(l->size(), 3u);
  // The first element carries "ExitCode":0 with "Exited":false. That zero is a filler and not a
  // result, so no exit code may be reported for a container that never ran.
  EXPECT_EQ((*l)[0], (Container{"9da0", "created1", "localhost/stv-test:1", "sha256:1b54",
                                "created", "", std::nullopt, std::nullopt}));
  // The state is lowered from "Stopped", so consumers compare one spelling.
  EXPECT_EQ((*l)[1].Status, "stopped");
  EXPECT_EQ((*l)[1].ExitCode, 3);
  EXPECT_EQ((*l)[1].Restarts, 2);
  // Unlike the engine's decoder, this one does not fall back to the id when there is no name.
  EXPECT_EQ((*l)[2].Name, "");
  EXPECT_EQ((*l)[2].Health, "healthy");
  EXPECT_EQ((*l)[2].ImageID, "");
  // "Exited" is true here but the code itself is null, so there is still nothing to report.
  EXPECT_EQ((*l)[2].ExitCode, std::nullopt);

  // The CPU share since the container started is not taken: only its CPU time.
  auto s = parsePodmanStats("36cf", R"([{"id":"36cffe0f670c","name":"sleeper",
      "cpu_time":"1.5s","cpu_percent":"12.5%","mem_usage":"1.5MB / 2GB","net_io":"1kB / 2kB",
      "block_io":"-- / --","pids":"1"}])");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(s->CPUKnown);
  EXPECT_TRUE(s->CPUTimeKnown);
  EXPECT_EQ(s->CPUTime, 1500000000u);
  EXPECT_TRUE(s->MemoryKnown);
  EXPECT_EQ(s->MemoryUsage, 1500000u);
  EXPECT_EQ(s->MemoryLimit, 0u);  // the program's limit is never used
  EXPECT_TRUE(s->NetworkKnown);
  EXPECT_EQ(s->NetworkRxBytes, 1000u);
  EXPECT_EQ(s->NetworkTxBytes, 2000u);
  // "-- / --" is how the program shows a missing figure. The disk group becomes unknown while the
  // others from the same element stay valid.
  EXPECT_FALSE(s->DiskKnown);
  // Absent members behave like unreadable texts: the call succeeds with the groups unknown.
  auto none = parsePodmanStats("36cf", R"([{"cpu_time":"--","cpu_percent":"1%"}])");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->CPUTimeKnown);
  EXPECT_FALSE(none->CPUKnown);
  EXPECT_FALSE(none->MemoryKnown);

  // An empty array is well-formed JSON, yet it is an error here because the caller asked for one
  // particular container.
  auto empty = parsePodmanStats("36cf", "[]");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "no stats returned for container 36cf");
  auto bad = parsePodmanStats("36cf", "oops");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "parse podman stats output: invalid JSON: syntax error at byte 1");
  // A number where the program prints a text, or a text where it prints a number, is refused, not
  // converted.
  EXPECT_FALSE(parsePodmanStats("36cf", R"([{"cpu_time":5}])"));
  EXPECT_FALSE(parsePodmanPS(R"([{"ExitCode":"3"}])"));
  EXPECT_FALSE(parsePodmanPS(R"([{"Exited":1}])"));
}

// A list of tiny elements costs far more as records than as text: past the bound it is refused.
TEST(Parse, ContainerListsStopAtTheirEntryBound) {
  // The comma goes before all elements but the first, which keeps the body valid JSON for any n,
  // including 0.
  auto listOf = [](size_t n) {
    std::string body = "[";
    for (size_t i = 0; i < n; ++i) body += i == 0 ? R"({"Id":"a"})" : R"(,{"Id":"a"})";
    return body + "]";
  };
  // Both decoders have the same signature, so one loop can hold them as function pointers and
  // check that they share the bound.
  for (auto parse : {parseAPIContainers, parsePodmanPS}) {
    auto at = parse(listOf(decode::kMaxListEntries));
    ASSERT_TRUE(at) << at.error().Text();
    EXPECT_EQ(at->size(), decode::kMaxListEntries);
    // One entry too many refuses the list as a whole; it is not cut to the bound, which would hide
    // containers silently.
    auto past = parse(listOf(decode::kMaxListEntries + 1));
    ASSERT_FALSE(past);
    EXPECT_THAT(past.error().Text(), ::testing::EndsWith("more than 65536 entries"));
  }
}

TEST(Parse, ImageInventory) {
  // Containers 1 and 2 become one entry with 1 running of 2. Container 5 has a digest but no
  // reference and joins container 6, whose reference the entry takes. Containers 7 and 8 share a
  // reference but not a digest, so they stay apart.
  std::vector<Container> list = {
      {"1", "a", "nginx:1.25", "sha256:n", "exited", "", 0, {}},
      {"2", "b", "nginx:1.25", "sha256:n", "running", "", {}, {}},
      {"3", "c", "redis:7", "", "running", "", {}, {}},
      {"4", "d", "", "", "running", "", {}, {}},  // nothing to group by: left out
      {"5", "e", "", "sha256:r", "exited", "", {}, {}},
      {"6", "f", "alpine:3", "sha256:r", "exited", "", {}, {}},
      {"7", "g", "busybox", "sha256:b", "created", "", {}, {}},
      {"8", "h", "busybox", "sha256:a", "created", "", {}, {}},
  };
  auto inv = buildImageInventory(list);
  // The expected order puts more running containers first, then more containers in total: alpine
  // with 0 of 2 comes after redis with 1 of 1. The two busybox entries tie on both counts and
  // follow their digests, so the result does not depend on the order of the listing.
  EXPECT_EQ(inv, (std::vector<imageEntry>{{"nginx:1.25", "sha256:n", 1, 2},
                                          {"redis:7", "", 1, 1},
                                          {"alpine:3", "sha256:r", 0, 2},
                                          {"busybox", "sha256:a", 0, 1},
                                          {"busybox", "sha256:b", 0, 1}}));
  // An empty digest is left out of the JSON instead of being written as an empty string, as the
  // redis entry shows.
  EXPECT_EQ(base::Dump(encodeImageEntries({inv[0], inv[1]})),
            R"([{"reference":"nginx:1.25","digest":"sha256:n","running_count":1,"total_count":2},)"
            R"({"reference":"redis:7","running_count":1,"total_count":1}])");
}

}  // namespace
}  // namespace stelvarin::collectors::container
