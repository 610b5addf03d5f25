#include "collectors/k8s/api/watch_cache.h"

namespace stelvarin::collectors::k8s {

const decode::Type& decodeType(const watchErrorStatus*) {
  using T = watchErrorStatus;
  static const decode::RecordType<T> t("Status", {
                                                     decode::member("code", &T::Code),
                                                     decode::member("message", &T::Message),
                                                 });
  return t;
}

std::string watchErrorMessage(std::string_view raw) {
  watchErrorStatus st;
  if (!decode::Decode(raw, st)) return "undecodable status";
  return std::to_string(st.Code) + " " + st.Message;
}

watchOutcome decideAfterWatch(const watchResult& w, const std::string& version,
                              base::Duration lasted, base::Duration productive,
                              bool previous_error_only) {
  watchOutcome out;
  bool error_event = base::Is(w.err, errRelist);
  bool full = base::Is(w.err, errCacheFull);
  // An ERROR event, or any answer outside 200-299 to the watch request: the version is gone.
  // A store at its bounds is listed again, under the list's bounds.
  out.relist = error_event || full || base::As<apiStatusError>(w.err) != nullptr;
  if (!out.relist) out.version = w.version.empty() ? version : w.version;
  bool quick = lasted < productive;
  out.error_only = error_event && w.events == 1 && quick;
  bool useful = w.events > 0 || !quick;
  // A store that fills again after every list is listed once per backoff step, not at once.
  out.reset_backoff = useful && !full && !(out.error_only && previous_error_only);
  return out;
}

}  // namespace stelvarin::collectors::k8s
