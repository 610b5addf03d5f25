/*
 * Turns the tripwire's canary hashes and folder baselines into JSON text and back, and keeps that
 * text in a file. Loading runs loadState, decodeState and then one record decoder per entry; the
 * first bad entry rejects the whole document, so a caller gets either all of a file's records or
 * an empty state. Saving runs encodeState and replaces the file atomically. Both directions pass
 * times through formatStateTime and parseStateTime, which have to agree on how the zero time is
 * spelled.
 */
#include "collectors/tripwire/state.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/re2.h"
#include "base/trusted_open.h"

namespace stelvarin::collectors::tripwire {

namespace {

// 0001-01-01T00:00:00Z in Unix seconds.
constexpr int64_t kZeroUnixSeconds = -62135596800;
constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// The state nests four levels deep; anything much deeper is not a state file.
constexpr int kMaxDepth = 16;

// Scans the raw bytes once without recursion, so the depth limit applies before the JSON parser
// sees the text. Depth 16 passes and the seventeenth open bracket returns true. Malformed text is
// not judged here: surplus closing brackets just lower the count.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // An escape hides the next character, so the quote in "a\"[" does not end the string and the
      // bracket after it is not counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// Yields kZeroTime for an absent member, so a record without the key decodes like a default one;
// text that does not parse is an error, not zero.
base::Result<base::Time> timeMember(const base::Json& obj, std::string_view key) {
  auto s = base::GetString(obj, key);
  if (!s) return base::Fail(s.error());
  if (!s->has_value()) return kZeroTime;
  auto t = parseStateTime(**s);
  if (!t) return base::Fail(t.error());
  return *t;
}

base::Result<int64_t> intMember(const base::Json& obj, std::string_view key) {
  auto v = base::GetInt(obj, key);
  if (!v) return base::Fail(v.error());
  return v->value_or(0);
}

base::Status decodeCanary(const base::Json& j, canaryBaseline& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) {
    return base::Fail(std::string("canary record has type ") + base::JsonTypeName(j) +
                      ", want object");
  }
  auto sum = base::GetString(j, "sha256");
  if (!sum) return base::Fail(sum.error());
  out.SHA256 = sum->value_or("");
  auto size = intMember(j, "size");
  if (!size) return base::Fail(size.error());
  out.Size = *size;
  auto first = timeMember(j, "first_seen");
  if (!first) return base::Fail(first.error());
  out.FirstSeen = *first;
  return base::Ok();
}

base::Status decodeFolder(const base::Json& j, folderBaseline& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_object()) {
    return base::Fail(std::string("folder record has type ") + base::JsonTypeName(j) +
                      ", want object");
  }
  auto last = timeMember(j, "last_walk_start");
  if (!last) return base::Fail(last.error());
  out.LastWalkStart = *last;
  auto total = intMember(j, "total");
  if (!total) return base::Fail(total.error());
  out.Total = *total;
  auto errors = intMember(j, "errors");
  if (!errors) return base::Fail(errors.error());
  out.Errors = *errors;
  auto history = base::GetArray(j, "history");
  if (!history) return base::Fail(history.error());
  if (*history != nullptr) {
    for (const auto& e : **history) {
      // GetInt looks a member up by key, so each array element is wrapped in a one-member object
      // to get the same type and range checks as the other numbers.
      base::Json holder = base::Json::object();
      holder["v"] = e;
      auto v = base::GetInt(holder, "v");
      if (!v) return base::Fail("history: " + v.error().Text());
      out.History.push_back(v->value_or(0));
    }
  }
  return base::Ok();
}

}  // namespace

std::string formatStateTime(base::Time t) {
  // kZeroTime is base::Time::min(), which would otherwise be printed as an ordinary date centuries
  // after year 1.
  if (t == kZeroTime) return std::string(kZeroText);
  return base::FormatRFC3339Nano(t);
}

base::Result<base::Time> parseStateTime(std::string_view text) {
  auto p = base::ParseRFC3339Wide(text);
  if (!p) return base::Fail(p.error());
  // Compares the instant, not the text, so 0001-01-01T05:45:00+05:45 is the zero time too.
  if (p->unix_seconds == kZeroUnixSeconds && p->nanos == 0) return kZeroTime;
  return p->time;
}

// Paths come out sorted because the maps are; within a record the members keep the order in which
// they are assigned here, so reordering these lines changes the file.
std::string encodeState(const state& st) {
  base::Json canaries = base::Json::object();
  for (const auto& [path, b] : st.Canaries) {
    base::Json rec = base::Json::object();
    rec["sha256"] = b.SHA256;
    rec["size"] = b.Size;
    rec["first_seen"] = formatStateTime(b.FirstSeen);
    canaries[path] = std::move(rec);
  }
  base::Json folders = base::Json::object();
  for (const auto& [path, b] : st.Folders) {
    base::Json rec = base::Json::object();
    rec["last_walk_start"] = formatStateTime(b.LastWalkStart);
    rec["total"] = b.Total;
    rec["errors"] = b.Errors;
    // An empty history is written as null, which decodeFolder reads back as an empty vector.
    rec["history"] = b.History.empty() ? base::Json(nullptr) : base::Json(b.History);
    folders[path] = std::move(rec);
  }
  base::Json doc = base::Json::object();
  doc["canaries"] = std::move(canaries);
  doc["folders"] = std::move(folders);
  try {
    // A path need not be valid UTF-8, on which dump throws under its default handler; replace
    // writes U+FFFD for the bad bytes.
    return doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // Unreachable with the replace handler; an empty state is the safe text.
    return "{\n  \"canaries\": {},\n  \"folders\": {}\n}";
  }
}

base::Result<state> decodeState(std::string_view text) {
  // The cheap checks come first: size, then nesting, then the parse. Exactly 16777216 bytes pass;
  // loadState's read limit is one byte higher.
  if (text.size() > kMaxStateBytes) return base::Fail("state file too large");
  if (tooDeep(text)) return base::Fail("state file nested too deeply");
  auto doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  state out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return base::Fail(std::string("state has type ") + base::JsonTypeName(*doc) + ", want object");
  }
  auto canaries = base::GetObject(*doc, "canaries");
  if (!canaries) return base::Fail(canaries.error());
  if (*canaries != nullptr) {
    for (const auto& [path, rec] : (*canaries)->items()) {
      canaryBaseline b;
      if (auto st = decodeCanary(rec, b); !st) return base::Fail(st.error().Wrap(path));
      out.Canaries[path] = std::move(b);
    }
  }
  auto folders = base::GetObject(*doc, "folders");
  if (!folders) return base::Fail(folders.error());
  if (*folders != nullptr) {
    for (const auto& [path, rec] : (*folders)->items()) {
      folderBaseline b;
      if (auto st = decodeFolder(rec, b); !st) return base::Fail(st.error().Wrap(path));
      out.Folders[path] = std::move(b);
    }
  }
  return out;
}

state loadState(const std::string& path, const log::Logger& logger) {
  if (path.empty()) return {};
  // Read only from where save writes: never through a symbolic link, nor from a file or
  // directory that another user may change, since the baseline decides what counts as tampered.
  auto text = base::ReadTrustedFile(path, kMaxStateBytes + 1);
  if (!text) {
    // A missing file is the normal first run and stays silent; other read errors are logged, yet
    // still end in an empty state.
    if (!base::Is(text.error(), base::kNotExist)) {
      logger.Warn("tripwire baseline unreadable; relearning",
                  {{"path", path}, log::ErrAttr(text.error())});
    }
    return {};
  }
  auto st = decodeState(*text);
  if (!st) {
    logger.Warn("tripwire baseline is corrupt; relearning",
                {{"path", path}, log::ErrAttr(st.error())});
    return {};
  }
  return std::move(*st);
}

base::Status state::save(const std::string& path) const {
  if (path.empty()) return base::Ok();
  const std::string text = encodeState(*this);
  // Never through a symbolic link or a directory that another user may write.
  auto st = base::WriteFileAtomicTrusted(
      path, text, {.mode = 0600, .sync = false, .temp_prefix = ".tripwire-"}, 0700);
  if (st) return st;
  // An error naming the temporary file would differ in every collection by its random suffix,
  // and a failure that is logged once per distinct text would then be logged every time.
  static const RE2 temp_name(R"(\.tripwire-[0-9]+)");
  // For example, ".tripwire-48213" becomes ".tripwire-*", so Collector::Collect, which compares
  // this text with that of the last failure, recognises a repeat.
  std::string text_without_suffix = st.error().Text();
  RE2::GlobalReplace(&text_without_suffix, temp_name, ".tripwire-*");
  return base::Fail(base::Error(std::move(text_without_suffix), st.error()));
}

}  // namespace stelvarin::collectors::tripwire
