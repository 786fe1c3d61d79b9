/*
 * Maps policy compression names to zstd levels, and compresses and expands chunk payloads. Each
 * thread makes its own compression and decompression contexts on first use and frees them when it
 * ends, so calls from several threads share no state.
 */
#include "compression.h"

#include <zstd.h>

#include <memory>

#include <fmt/format.h>

namespace hk::standin {

std::optional<int> compression_level(std::string_view name) {
  if (name == "none") return 0;
  if (name == "zstd-fastest") return 1;
  if (name == "zstd") return 3;
  if (name == "zstd-better-compression") return 9;
  if (name == "zstd-best-compression") return 19;
  return std::nullopt;
}

namespace {

// A context per thread: making one per chunk costs more than compressing a small chunk.
struct ContextFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* compress_context() {
  thread_local std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
  // zstd returns null here when it cannot get memory. zstd_compress has no error result to carry
  // that, so the process ends.
  if (!context) std::abort();
  return context.get();
}

ZSTD_DCtx* decompress_context() {
  thread_local std::unique_ptr<ZSTD_DCtx, ContextFree> context(ZSTD_createDCtx());
  if (!context) std::abort();
  return context.get();
}

}  // namespace

Bytes zstd_compress(ByteView data, int level) {
  // ZSTD_compressBound is the most this input can need, so the call cannot run out of room. The
  // buffer is cut to the real size afterwards.
  Bytes out(ZSTD_compressBound(data.size()));
  std::size_t size = ZSTD_compressCCtx(compress_context(), out.data(), out.size(), data.data(),
                                       data.size(), level);
  if (ZSTD_isError(size)) std::abort();  // only on a bad level, which compression_level rules out
  out.resize(size);
  return out;
}

std::optional<std::size_t> zstd_compress_to(ByteView data, int level, std::uint8_t* out,
                                            std::size_t capacity) {
  std::size_t size =
      ZSTD_compressCCtx(compress_context(), out, capacity, data.data(), data.size(), level);
  if (ZSTD_isError(size)) return std::nullopt;  // did not fit
  return size;
}

Result<Bytes> zstd_decompress(ByteView frame, std::size_t max_size) {
  // The size is read from the frame header and checked before anything is allocated: a frame
  // claiming 2 GiB under a 1 GiB limit is refused without reserving the memory.
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > max_size) {
    return fail("compressed data is damaged");
  }
  Bytes out(static_cast<std::size_t>(size));
  std::size_t got =
      ZSTD_decompressDCtx(decompress_context(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(got) || got != out.size()) {
    return fail(fmt::format("compressed data is damaged: {}", ZSTD_getErrorName(got)));
  }
  return out;
}

}  // namespace hk::standin
