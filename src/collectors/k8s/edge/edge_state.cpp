// The edge tracker's state file: what was learned per ingress, kept across restarts.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/decimal.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/trusted_open.h"
#include "collectors/k8s/edge/edge.h"

namespace stelvarin::collectors::k8s {

namespace {

// The state file is the agent's own; anything larger is not one it wrote.
constexpr size_t kMaxStateBytes = 64 << 20;

using base::Json;

using base::MemberFold;

// Gives back a bare Error, so callers wrap it in base::Fail. The text names the field, the JSON
// type found and the type wanted.
base::Error typeError(std::string_view what, const Json& j, std::string_view want) {
  return base::Error(std::string(what) + ": " + base::JsonTypeName(j) + ", want " +
                     std::string(want));
}

// Accepts integers that fit int64_t. A fraction such as 1.5 gives "not a whole number", while a
// string, list or other non-number gives the type error that names what was found.
base::Result<int64_t> wholeNumber(const Json& j, std::string_view what) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  // The JSON library keeps non-negative integers as unsigned. A value above INT64_MAX, such as
  // 9223372036854775808, falls through to the "not a whole number" error instead of wrapping to a
  // negative count.
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  if (j.is_number()) return base::Fail(std::string(what) + ": not a whole number");
  return base::Fail(typeError(what, j, "number"));
}

// Hands back the whole ParsedTime, offset included, so a loaded time can be written again with the
// offset it had.
base::Result<base::ParsedTime> timeValue(const Json& j, std::string_view what) {
  if (!j.is_string()) return base::Fail(typeError(what, j, "string"));
  auto t = base::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) return base::Fail(base::Wrap(t.error(), std::string(what)));
  return *t;
}

// The key serves only the error text. A missing or null "sizes" or "types" leaves that map empty,
// but one bad entry fails the whole shape, and with it the whole state.
base::Result<notFoundShape> decodeShape(const Json& j, const std::string& key) {
  notFoundShape s;
  if (!j.is_object()) return base::Fail(typeError("shape " + base::Quote(key), j, "object"));
  if (const Json* sizes = MemberFold(j, "sizes"); sizes != nullptr && !sizes->is_null()) {
    if (!sizes->is_object()) return base::Fail(typeError("sizes", *sizes, "object"));
    for (auto it = sizes->begin(); it != sizes->end(); ++it) {
      std::string_view k = it.key();
      // Decimal, with an optional sign.
      auto parsed = base::ParseDecimal<int64_t>(k, {.sign = true});
      // Two spellings of one number, such as "5" and "+5", land on the same size, and the one
      // visited last keeps its count.
      if (!parsed) return base::Fail("invalid size " + base::Quote(k));
      const int64_t size = *parsed;
      // A null count keeps its size with a count of zero. This differs from a null shape, which
      // decodeEdgeState leaves out altogether.
      if (it.value().is_null()) {
        s.Sizes[size] = 0;
        continue;
      }
      auto n = wholeNumber(it.value(), "size count");
      if (!n) return base::Fail(n.error());
      s.Sizes[size] = *n;
    }
  }
  if (const Json* types = MemberFold(j, "types"); types != nullptr && !types->is_null()) {
    if (!types->is_object()) return base::Fail(typeError("types", *types, "object"));
    for (auto it = types->begin(); it != types->end(); ++it) {
      if (it.value().is_null()) {
        s.Types[it.key()] = 0;
        continue;
      }
      auto n = wholeNumber(it.value(), "type count");
      if (!n) return base::Fail(n.error());
      s.Types[it.key()] = *n;
    }
  }
  return s;
}

// Without a "first_seen" the default time stays in place. Addresses are taken as they stand, with
// no limit on their number and no check of the key's form.
base::Result<actionLearning> decodeLearning(const Json& j, const std::string& key) {
  actionLearning l;
  if (!j.is_object()) {
    return base::Fail(typeError("server action " + base::Quote(key), j, "object"));
  }
  if (const Json* fs = MemberFold(j, "first_seen"); fs != nullptr && !fs->is_null()) {
    auto t = timeValue(*fs, "first_seen");
    if (!t) return base::Fail(t.error());
    l.FirstSeen = *t;
  }
  if (const Json* a = MemberFold(j, "action_addresses"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return base::Fail(typeError("action_addresses", *a, "object"));
    for (auto it = a->begin(); it != a->end(); ++it) {
      // The address stays in the map with a default time, just as a null count stays as zero.
      if (it.value().is_null()) {
        l.Addresses[it.key()] = base::ParsedTime{};
        continue;
      }
      auto t = timeValue(it.value(), "action address");
      if (!t) return base::Fail(t.error());
      l.Addresses[it.key()] = *t;
    }
  }
  return l;
}

// The offset goes along with the instant: 14:40:00.5 UTC with an offset of 20700 seconds is
// written as 20:25:00.5+05:45.
Json encodeTime(const base::ParsedTime& t) {
  return base::FormatRFC3339NanoOffset(t.time, t.offset_seconds);
}

}  // namespace

// Both Save and loadEdgeTracker take the path from here, so they can't drift apart.
std::string edgeStatePath(const std::string& spool_dir) { return spool_dir + "/edge/state.json"; }

namespace {

// Works on references to the maps, which lets Save pass the tracker's own members while it holds
// the lock. Empty maps are left out, so a tracker that learned nothing is written as {"v":1}.
std::string encodeMaps(int64_t v,
                       const std::map<std::string, notFoundShape, std::less<>>& shape_map,
                       const std::map<std::string, actionLearning, std::less<>>& learning_map) {
  Json j = Json::object();
  j["v"] = v;
  if (!shape_map.empty()) {
    Json shapes = Json::object();
    for (const auto& [key, shape] : shape_map) {
      // Decimal keys in text order, as a sorted JSON object has them.
      std::map<std::string, int64_t> sizes;
      // Sizes -1, 20 and 1500 in number order become "-1", "1500", "20" in text order.
      for (const auto& [size, n] : shape.Sizes) sizes[std::to_string(size)] = n;
      Json sj = Json::object();
      // "sizes" is written even when it is empty, unlike "types" and "action_addresses".
      Json sizes_j = Json::object();
      for (const auto& [k, n] : sizes) sizes_j[k] = n;
      sj["sizes"] = std::move(sizes_j);
      if (!shape.Types.empty()) {
        Json types = Json::object();
        for (const auto& [t, n] : shape.Types) types[t] = n;
        sj["types"] = std::move(types);
      }
      shapes[key] = std::move(sj);
    }
    j["shapes"] = std::move(shapes);
  }
  if (!learning_map.empty()) {
    Json learning = Json::object();
    for (const auto& [key, l] : learning_map) {
      Json lj = Json::object();
      lj["first_seen"] = encodeTime(l.FirstSeen);
      if (!l.Addresses.empty()) {
        Json a = Json::object();
        for (const auto& [h, t] : l.Addresses) a[h] = encodeTime(t);
        lj["action_addresses"] = std::move(a);
      }
      learning[key] = std::move(lj);
    }
    j["server_actions"] = std::move(learning);
  }
  return base::Dump(j);
}

}  // namespace

// V is written as given, but decodeEdgeState reads back only version 1.
std::string encodeEdgeState(const edgeState& state) {
  return encodeMaps(state.V, state.Shapes, state.Learning);
}

// All or nothing: the first bad member fails the whole text, so a caller never gets half of a
// state. Members it doesn't look up are ignored.
base::Result<edgeState> decodeEdgeState(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return base::Fail(typeError("state", j, "object"));
  edgeState s;
  // Cleared first so that a missing or null "v" is refused as version 0 and can't pass on a
  // default.
  s.V = 0;
  if (const Json* v = MemberFold(j, "v"); v != nullptr && !v->is_null()) {
    auto n = wholeNumber(*v, "v");
    if (!n) return base::Fail(n.error());
    s.V = *n;
  }
  // Checked before any map is read, so data of another version is not interpreted by these rules.
  if (s.V != 1) return base::Fail("unsupported version " + std::to_string(s.V));
  if (const Json* shapes = MemberFold(j, "shapes"); shapes != nullptr && !shapes->is_null()) {
    if (!shapes->is_object()) return base::Fail(typeError("shapes", *shapes, "object"));
    for (auto it = shapes->begin(); it != shapes->end(); ++it) {
      if (it.value().is_null()) continue;
      auto shape = decodeShape(it.value(), it.key());
      if (!shape) return base::Fail(shape.error());
      s.Shapes[it.key()] = std::move(*shape);
    }
  }
  if (const Json* l = MemberFold(j, "server_actions"); l != nullptr && !l->is_null()) {
    if (!l->is_object()) return base::Fail(typeError("server_actions", *l, "object"));
    for (auto it = l->begin(); it != l->end(); ++it) {
      if (it.value().is_null()) continue;
      auto learning = decodeLearning(it.value(), it.key());
      if (!learning) return base::Fail(learning.error());
      s.Learning[it.key()] = std::move(*learning);
    }
  }
  return s;
}

// The text is built under mu_ and written after the lock is released, so a slow disk doesn't hold
// up other users of the tracker. The version is the literal 1 that decodeEdgeState demands.
base::Status edgeTracker::Save(const std::string& spool_dir) {
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = encodeMaps(1, shapes_, actions_);
  }
  const std::string path = edgeStatePath(spool_dir);
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.temp_prefix = "state.json.tmp";
  // Never through a symbolic link or a directory that another user may write.
  return base::WriteFileAtomicTrusted(path, text, opts, 0700);
}

// Hands back a usable tracker on every path. A state that can't be read or decoded costs what was
// learned, not the start of the collector.
std::unique_ptr<edgeTracker> loadEdgeTracker(const std::string& spool_dir, size_t max_sources,
                                             const log::Logger& logger,
                                             std::shared_ptr<const base::Clock> clock) {
  auto t = std::make_unique<edgeTracker>(max_sources, std::move(clock));
  t->SetLogger(logger);
  // With an empty directory the path would become /edge/state.json at the file system root, so
  // this must return before the path is built.
  if (spool_dir.empty()) return t;
  const std::string path = edgeStatePath(spool_dir);
  // Read only from where Save writes: never through a symbolic link, nor from a file or
  // directory that another user may change, since the learned shapes decide what is exposed.
  auto text = base::ReadTrustedFile(path, kMaxStateBytes);
  // No file yet is the normal first start and stays silent. Other read errors go on to the warning
  // below.
  if (!text && base::Is(text.error(), base::kNotExist)) return t;
  // Folds a read error and a decode error into one Result, so a single branch logs both.
  base::Result<edgeState> state =
      text ? decodeEdgeState(*text) : base::Result<edgeState>(base::Fail(text.error()));
  if (!state) {
    logger.Warn("kubernetes: ingress log state unreadable; learning starts over",
                {{"path", path}, log::ErrAttr(state.error())});
    return t;
  }
  // Reached only with a fully decoded state, so a failed load leaves the tracker empty rather than
  // partly filled.
  t->prime(std::move(*state));
  return t;
}

}  // namespace stelvarin::collectors::k8s
