// Reading a large firewall configuration: a synthetic config.xml of about 5 MiB (thousands of
// filter rules, aliases and certificates) through parseConfig, and Identity over the same file.
// Reports the tokenizer's peak heap (counted by the reader's own allocator) and the peak of our
// allocations during a parse (counted by bench/alloc_counter.h); both stay flat whatever the
// file's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "bench/alloc_counter.h"
#include "collectors/opnsense/config.h"
#include "collectors/opnsense/opnsense.h"

namespace stelvarin::collectors::opnsense {
namespace {

// Rules, aliases and certificates grow together in one loop but belong to different sections of
// the document, so each kind is collected in a string of its own and joined at the end. The result
// is somewhat longer than target, because the last round may overshoot and the closing tags are
// not counted.
std::string makeConfig(size_t target) {
  std::string out = "<?xml version=\"1.0\"?>\n<opnsense>\n  <interfaces>\n";
  // Defines opt1 to opt40 on VLANs 100 to 139; the rules below refer to these names.
  for (int i = 0; i < 40; ++i) {
    out += "    <opt" + std::to_string(i + 1) + "><if>vlan0." + std::to_string(100 + i) +
           "</if><enable>1</enable><descr>VLAN " + std::to_string(100 + i) + "</descr></opt" +
           std::to_string(i + 1) + ">\n";
  }
  out += "  </interfaces>\n  <filter>\n";
  // Opens three levels that stay open while aliases are added; they are closed where this string
  // is joined to the document.
  std::string aliases = "  <OPNsense>\n    <Firewall><Alias><aliases>\n";
  std::string certs;
  int i = 0;
  while (out.size() + aliases.size() + certs.size() < target) {
    // i % 40 + 1 stays within the interfaces defined above: rule 83 is on opt4 with source
    // 10.0.83.83. The CDATA section makes the parser handle that form of text as well as plain
    // text.
    out += "    <rule uuid=\"" + std::to_string(100000 + i) +
           "-aaaa-bbbb-cccc\"><type>pass</type><interface>opt" + std::to_string(i % 40 + 1) +
           "</interface><ipprotocol>inet</ipprotocol><statetype>keep state</statetype>"
           "<descr><![CDATA[Allow host " +
           std::to_string(i) + " to web]]></descr><protocol>tcp</protocol><source><address>10.0." +
           std::to_string(i % 250) + "." + std::to_string(i % 200) +
           "</address></source><destination><port>443</port><any/></destination></rule>\n";
    // The character reference is a line feed, so after parsing each alias holds two addresses on
    // separate lines.
    aliases += "      <alias uuid=\"a" + std::to_string(i) + "\"><enabled>1</enabled><name>hosts_" +
               std::to_string(i) + "</name><type>host</type><content>192.0.2." +
               std::to_string(i % 250) + "&#10;198.51.100." + std::to_string(i % 250) +
               "</content></alias>\n";
    // One round in twenty, starting with the first, adds a certificate with 3,400 bytes of filler,
    // which gives the parser long runs of text between the many short elements.
    if (i % 20 == 0) {
      certs += "  <cert><refid>c" + std::to_string(i) + "</refid><descr>cert " + std::to_string(i) +
               "</descr><crt>" + std::string(1800, 'Q') + "</crt><prv>" + std::string(1600, 'K') +
               "</prv></cert>\n";
    }
    ++i;
  }
  out += "  </filter>\n";
  out += aliases +
         "    </aliases></Alias></Firewall>\n"
         "    <IDS><general><enabled>1</enabled><ips>0</ips></general></IDS>\n"
         "    <wireguard><general><enabled>1</enabled></general></wireguard>\n"
         "  </OPNsense>\n";
  out += certs;
  // The revision stands last, so a forward reader meets it only after all rules, aliases and
  // certificates.
  out +=
      "  <revision><username>root@10.0.0.1</username><time>1733740521.22</time>"
      "<description>bench</description></revision>\n</opnsense>\n";
  return out;
}

// A temporary directory laid out like the firewall's root, with the configuration and the version
// file at their usual relative paths. The object owns the directory and its destructor deletes the
// tree, so it is used in place and not copied.
struct Fixture {
  std::string root;
  std::string path;
  size_t size = 0;
  explicit Fixture(size_t target) {
    // mkdtemp overwrites the six X characters with the chosen name, so this has to be a writable
    // array.
    char tmpl[] = "/tmp/opnsense-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/conf");
    std::filesystem::create_directories(root + "/usr/local/opnsense/version");
    path = root + "/conf/config.xml";
    std::string doc = makeConfig(target);
    size = doc.size();
    (void)base::WriteFileAtomic(path, doc, {.mode = 0644});
    (void)base::WriteFileAtomic(root + "/usr/local/opnsense/version/core",
                                "{\"product_version\":\"25.7.9\"}", {.mode = 0644});
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

void BM_ParseConfig(benchmark::State& state) {
  Fixture fx(static_cast<size_t>(state.range(0)) << 20);
  int64_t ours = 0;
  size_t expat_peak = 0;
  for (auto _ : state) {
    // Opened anew in each iteration, so that every parse starts at offset 0.
    base::UniqueFd fd(::open(fx.path.c_str(), O_RDONLY | O_CLOEXEC));
    configInfo info;
    // The heap already in use is taken as the baseline and subtracted from the peak, which leaves
    // what the parse added, including what info holds.
    const int64_t before = bench::heap::Live();
    bench::heap::ResetPeak();
    auto st = parseConfigFd(fd.get(), info);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    // Both peaks keep the largest value over all iterations, not the last one.
    ours = std::max<int64_t>(ours, bench::heap::Peak() - before);
    expat_peak = std::max(expat_peak, lastConfigParserPeakHeap());
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fx.size));
  state.counters["file_MiB"] = static_cast<double>(fx.size) / (1 << 20);
  state.counters["expat_peak_KiB"] = static_cast<double>(expat_peak) / 1024;
  state.counters["ours_peak_KiB"] = static_cast<double>(ours) / 1024;
}
// The argument is the target size in MiB; two sizes let the peak counters be compared.
BENCHMARK(BM_ParseConfig)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_Identity(benchmark::State& state) {
  Fixture fx(5 << 20);
  TestSeams seams;
  // Points the collector at the temporary tree instead of the real root.
  seams.root = fx.root;
  auto c = NewCollectorForTest("bench", seams, {WithLogger(log::Logger::Discard())});
  for (auto _ : state) {
    auto id = c->Identity();
    if (id.Err) state.SkipWithError(id.Err->Text().c_str());
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fx.size));
}
BENCHMARK(BM_Identity)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stelvarin::collectors::opnsense

BENCHMARK_MAIN();
