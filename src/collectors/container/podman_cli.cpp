// The client that runs the podman program, and the parsers of its JSON and size texts.
#include <array>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "collectors/container/client.h"
#include "collectors/container/decode.h"
#include "platform/runner.h"

namespace stelvarin::collectors::container {

namespace {

// The keys are lower case because parseSize lowers the unit before it looks here; a key with a
// capital would never match. The factors are whole numbers that a double holds exactly.
constexpr std::array<std::pair<std::string_view, double>, 9> kSizeUnits = {{
    {"b", 1},
    {"kb", 1e3},
    {"mb", 1e6},
    {"gb", 1e9},
    {"tb", 1e12},
    {"kib", 1024.0},
    {"mib", 1048576.0},
    {"gib", 1073741824.0},
    {"tib", 1099511627776.0},
}};

// A decimal number such as "12", "1.5" or ".5": digits with at most one point.
std::optional<double> parseDecimal(std::string_view s) {
  // from_chars reads neither leading spaces nor a plus sign, and the fixed format takes no
  // exponent. It stops quietly at the first character it cannot use, so the check that it reached
  // the end is what refuses "1.2.3".
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The joined text serves error messages only; the program itself gets its arguments as a list, so
// spaces in one need no quoting.
std::string joinArgs(const std::vector<std::string>& args) { return base::Join(args, " "); }

}  // namespace

// The text is cut where the leading run of digits and points ends. For "1.5 mib" the number is
// "1.5" and the rest, trimmed and lowered, is "mib", giving 1.5 * 1048576 = 1572864. A number
// without a unit counts as bytes.
std::optional<uint64_t> parseSize(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "--") return std::nullopt;
  size_t n = 0;
  while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
  auto num = parseDecimal(t.substr(0, n));
  if (!num) return std::nullopt;
  const std::string unit = base::ToLower(base::TrimSpace(t.substr(n)));
  double factor = 1;
  if (!unit.empty()) {
    bool found = false;
    for (const auto& [u, f] : kSizeUnits) {
      if (u == unit) {
        factor = f;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  // The product is a double, so counts above 2^53 may be rounded to a nearby value.
  const double bytes = *num * factor;
  // 2^64 and more has no 64-bit count.
  if (!(bytes < 18446744073709551616.0)) return std::nullopt;
  // A fraction of a byte is cut off. The bound above must come first, because converting a double
  // of 2^64 or more to this type is undefined.
  return static_cast<uint64_t>(bytes);
}

// The text is a run of terms, a number and a unit each, which are added in whole nanoseconds.
// "1m2.5s" adds 60000000000, then 2000000000 + 5 * 1000000000 / 10. The order of units is not
// checked, and a repeated unit simply adds up.
std::optional<uint64_t> parseCPUTime(std::string_view text) {
  // Far longer than any duration text the program prints ("2562047h47m16.854775807s" at most).
  if (text.empty() || text.size() > 64) return std::nullopt;
  // The microsecond has three spellings: "us" and two UTF-8 characters that look alike, the micro
  // sign and the Greek mu.
  constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},       {"us", 1000},      {"\xc2\xb5s", 1000}, {"\xce\xbcs", 1000},
      {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000}};
  // A 64-bit whole part times the nanoseconds of an hour needs about 106 bits, so a term cannot
  // wrap in this type before the range check sees it.
  unsigned __int128 total = 0;
  size_t i = 0;
  while (i < text.size()) {
    // A number: digits, at most one point, and digits on at least one side of it.
    uint64_t whole = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // The limit leaves room for the multiplication by ten and one more digit, so the next line
      // cannot overflow.
      if (whole > (UINT64_MAX - 9) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    // The fraction is kept as an integer over a power of ten, which avoids rounding: ".465207" is
    // 465207 over 1000000.
    uint64_t frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Digits past what a nanosecond of an hour needs are dropped.
        if (scale < 10000000000000ull) {
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
        // Dropped digits are still stepped over, otherwise the unit would be looked for in the
        // middle of the number.
        ++i;
        ++digits;
      }
    }
    // This also refuses a term that starts with a space, a sign or a unit, since none of them is a
    // digit.
    if (digits == 0) return std::nullopt;
    // The unit: the longest one that matches ("ms" before "m").
    uint64_t factor = 0;
    size_t unit_len = 0;
    for (const auto& [u, f] : kUnits) {
      if (u.size() > unit_len && text.substr(i, u.size()) == u) {
        factor = f;
        unit_len = u.size();
      }
    }
    // Reached as well when the text ends after a number: "1.5" has no unit and is not assumed to
    // be in seconds.
    if (factor == 0) return std::nullopt;
    i += unit_len;
    // The fraction is multiplied before it is divided, so only what is below one nanosecond is
    // lost.
    total += static_cast<unsigned __int128>(whole) * factor +
             static_cast<unsigned __int128>(frac) * factor / scale;
    if (total > UINT64_MAX) return std::nullopt;
  }
  return static_cast<uint64_t>(total);
}

// Both halves must be readable: a caller sets one known flag for the two values.
std::optional<std::pair<uint64_t, uint64_t>> parsePair(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = parseSize(text.substr(0, slash));
  auto b = parseSize(text.substr(slash + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

namespace {

// One element of `podman ps` output.
base::Status addPodmanContainer(const base::Json& e, std::vector<Container>& out) {
  // A null element is skipped without an error and adds no container.
  if (e.is_null()) return base::Ok();
  if (!e.is_object()) return base::Fail(decode::typeError("containers", e, "object"));
  Container c;
  // These texts are converted below before they reach the container, so they are not read straight
  // into it.
  std::string image_id, state, status;
  for (auto [key, field] :
       {std::pair{"Id", &c.ID}, std::pair{"Image", &c.Image}, std::pair{"ImageID", &image_id},
        std::pair{"State", &state}, std::pair{"Status", &status}}) {
    if (auto st = decode::getString(e, key, *field); !st) return base::Fail(st.error());
  }
  // Only the first name is kept. A null, absent or empty list leaves the name empty, and so does a
  // null first entry.
  auto names = base::GetArray(e, "Names");
  if (!names) return base::Fail(names.error());
  if (*names && !(*names)->empty()) {
    const auto& first = (**names)[0];
    if (first.is_string()) {
      c.Name = first.get<std::string>();
    } else if (!first.is_null()) {
      return base::Fail(decode::typeError("Names", first, "string"));
    }
  }
  // Two levels of result: a wrong type is a failure, while an absent or null member is a success
  // without a value.
  auto exited = base::GetBool(e, "Exited");
  if (!exited) return base::Fail(exited.error());
  auto exit_code = base::GetInt(e, "ExitCode");
  if (!exit_code) return base::Fail(exit_code.error());
  auto restarts = base::GetInt(e, "Restarts");
  if (!restarts) return base::Fail(restarts.error());
  c.ImageID = normalizeImageID(image_id);
  c.Status = base::ToLower(state);
  c.Health = parseStatus(status).health;
  // The program prints an exit code of 0 for a container that was merely created, so the code
  // counts only together with "Exited".
  if (exited->value_or(false)) c.ExitCode = *exit_code;
  c.Restarts = *restarts;
  // The container is added after all members have passed, so a refused element leaves nothing
  // behind in the list.
  out.push_back(std::move(c));
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Container>> parsePodmanPS(std::string_view output) {
  // The output may hold up to 8 MiB of containers; it is read one container at a time.
  static const base::JsonListShape shape{
      {},
      {},
      {"Id", "Image", "ImageID", "State", "Status", "Names", "Exited", "ExitCode", "Restarts"},
      {"Names"}};
  // The keys in the shape are the ones addPodmanContainer reads; keep the two in step when a
  // member is added.
  return decode::list<Container>(output, shape, "output", addPodmanContainer);
}

base::Result<ContainerStats> parsePodmanStats(const std::string& id, std::string_view output) {
  auto doc = base::ParseJson(output);
  if (!doc) return base::Fail(doc.error().Wrap("parse podman stats output"));
  if (!doc->is_array() && !doc->is_null()) {
    return base::Fail(base::MakeError(std::string("output is a JSON ") + base::JsonTypeName(*doc) +
                                      ", want array")
                          .Wrap("parse podman stats output"));
  }
  // Null and an empty array both mean that the program knows no figures for this container.
  if (doc->is_null() || doc->empty()) return base::Fail("no stats returned for container " + id);
  // One container was asked for, so later elements are not looked at.
  const auto& e = (*doc)[0];
  std::string cpu_time, mem, net, block;
  if (!e.is_null()) {
    if (!e.is_object()) {
      return base::Fail(decode::typeError("stats", e, "object").Wrap("parse podman stats output"));
    }
    // The id and name are checked for their type and then dropped.
    std::string ignored;
    for (auto [key, field] :
         {std::pair{"id", &ignored}, std::pair{"name", &ignored}, std::pair{"cpu_time", &cpu_time},
          std::pair{"mem_usage", &mem}, std::pair{"net_io", &net}, std::pair{"block_io", &block}}) {
      if (auto st = decode::getString(e, key, *field); !st) {
        return base::Fail(st.error().Wrap("parse podman stats output"));
      }
    }
  }
  ContainerStats s;
  // The caller's id is used because the printed one may be shortened.
  s.ContainerID = id;
  // The program's "cpu_percent" is the average since the container started; its CPU time is
  // what the collector measures a share between two collections from.
  if (auto t = parseCPUTime(cpu_time)) {
    // An unreadable text leaves both the value and its flag untouched; the groups below work the
    // same way, independently of one another.
    s.CPUTime = *t;
    s.CPUTimeKnown = true;
  }
  // The podman program's limit is the host's memory when none is set; it is not reported.
  if (auto m = parsePair(mem)) {
    s.MemoryUsage = m->first;
    s.MemoryKnown = true;
  }
  if (auto n = parsePair(net)) {
    s.NetworkRxBytes = n->first;
    s.NetworkTxBytes = n->second;
    s.NetworkKnown = true;
  }
  if (auto b = parsePair(block)) {
    s.DiskReadBytes = b->first;
    s.DiskWriteBytes = b->second;
    s.DiskKnown = true;
  }
  return s;
}

base::Result<std::string> PodmanCLIClient::run(const base::Context& ctx,
                                               const std::vector<std::string>& args) const {
  // The time limit is added to the caller's context, so whichever ends first stops the program.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  // The guard cancels the derived context on all the return paths below.
  base::CancelOnDestroy guard(cancel);
  platform::Command cmd;
  cmd.Name = binary_;
  cmd.Args = args;
  auto out = platform::Run(run_ctx, cmd);
  if (out.Err) return base::Fail(out.Err->Wrap("podman " + joinArgs(args)));
  // Cut output is refused here, before a parser can report it as broken JSON.
  if (out.StdoutTruncated) {
    return base::Fail(base::MakeError("output longer than " +
                                      std::to_string(platform::kDefaultMaxOutput) + " bytes")
                          .Wrap("podman " + joinArgs(args)));
  }
  return std::move(out.Stdout);
}

// Only success is remembered: after a failure the next call asks the program again. The path
// lookup comes first, so a missing program starts no process.
bool PodmanCLIClient::IsAvailable() {
  if (answered_) return true;
  const bool answered = platform::LookPath(binary_).has_value() &&
                        run(base::Context::Background(), {"info", "--format", "{{.Host.Arch}}"});
  answered_ = answered;
  return answered;
}

base::Result<std::vector<Container>> PodmanCLIClient::ListContainers(const base::Context& ctx) {
  auto out = run(ctx, {"ps", "--all", "--format", "json"});
  // The flag follows the run and not the parse: a program that exits cleanly with an unreadable
  // listing still counts as answering. A failed run makes the next IsAvailable ask "podman info".
  answered_ = out.has_value();
  if (!out) return base::Fail(out.error());
  auto list = parsePodmanPS(*out);
  if (!list) return base::Fail(list.error().Wrap("parse podman ps output"));
  return list;
}

base::Result<ContainerStats> PodmanCLIClient::GetContainerStats(const base::Context& ctx,
                                                                const std::string& id) {
  // "--" ends the options, so an id cannot pass for one.
  auto out = run(ctx, {"stats", "--no-stream", "--format", "json", "--", id});
  // The availability flag is left alone, because the run also fails when just this container is
  // gone.
  if (!out) return base::Fail(out.error());
  return parsePodmanStats(id, *out);
}

}  // namespace stelvarin::collectors::container
