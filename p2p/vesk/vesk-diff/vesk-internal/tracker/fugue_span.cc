/*
 * Cuts, joins and prints the spans of the tracker's rope, and converts optional ids to and from
 * their compact form. `_slice` derives the fields of a part from its offset in the span, and
 * `split` is two such slices. `can_merge` accepts a neighbour whose fields are what a cut at that
 * place would have given it, which is why `merge_right` can extend the content alone. Neither
 * merge checks anything itself, so `can_merge` must have held before.
 */
#include "vesk-internal/tracker/fugue_span.h"

#include "vesk-common/panic.h"

namespace vesk_internal {

OptId opt_id(std::optional<ID> id) {
  if (!id) return {};
  return CompactId(id->peer, id->counter);
}

std::optional<ID> id_of(const OptId& id) {
  auto got = id.get();
  if (!got) return std::nullopt;
  return got->to_id();
}

ID FugueSpan::real_id_at(std::size_t offset) const {
  const ID base = id_of(real_id).value_or(id.id());
  return base.inc(static_cast<std::int32_t>(offset));
}

FugueSpan FugueSpan::_slice(std::size_t from, std::size_t to) const {
  FugueSpan out = *this;
  const auto f = static_cast<std::int32_t>(from);
  out.id.counter = id.counter + f;
  out.id.lamport = id.lamport + static_cast<Lamport>(from);
  if (auto r = id_of(real_id)) out.real_id = opt_id(r->inc(f));
  // Within a run each element has the one before it as left origin. Cutting ids 10 to 14 at offset
  // 3 gives a right part that starts at 13 with left origin 12; a part from offset 0 keeps the
  // span's own origin.
  if (from > 0) out.origin_left = opt_id(ID{id.peer, id.counter + f - 1});
  out.content = content._slice(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to));
  return out;
}

FugueSpan FugueSpan::split(std::size_t offset) {
  // Taken before the span is shortened, since both halves are read from the full content.
  FugueSpan right = _slice(offset, rle_len());
  *this = _slice(0, offset);
  return right;
}

bool FugueSpan::can_merge(const FugueSpan& next) const {
  const auto len = static_cast<std::int64_t>(rle_len());
  // Summed in 64 bits so that a start near the top of its range plus the length cannot wrap and
  // match by accident.
  if (next.id.peer != id.peer || std::int64_t{next.id.counter} != id.counter + len ||
      std::int64_t{next.id.lamport} != std::int64_t{id.lamport} + len)
    return false;
  if (!(next.status == status) || next.diff_status != diff_status || !(next.anchor == anchor)) return false;
  const auto left_of_next = id_of(next.origin_left);
  if (!left_of_next || *left_of_next != id_last()) return false;
  if (!(next.origin_right == origin_right)) return false;
  if (!content.can_merge(next.content)) return false;
  const auto a = id_of(real_id);
  const auto b = id_of(next.real_id);
  // Real ids must be missing on both sides or continue without a gap, because the merged span
  // stores just the first one.
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->peer == b->peer && std::int64_t{b->counter} == a->counter + len);
}

void FugueSpan::merge_right(const FugueSpan& next) {
  content.merge(next.content);
}

void FugueSpan::merge_left(const FugueSpan& prev) {
  // The result starts where `prev` starts, so it keeps the ids, origins and statuses of `prev`.
  FugueSpan merged = prev;
  merged.merge_right(*this);
  *this = std::move(merged);
}

std::string FugueSpan::debug() const {
  auto opt = [](const OptId& o) {
    auto id = id_of(o);
    return id ? fmt::format("Some({})", *id) : std::string("None");
  };
  auto status_text = [](const Status& s) {
    return fmt::format("Status {{ future: {}, delete_times: {} }}", s.future, s.delete_times);
  };
  return fmt::format(
      "FugueSpan {{ id: {}, real_id: {}, status: {}, diff_status: {}, anchor: {}, origin_left: {}, "
      "origin_right: {}, content: {} }}",
      id, opt(real_id), status_text(status),
      diff_status ? "Some(" + status_text(*diff_status) + ")" : std::string("None"), status_text(anchor),
      opt(origin_left), opt(origin_right), content.debug());
}

std::string CrdtRopeDelta::debug() const {
  switch (kind) {
    case Kind::Retain:
      return fmt::format("Retain({})", len);
    case Kind::Delete:
      return fmt::format("Delete({})", len);
    case Kind::Insert:
      return fmt::format("Insert {{ chunk: {}, id: {}, lamport: {} }}", chunk.debug(), id,
                         lamport ? fmt::format("Some({})", *lamport) : std::string("None"));
  }
  return {};
}

}  // namespace vesk_internal
