#include "dsm/dsm.h"

#include <sys/stat.h>

namespace stelvarin::dsm {

bool Is(const std::string& marker) {
  struct stat st;
  return ::stat(marker.c_str(), &st) == 0;
}

}  // namespace stelvarin::dsm
