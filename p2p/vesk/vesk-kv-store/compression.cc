#include "vesk-kv-store/compression.h"

#include <lz4frame.h>
#include <xxhash.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "support/log.h"
#include "vesk-common/decode_budget.h"

namespace vesk_kv_store {

namespace {
constexpr int kCompressionLevel = 9;
}  // namespace

using vesk_common::VeskError;
using vesk_common::VeskResult;

VeskResult<CompressionType> compression_from_u8(std::uint8_t code) {
  switch (code) {
    case 0: return CompressionType::None;
    case 1: return CompressionType::LZ4;
  }
  return std::unexpected(VeskError::DecodeError(fmt::format("Invalid compression type: {}", code)));
}

std::string_view to_string(CompressionType type) { return type == CompressionType::LZ4 ? "LZ4" : "None"; }

namespace {

// The high-compression search keeps a quarter-megabyte state; made afresh
// for every block it was a large allocation per block of every save and
// snapshot. A few encoders are kept for reuse instead.
class Encoders {
 public:
  LZ4F_cctx* take() {
    {
      std::lock_guard held(lock_);
      if (!spare_.empty()) {
        LZ4F_cctx* ctx = spare_.back();
        spare_.pop_back();
        return ctx;
      }
    }
    LZ4F_cctx* ctx = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION))) throw std::bad_alloc();
    return ctx;
  }
  void give_back(LZ4F_cctx* ctx) {
    {
      std::lock_guard held(lock_);
      if (spare_.size() < kSpare) {
        spare_.push_back(ctx);
        return;
      }
    }
    LZ4F_freeCompressionContext(ctx);
  }

 private:
  static constexpr std::size_t kSpare = 2;
  std::mutex lock_;
  std::vector<LZ4F_cctx*> spare_;  // guarded by lock_
};

Encoders& encoders() {
  static auto* kept = new Encoders;
  return *kept;
}

void fail_compression(std::size_t code) {
  // The destination has the bound's room, so compression cannot fail.
  support::log::print_err("LZ4 compression failed: {}\n", LZ4F_getErrorName(code));
  std::abort();
}

}  // namespace

void compress(Bytes& out, ByteView in, CompressionType type) {
  if (type == CompressionType::None) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  LZ4F_preferences_t prefs{};
  // The smallest block that holds the input, as a whole-frame compression
  // picks it.
  prefs.frameInfo.blockSizeID = in.size() <= 65536     ? LZ4F_max64KB
                                : in.size() <= 262144  ? LZ4F_max256KB
                                : in.size() <= 1048576 ? LZ4F_max1MB
                                                       : LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.frameType = LZ4F_frame;
  prefs.frameInfo.contentSize = 0;
  prefs.frameInfo.dictID = 0;
  // Tables are written once and read many times (a note's saved file, every
  // snapshot sent): the high-compression search costs a few milliseconds
  // per snapshot and saves a fifth of the text's bytes where the fast one
  // finds almost nothing; reading is as fast either way.
  prefs.compressionLevel = kCompressionLevel;
  prefs.autoFlush = 1;
  const std::size_t start = out.size();
  out.resize(start + LZ4F_compressFrameBound(in.size(), &prefs));
  std::uint8_t* at = out.data() + start;
  std::size_t room = out.size() - start;
  LZ4F_cctx* ctx = encoders().take();
  std::size_t n = LZ4F_compressBegin(ctx, at, room, &prefs);
  std::size_t written = 0;
  if (!LZ4F_isError(n)) {
    written += n;
    n = LZ4F_compressUpdate(ctx, at + written, room - written, in.data(), in.size(), nullptr);
  }
  if (!LZ4F_isError(n)) {
    written += n;
    n = LZ4F_compressEnd(ctx, at + written, room - written, nullptr);
  }
  encoders().give_back(ctx);
  if (LZ4F_isError(n)) fail_compression(n);
  written += n;
  out.resize(start + written);
}

VeskResult<void> decompress(Bytes& out, ByteView in, CompressionType type, std::size_t limit) {
  if (type == CompressionType::None) {
    if (in.size() > limit) return std::unexpected(VeskError::DecodeError("decompressed block is too large"));
    out.insert(out.end(), in.begin(), in.end());
    return {};
  }
  // One decoder context per thread, reset for each input.
  struct Context {
    LZ4F_dctx* ctx = nullptr;
    Context() {
      if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) ctx = nullptr;
    }
    ~Context() { LZ4F_freeDecompressionContext(ctx); }
  };
  thread_local Context context;
  if (!context.ctx) return std::unexpected(VeskError::DecodeError("LZ4 decoder unavailable"));
  LZ4F_resetDecompressionContext(context.ctx);
  // Every block of one decode spends from one budget, in proportion to the
  // whole input: each block alone may not stand for more than its own limit.
  using vesk_common::DecodeBudget;
  limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, DecodeBudget::bytes_left()));
  const std::size_t start = out.size();
  std::size_t produced = 0;
  std::size_t pos = 0;
  std::size_t hint = 1;
  // Output grows only as the decoder produces it, so a frame cannot make us
  // reserve memory for a size it merely declares.
  std::size_t room = std::clamp<std::size_t>(in.size() * 4, 4096, std::size_t{1} << 20);
  while (pos < in.size()) {
    if (out.size() - start - produced < room / 2) {
      out.resize(start + produced + room);
      room *= 2;
    }
    std::size_t dst = out.size() - start - produced;
    std::size_t src = in.size() - pos;
    hint = LZ4F_decompress(context.ctx, out.data() + start + produced, &dst, in.data() + pos, &src, nullptr);
    if (LZ4F_isError(hint)) {
      out.resize(start);
      return std::unexpected(VeskError::DecodeError(LZ4F_getErrorName(hint)));
    }
    pos += src;
    produced += dst;
    if (produced > limit) {
      out.resize(start);
      return std::unexpected(VeskError::DecodeError("decompressed block is too large"));
    }
    // With room in the output the decoder always moves; guard all the same.
    if (src == 0 && dst == 0) break;
  }
  out.resize(start + produced);
  if (hint != 0) {
    out.resize(start);
    return std::unexpected(VeskError::DecodeError("LZ4 frame is incomplete"));
  }
  if (!DecodeBudget::take_bytes(produced)) {
    out.resize(start);
    return std::unexpected(VeskError::DecodeError("decompressed bytes out of proportion to the input"));
  }
  return {};
}

std::uint32_t checksum(ByteView bytes) { return XXH32(bytes.data(), bytes.size(), kChecksumSeed); }

}  // namespace vesk_kv_store
