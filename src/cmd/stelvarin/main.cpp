#include <cstdio>

#include "base/build_info.h"

int main() {
  std::printf("stelvarin %s\n", stelvarin::base::BuildVersion());
  return 0;
}
