// kopia: Harborkeep's own engine, for machines without the real Kopia program.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return hk::standin::run_kopia(args, stdout, stderr);
}
