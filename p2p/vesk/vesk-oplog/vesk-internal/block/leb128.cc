/*
 * Reads LEB128 values of either width through one template over the shared reader, turning its
 * faults into the block decoders' texts.
 */
#include "vesk-internal/block/leb128.h"

#include "support/record/leb128.h"

namespace vesk_internal::block {

namespace {

template <class U>
std::expected<U, std::string_view> read(ByteView& in) {
  auto v = support::leb128::read_unsigned<U>(in, support::leb128::Length::Any);
  // Any fault but End is reported as a value too large for U.
  if (!v) return std::unexpected(v.error() == support::leb128::Fault::End ? kFillWholeBuffer : kTooLarge);
  return *v;
}

}  // namespace

std::expected<std::uint64_t, std::string_view> read_uleb64(ByteView& in) { return read<std::uint64_t>(in); }

std::expected<std::uint32_t, std::string_view> read_uleb32(ByteView& in) { return read<std::uint32_t>(in); }

}  // namespace vesk_internal::block
