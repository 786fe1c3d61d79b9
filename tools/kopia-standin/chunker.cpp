#include "chunker.h"

#include <algorithm>
#include <array>
#include <bit>

namespace hk::standin {

namespace {

// The gear table must never change: it decides where chunks are cut, and a different
// table would stop new snapshots from sharing chunks with old ones.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x48617262'6f724b70ull;  // fixed seed
  for (auto& entry : table) {
    // splitmix64
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    entry = z ^ (z >> 31);
  }
  return table;
}
constexpr auto kGear = make_gear_table();

// The top bits of the rolling value depend on the last 64 bytes; the low ones on far fewer.
constexpr std::uint64_t top_bits(int count) {
  return ~0ull << (64 - count);
}

}  // namespace

Chunker::Chunker(ChunkerParams params) : params_(params) {
  int bits = std::countr_zero(params_.avg_size);
  // Normalised chunking: two bits stricter before the average, two looser after it,
  // which narrows the spread of chunk sizes around the average.
  mask_small_ = top_bits(bits + 2);
  mask_large_ = top_bits(bits - 2);
}

std::size_t Chunker::next_cut(ByteView data) const {
  std::size_t n = std::min(data.size(), params_.max_size);
  if (n <= params_.min_size) return n;
  std::size_t normal = std::min(n, params_.avg_size);
  std::uint64_t hash = 0;
  std::size_t i = params_.min_size;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & mask_small_) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & mask_large_) == 0) return i + 1;
  }
  return n;
}

}  // namespace hk::standin
