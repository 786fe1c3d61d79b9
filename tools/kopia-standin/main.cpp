// kopia: Harborkeep's own engine, for machines without the real Kopia program.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
  // Pack buffers (16 MiB and more) are mapped and unmapped each time, so they go back as
  // soon as they are stored: the allocator's moving threshold would otherwise serve them
  // from heaps that keep what is freed. Chunk buffers (up to 4 MiB, many a second) stay
  // on the heaps, where mapping each one would cost more than compressing it.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  return hk::standin::run_kopia(args, stdout, stderr);
}
