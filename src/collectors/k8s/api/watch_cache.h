#pragma once

// The list-then-watch cache: one reflector per cached kind lists the collection once, follows a
// watch stream from the list's resource version, resumes after a stream ends, lists again when
// the server says the version can no longer be followed, and backs off while the server fails.
// Readers take the store's shared records (object_list.h) and ask whether the cache can be
// trusted (current).

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/decode.h"
#include "collectors/k8s/api/object_list.h"
#include "collectors/k8s/api/objects.h"
#include "log/logger.h"

namespace stelvarin::collectors::k8s {

// The error an ERROR event produces wraps this kind; run lists again on it.
inline constexpr base::ErrorKind errRelist{"watch requires a re-list"};
// A watch that would take its store past the list's bounds ends with this kind ("k8s cache of
// <path> exceeds <n> objects", or bytes); run marks the kind not current and lists again after
// the backoff, under the list's own bounds.
inline constexpr base::ErrorKind errCacheFull{"watch cache full"};

// The object of an ERROR event.
struct watchErrorStatus {
  int64_t Code = 0;
  std::string Message;
};
const decode::Type& decodeType(const watchErrorStatus*);

// The status text of an ERROR event's object: "<code> <message>", or "undecodable status".
std::string watchErrorMessage(std::string_view raw);

// A reader-writer lock that lets a waiting writer in before new readers: readers that list a
// whole store again and again must not keep the reflector from applying events (the default
// lock of the platform prefers readers).
class rwMutex {
 public:
  rwMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~rwMutex() { pthread_rwlock_destroy(&lock_); }
  rwMutex(const rwMutex&) = delete;
  rwMutex& operator=(const rwMutex&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// The records of one kind by key, with an estimate of the memory they take. Each record is an
// immutable shared object: only the reflector's own task writes, and it puts a new object in
// place of a changed one, so readers hold what they read without a copy and without the lock.
template <class T>
class store {
 public:
  using pointer = std::shared_ptr<const T>;
  using Map = std::unordered_map<std::string, pointer>;

  // Which bound a put would pass.
  enum class over { kNone, kObjects, kBytes };

  // About how much memory an entry takes: the record, its key, the node holding them and the
  // shared object's counts.
  static size_t entryBytes(const std::string& key, const T& record) {
    return decode::Footprint(record) + sizeof(std::string) + decode::textHeapBytes(key) +
           3 * sizeof(void*) + sizeof(pointer) + 2 * sizeof(void*);
  }

  // Swaps in a whole new map in one step; the old one is freed outside the lock.
  void replace(Map items) {
    size_t bytes = 0;
    for (const auto& [k, v] : items) bytes += entryBytes(k, *v);
    {
      std::unique_lock lock(mu_);
      items_.swap(items);
      bytes_ = bytes;
    }
  }
  void put(std::string key, T record) {
    putWithin(std::move(key), std::move(record), SIZE_MAX, SIZE_MAX);
  }
  // Puts the record unless the store would then hold more than max_objects records or more
  // than max_bytes by estimate; then nothing changes and the bound is returned.
  over putWithin(std::string key, T record, size_t max_objects, size_t max_bytes) {
    const size_t add = entryBytes(key, record);
    pointer p = std::make_shared<const T>(std::move(record));
    pointer replaced;  // freed after the lock is released, unless a reader still holds it
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    const size_t old = it == items_.end() ? 0 : entryBytes(it->first, *it->second);
    if (it == items_.end() && items_.size() >= max_objects) return over::kObjects;
    if (bytes_ - old + add > max_bytes) return over::kBytes;
    bytes_ = bytes_ - old + add;
    if (it == items_.end()) {
      items_.emplace(std::move(key), std::move(p));
    } else {
      replaced = std::exchange(it->second, std::move(p));
    }
    return over::kNone;
  }
  // ("delete" in the other Parts' words; an absent key changes nothing.)
  void remove(const std::string& key) {
    pointer removed;  // freed after the lock is released, unless a reader still holds it
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return;
    bytes_ -= entryBytes(it->first, *it->second);
    removed = std::move(it->second);
    items_.erase(it);
  }
  // All records as they are now, in no defined order. The lock is held only while the pointers
  // are taken.
  objectList<T> list() const {
    std::vector<pointer> out;
    std::shared_lock lock(mu_);
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(v);
    lock.unlock();
    return objectList<T>(std::move(out));
  }
  // The record under key as it is now; null when there is none.
  pointer get(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    return it->second;
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }
  // The estimate of the memory the records take.
  size_t bytes() const {
    std::shared_lock lock(mu_);
    return bytes_;
  }

 private:
  mutable rwMutex mu_;
  Map items_;
  size_t bytes_ = 0;  // the entries' entryBytes, summed
};

// What a reflector takes from its surroundings; tests replace them to run without waiting.
struct ReflectorOptions {
  // Its wall time dates the sync marks, its steady time measures how long a watch lasted, and
  // the waits of sleepBackoff sleep on it.
  std::shared_ptr<const base::Clock> Clock = base::RealClock();
  // A watch that lasted this long resets the backoff even without an event.
  base::Duration ProductiveWatch = std::chrono::seconds(5);
};

inline constexpr base::Duration kInitialBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kMaxBackoff = std::chrono::seconds(30);

// What watch returns: the last resource version seen (empty when no event carried one), the
// number of events and the error that ended it.
struct watchResult {
  std::string version;
  int64_t events = 0;
  base::Error err;
};

// The pure part of run after a watch: what the next pass does.
struct watchOutcome {
  std::string version;  // the version the next watch starts from; empty: list first
  bool relist = false;
  bool reset_backoff = false;  // else the next pass waits the backoff first
  bool error_only = false;     // the watch ended at once with an ERROR as its only event
};

// Decides the next pass after a watch from `version` that lasted `lasted`. An ERROR event makes
// the next pass list at once; but when the watch that follows an error-triggered list again ends
// at once with an ERROR as its only event (previous_error_only), the backoff is not reset, so an
// API server that answers every watch that way gets a list per backoff step and no tight loop.
watchOutcome decideAfterWatch(const watchResult& w, const std::string& version,
                              base::Duration lasted, base::Duration productive,
                              bool previous_error_only);

template <class T>
class reflector {
 public:
  using KeyFunc = std::function<std::string(const T&)>;

  reflector(std::shared_ptr<const Client> client, std::string path, KeyFunc keyOf,
            log::Logger logger, std::function<void()> onSync = {}, ReflectorOptions opts = {})
      : client_(std::move(client)),
        path_(std::move(path)),
        keyOf_(std::move(keyOf)),
        logger_(std::move(logger)),
        onSync_(std::move(onSync)),
        opts_(std::move(opts)) {}
  reflector(const reflector&) = delete;
  reflector& operator=(const reflector&) = delete;

  const std::string& path() const { return path_; }
  k8s::store<T>& store() { return store_; }
  const k8s::store<T>& store() const { return store_; }

  // The task body: returns only when the context ends, without a log line then.
  void run(const base::Context& ctx) {
    base::Duration backoff = kInitialBackoff;
    std::string version;
    bool previous_error_only = false;
    bool full_logged = false;
    while (!ctx.Done()) {
      if (version.empty()) {
        auto listed = listAll(ctx);
        if (!listed) {
          if (ctx.Done()) return;
          logger_.Warn("k8s reflector list failed",
                       {{"path", path_}, log::ErrAttr(listed.error())});
          backoff = sleepBackoff(ctx, backoff);
          continue;
        }
        version = *listed;
      }
      base::SteadyTime start = opts_.Clock->Steady();
      watchResult w = watch(ctx, version);
      if (ctx.Done()) return;
      watchOutcome next = decideAfterWatch(w, version, opts_.Clock->Steady() - start,
                                           opts_.ProductiveWatch, previous_error_only);
      previous_error_only = next.error_only;
      const bool full = base::Is(w.err, errCacheFull);
      if (full && !full_logged) {
        // Once until a watch ends some other way: a store that fills again after every list
        // would say the same at every backoff step.
        full_logged = true;
        logger_.Warn("k8s watch cache full; listing again", {{"path", path_}, log::ErrAttr(w.err)});
      } else if (next.relist) {
        logger_.Debug("k8s watch needs a re-list", {{"path", path_}, log::ErrAttr(w.err)});
      } else {
        logger_.Debug("k8s watch ended; resuming",
                      {{"path", path_}, {"resource_version", next.version}, log::ErrAttr(w.err)});
      }
      if (!full) full_logged = false;
      version = next.version;
      if (next.reset_backoff) {
        backoff = kInitialBackoff;
      } else {
        backoff = sleepBackoff(ctx, backoff);
      }
    }
  }

  // Lists the collection page by page into a new map (a later duplicate key wins) and swaps it
  // in; a list that fails or does not decode leaves the store as it was. Items that do not
  // decode are left out, with one warning for the list. Returns the version of the list's last
  // page.
  base::Result<std::string> listAll(const base::Context& ctx) {
    typename k8s::store<T>::Map items;
    items.reserve(store_.size());  // a re-list brings about as many as the store holds
    decode::Skipped skipped;
    auto version = client_->template ListPages<T>(
        ctx, path_,
        [&](std::vector<T>& page) -> base::Status {
          for (T& item : page) {
            std::string key = keyOf_(item);
            items.insert_or_assign(std::move(key), std::make_shared<const T>(std::move(item)));
          }
          return base::Ok();
        },
        [&] { items.clear(); }, &skipped);
    if (!version) return base::Fail(version.error());
    if (skipped.count > 0) {
      logger_.Warn("skipped undecodable object in " + path_,
                   {{"path", path_}, {"count", skipped.count}, {"error", skipped.first}});
    }
    store_.replace(std::move(items));
    full_.store(false);
    markSynced();
    return version;
  }

  // Follows one watch stream from version (none when empty).
  watchResult watch(const base::Context& ctx, const std::string& version) {
    watchResult out;
    auto stream = client_->Watch(ctx, path_, version);
    if (!stream) {
      out.err = stream.error();
      return out;
    }
    markSynced();
    watching_.store(true);
    struct Done {
      reflector* r;
      Stream* s;
      ~Done() {
        s->Close();
        r->watching_.store(false);
      }
    } done{this, stream->get()};
    while (true) {
      auto ev = (*stream)->Next();
      if (!ev) {
        out.err = ev.error();
        return out;
      }
      markSynced();
      ++out.events;
      if (ev->Type == "ERROR") {
        out.version.clear();
        out.err = base::MakeError(errRelist, std::string(errRelist.name) + ": error event on " +
                                                 path_ + ": " + watchErrorMessage(ev->Object));
        return out;
      }
      std::string seen;
      bool decoded = false;
      if (ev->Type == "ADDED" || ev->Type == "MODIFIED" || ev->Type == "DELETED") {
        T record;
        if (decode::Decode(ev->Object, record)) {
          decoded = true;
          // The record holds the probe's one field: no second pass for the version.
          seen = record.Metadata.ResourceVersion;
          if (ev->Type == "DELETED") {
            store_.remove(keyOf_(record));
          } else {
            // A watch brings objects without the bounds of a list: the store keeps them.
            const ClientOptions& bounds = client_->options();
            std::string key = keyOf_(record);
            auto over = store_.putWithin(std::move(key), std::move(record), bounds.MaxListObjects,
                                         bounds.MaxListBytes);
            if (over != k8s::store<T>::over::kNone) {
              full_.store(true);
              const bool objects = over == k8s::store<T>::over::kObjects;
              out.version.clear();
              out.err = base::MakeError(
                  errCacheFull,
                  "k8s cache of " + path_ + " exceeds " +
                      std::to_string(objects ? bounds.MaxListObjects : bounds.MaxListBytes) +
                      (objects ? " objects" : " bytes"));
              return out;
            }
          }
        }
      }
      if (!decoded) {
        ResourceVersionProbe probe;
        if (decode::Decode(ev->Object, probe)) seen = std::move(probe.Metadata.ResourceVersion);
      }
      if (!seen.empty()) out.version = std::move(seen);
    }
  }

  // Records a sync mark and runs the callback.
  void markSynced() {
    syncedAt_.store(base::UnixNanos(opts_.Clock->Now()));
    if (onSync_) onSync_();
  }

  // The time of the last sync mark; the zero time when there was none.
  base::Time lastSynced() const {
    int64_t ns = syncedAt_.load();
    if (ns == 0) return base::Time{};
    return base::Time(
        std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(ns)));
  }

  // Whether readers may trust the cache: never before the first sync nor while a watch left the
  // store at its bounds (until a list succeeds), always while a stream is open, otherwise while
  // the last mark is younger than max_age.
  bool current(base::Time now, base::Duration max_age) const {
    int64_t ns = syncedAt_.load();
    if (ns == 0 || full_.load()) return false;
    if (watching_.load()) return true;
    return base::UnixNanos(now) - ns < max_age.count();
  }

  bool watching() const { return watching_.load(); }

  // Waits d (or until the context ends) and returns the next backoff: twice d, at most 30 s.
  base::Duration sleepBackoff(const base::Context& ctx, base::Duration d) const {
    opts_.Clock->Sleep(ctx, d);
    return std::min<base::Duration>(d * 2, kMaxBackoff);
  }

 private:
  std::shared_ptr<const Client> client_;
  std::string path_;
  KeyFunc keyOf_;
  k8s::store<T> store_;
  log::Logger logger_;
  std::function<void()> onSync_;
  std::atomic<int64_t> syncedAt_{0};
  std::atomic<bool> watching_{false};
  std::atomic<bool> full_{false};  // a watch stopped at the store's bounds; cleared by a list
  ReflectorOptions opts_;
};

// A reflector with an empty store, never synced, not watching.
template <class T>
std::shared_ptr<reflector<T>> newReflector(std::shared_ptr<const Client> client, std::string path,
                                           typename reflector<T>::KeyFunc keyOf, log::Logger logger,
                                           std::function<void()> onSync = {},
                                           ReflectorOptions opts = {}) {
  return std::make_shared<reflector<T>>(std::move(client), std::move(path), std::move(keyOf),
                                        std::move(logger), std::move(onSync), std::move(opts));
}

// The last sync mark of a reflector that may be absent: the zero time then.
template <class T>
base::Time lastSynced(const reflector<T>* r) {
  return r == nullptr ? base::Time{} : r->lastSynced();
}

}  // namespace stelvarin::collectors::k8s
