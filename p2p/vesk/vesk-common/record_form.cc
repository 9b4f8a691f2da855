/*
 * Writes and reads identifiers, container identifiers and strings field by field, each reader
 * taking the fields in the order its writer puts them. QIV_TRY hands the first failed read back to
 * the caller, so a partly read value is never returned.
 */
#include "vesk-common/record_form.h"

namespace vesk_common::record_form {

using support::record::Reader;
using support::record::Writer;

void write(Writer& w, const ID& id) {
  w.u64(id.peer);
  w.i32(id.counter);
}

void write(Writer& w, std::span<const ID> ids) {
  w.seq_len(ids.size());
  for (const ID& id : ids) write(w, id);
}

void write(Writer& w, const ContainerID& id) {
  if (id.is_root()) {
    w.variant(0);
    w.str(id.name().as_str());
  } else {
    w.variant(1);
    write(w, id.id());
  }
  // The kind byte comes last in both variants: normal {1, 2} of kind Map gives 01 01 04 01.
  w.u8(id.container_type().to_record_byte());
}

void write(Writer& w, const InternalString& s) { w.str(s.as_str()); }

support::Result<ID> read_id(Reader& r) {
  QIV_TRY(auto peer, r.u64());
  QIV_TRY(auto counter, r.i32());
  return ID{peer, counter};
}

support::Result<std::vector<ID>> read_ids(Reader& r) {
  // This minimum bounds n by the input left, so the reserve below cannot be driven by a false
  // count.
  QIV_TRY(auto n, r.seq_len(2));  // an ID takes at least two bytes
  std::vector<ID> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    QIV_TRY(auto id, read_id(r));
    ids.push_back(id);
  }
  return ids;
}

support::Result<ContainerID> read_container_id(Reader& r) {
  QIV_TRY(auto variant, r.variant(2));
  if (variant == 0) {
    QIV_TRY(auto name, r.str());
    QIV_TRY(auto kind, r.u8());
    return ContainerID::root(InternalString(name), ContainerType::from_record_byte(kind));
  }
  QIV_TRY(auto id, read_id(r));
  QIV_TRY(auto kind, r.u8());
  return ContainerID::new_normal(id, ContainerType::from_record_byte(kind));
}

support::Result<InternalString> read_internal_string(Reader& r) {
  QIV_TRY(auto text, r.str());
  return InternalString(text);
}

}  // namespace vesk_common::record_form
