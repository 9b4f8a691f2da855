/*
 * Builds, compares, hashes and serializes container identifiers, each either a root (name and
 * kind) or a normal one (peer, counter and kind). The variant's alternative decides the path in
 * nearly every method. There are two serial forms: bytes, where the top bit of the first byte
 * marks a root, and text that starts with "cid:". to_bytes and try_from_bytes mirror each other,
 * so a change to the layout must be made in both.
 */
#include "vesk-common/container_id.h"

#include <cstring>

#include "support/record/leb128.h"
#include "vesk-common/mergeable.h"
#include "vesk-common/panic.h"
#include "vesk-common/utf8.h"

namespace vesk_common {
namespace {

constexpr std::string_view kBadBytes = "Decode container id failed";

// Keeps the top bit clear, since to_bytes uses it as the root flag. Codes from 0x80 up all
// collapse to 0x7F, so their exact value does not survive the byte form.
std::uint8_t byte_code(ContainerType t) { return t.to_code() < 0x80 ? t.to_code() : 0x7F; }

}  // namespace

ContainerID ContainerID::new_root(std::string_view name, ContainerType kind) {
  if (!is_valid_root_container_name(name)) {
    panic("Invalid root container name, it should not be empty or contain '/' or '\\0'");
  }
  return root(InternalString(name), kind);
}

bool is_valid_root_container_name(std::string_view name) {
  // Names starting with kMergeablePrefix are refused as well, so new_root panics on them too.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && !name.starts_with(kMergeablePrefix);
}

ContainerType ContainerID::container_type() const {
  return std::visit([](const auto& v) { return v.kind; }, v_);
}

const InternalString& ContainerID::name() const {
  const Root* r = std::get_if<Root>(&v_);
  if (r == nullptr) panic("ContainerID::name on a normal container identifier");
  return r->name;
}

ID ContainerID::id() const {
  const Normal* n = std::get_if<Normal>(&v_);
  if (n == nullptr) panic("ContainerID::id on a root container identifier");
  return {n->peer, n->counter};
}

bool operator==(const ContainerID& a, const ContainerID& b) {
  // The std::get calls below rely on both sides holding the same alternative.
  if (a.v_.index() != b.v_.index()) return false;
  if (const auto* ra = std::get_if<ContainerID::Root>(&a.v_)) {
    const auto& rb = std::get<ContainerID::Root>(b.v_);
    return ra->kind == rb.kind && ra->name == rb.name;
  }
  const auto& na = std::get<ContainerID::Normal>(a.v_);
  const auto& nb = std::get<ContainerID::Normal>(b.v_);
  return na.peer == nb.peer && na.counter == nb.counter && na.kind == nb.kind;
}

void ContainerID::hash_into(FastHasher& h) const {
  // The hash covers the same fields as operator==, so equal identifiers hash alike. A field added
  // to one must be added to the other. The index keeps the two forms apart.
  h.write_u8(static_cast<std::uint8_t>(v_.index()));
  if (const auto* r = std::get_if<Root>(&v_)) {
    h.write_str(r->name.as_str());
  } else {
    const auto& n = std::get<Normal>(v_);
    h.write_u64(n.peer);
    h.write_i32(n.counter);
  }
  container_type().hash_into(h);
}

std::string ContainerID::debug() const {
  if (is_root()) return fmt::format("Root(\"{}\" {})", name(), container_type());
  return fmt::format("Normal({} {})", container_type(), id());
}

std::vector<std::uint8_t> ContainerID::to_bytes() const {
  std::vector<std::uint8_t> out;
  if (const auto* r = std::get_if<Root>(&v_)) {
    std::string_view name = r->name.as_str();
    // One byte for flag and kind, up to ten for a 64-bit LEB128 length, then the name. A root
    // named "ab" takes four bytes: flag and kind, 02, 'a', 'b'.
    out.reserve(1 + 10 + name.size());
    out.push_back(static_cast<std::uint8_t>(0x80 | byte_code(r->kind)));
    support::leb128::append_unsigned(out, std::uint64_t{name.size()});
    out.insert(out.end(), name.begin(), name.end());
  } else {
    const auto& n = std::get<Normal>(v_);
    // Fixed layout: kind in byte 0, peer in bytes 1 to 8, counter in bytes 9 to 12, both
    // little-endian.
    out.resize(13);
    out[0] = byte_code(n.kind);
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(n.peer >> (8 * i));
    // Made unsigned so that the shifts work on the bit pattern: a counter of -1 is written as four
    // FF bytes.
    auto c = static_cast<std::uint32_t>(n.counter);
    for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  }
  return out;
}

std::expected<ContainerID, VeskError> ContainerID::try_from_bytes(std::span<const std::uint8_t> bytes) {
  auto fail = [] { return std::unexpected(VeskError::DecodeError(std::string(kBadBytes))); };
  if (bytes.empty()) return fail();
  std::uint8_t first = bytes[0];
  if (first & 0x80) {
    ContainerType kind = ContainerType::from_code(first & 0x7F);
    auto name = bytes.subspan(1);
    auto len = support::leb128::read_unsigned<std::uint64_t>(name, support::leb128::Length::Any);
    // The length must match the remaining bytes exactly, so both a cut name and trailing bytes are
    // refused.
    if (!len || *len != name.size()) return fail();
    if (!is_valid_utf8(name)) return fail();
    return root(InternalString(std::string_view(reinterpret_cast<const char*>(name.data()), name.size())), kind);
  }
  if (bytes.size() != 13) return fail();
  std::uint64_t peer = 0;
  // Each byte is widened before the shift, because a promoted int could not be shifted by up to 56
  // bits.
  for (int i = 0; i < 8; ++i) peer |= std::uint64_t{bytes[1 + i]} << (8 * i);
  std::uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c |= std::uint32_t{bytes[9 + i]} << (8 * i);
  return new_normal({peer, static_cast<Counter>(c)}, ContainerType::from_code(first));
}

std::optional<ContainerID> ContainerID::try_from(std::string_view text) {
  constexpr std::string_view kPrefix = "cid:";
  constexpr std::string_view kRoot = "root-";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  if (rest.starts_with(kRoot)) {
    rest.remove_prefix(kRoot.size());
    // The last colon separates the kind, so a name may contain colons itself: "a:b:K" splits into
    // the name "a:b" and the kind text "K". A colon at position 0 would mean an empty name.
    std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto kind = ContainerType::try_from(rest.substr(colon + 1));
    if (!kind) return std::nullopt;
    return root(InternalString(rest.substr(0, colon)), *kind);
  }
  std::size_t colon = rest.find(':');
  // Here exactly one colon is allowed, between the ID and the kind.
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto id = ID::try_from(rest.substr(0, colon));
  if (!id) return std::nullopt;
  auto kind = ContainerType::try_from(rest.substr(colon + 1));
  if (!kind) return std::nullopt;
  return new_normal(*id, *kind);
}

}  // namespace vesk_common
