#include <iostream>
#include <string>
#include <vector>

#include "cmd/stelvarin/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = stelvarin::cmd::Run(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
