/*
 * Names the calling thread, cutting first because Linux refuses names over 15 bytes.
 */
#include "base/thread.h"

#include <pthread.h>

#include <string>

#include "base/strings.h"

namespace stelvarin::base {

void SetThreadName(std::string_view name) {
  std::string cut(CutUTF8(name, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace stelvarin::base
