/*
 * Exercises the chunker on pseudo-random data with small sizes, so that a 1 MiB input gives many
 * chunks. Fixed seeds make each run cut the same bytes.
 */
#include "chunker.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace hk::standin {
namespace {

Bytes random_data(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

// Cuts `data` the way a file is stored: a window of max_size at each chunk start.
std::vector<Bytes> split(const Chunker& chunker, const Bytes& data) {
  // next_cut only returns a length, so this loop moves the window itself. It ends because a cut is
  // never 0 while data is left.
  std::vector<Bytes> chunks;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t window = std::min(chunker.params().max_size, data.size() - pos);
    std::size_t cut = chunker.next_cut(ByteView(data.data() + pos, window));
    chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                        data.begin() + static_cast<std::ptrdiff_t>(pos + cut));
    pos += cut;
  }
  return chunks;
}

const ChunkerParams kSmall{1024, 4096, 16384};

TEST(Chunker, SizesStayWithinBoundsAndCoverTheInput) {
  Chunker chunker(kSmall);
  Bytes data = random_data(1 << 20, 1);
  auto chunks = split(chunker, data);
  std::size_t total = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    total += chunks[i].size();
    EXPECT_LE(chunks[i].size(), kSmall.max_size);
    // The last chunk takes whatever remains, so only the earlier ones must reach the minimum.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].size(), kSmall.min_size);
    }
  }
  EXPECT_EQ(total, data.size());
  // Normalised chunking keeps the average near the target.
  double average = static_cast<double>(data.size()) / static_cast<double>(chunks.size());
  EXPECT_GT(average, kSmall.avg_size * 0.5);
  EXPECT_LT(average, kSmall.avg_size * 2.0);
}

TEST(Chunker, AnEditMovesOnlyNearbyBoundaries) {
  Chunker chunker(kSmall);
  Bytes original = random_data(1 << 20, 2);
  for (std::size_t where : {std::size_t{100}, original.size() / 2, original.size() - 10}) {
    Bytes edited = original;
    edited[where] ^= 0xff;  // a one-byte change
    // For where = 100 the extra byte goes in at 33 and shifts everything after it, so later chunks
    // match only if cuts follow content, not offsets.
    edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(where / 3),
                  0x42);  // and an insertion
    auto before = split(chunker, original);
    auto after = split(chunker, edited);
    std::set<Bytes> known(before.begin(), before.end());
    std::size_t fresh = 0;
    // Chunks are compared by content, wherever they now start.
    for (const auto& c : after) fresh += known.contains(c) ? 0 : 1;
    EXPECT_LE(fresh, 6u) << "edit at " << where << " of " << after.size() << " chunks";
  }
}

TEST(Chunker, ShortAndEmptyInputsAreOneChunk) {
  Chunker chunker(kSmall);
  // Exactly min_size is the largest input returned whole without hashing.
  Bytes data = random_data(kSmall.min_size, 3);
  EXPECT_EQ(chunker.next_cut(data), data.size());
  EXPECT_EQ(chunker.next_cut(ByteView()), 0u);
}

}  // namespace
}  // namespace hk::standin
