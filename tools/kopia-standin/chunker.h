// Content-defined chunking (FastCDC with a gear hash and normalised chunk sizes). Cut
// points depend only on the nearby bytes, so an edit inside a large file moves at most the
// one or two boundaries around it and every other chunk keeps its content id.
#pragma once

#include <cstddef>

#include "bytes.h"

namespace hk::standin {

struct ChunkerParams {
  std::size_t min_size = 256 << 10;
  std::size_t avg_size = 1 << 20;  // a power of two
  std::size_t max_size = 4 << 20;
};

class Chunker {
 public:
  // `params` must satisfy 64 <= min_size < avg_size < max_size, avg_size a power of two.
  explicit Chunker(ChunkerParams params);

  // Length of the chunk that starts at data[0]. `data` must hold max_size bytes, or every
  // byte that is left when the stream ends sooner. Never 0 for non-empty data.
  std::size_t next_cut(ByteView data) const;

  const ChunkerParams& params() const { return params_; }

 private:
  ChunkerParams params_;
  std::uint64_t mask_small_;  // harder to match: used before the average size
  std::uint64_t mask_large_;  // easier to match: used after it
};

}  // namespace hk::standin
