// Record forms of the common types in the compact record encoding
// (support/record): an `ID` is its peer as an unsigned varint then its
// counter zig-zagged; a `ContainerID` is a variant index (0 root, 1 normal),
// then the root's name as a string or the normal identifier's peer and
// zig-zagged counter, then one kind byte in the declaration numbering
// (Text 0, Map 1, List 2, MovableList 3, Tree 4, Counter 5, an unknown
// kind's own code); an `InternalString` is a string.
//
// Readers fail with the record encoding's own errors (truncation, overlong
// or overflowing varints, an unknown variant, invalid UTF-8). Pure.
#pragma once

#include <span>
#include <vector>

#include "support/error.h"
#include "support/record/record.h"
#include "vesk-common/container_id.h"
#include "vesk-common/id.h"
#include "vesk-common/internal_string.h"

namespace vesk_common::record_form {

void write(support::record::Writer& w, const ID& id);
void write(support::record::Writer& w, std::span<const ID> ids);  // a sequence
void write(support::record::Writer& w, const ContainerID& id);
void write(support::record::Writer& w, const InternalString& s);

support::Result<ID> read_id(support::record::Reader& r);
support::Result<std::vector<ID>> read_ids(support::record::Reader& r);
support::Result<ContainerID> read_container_id(support::record::Reader& r);
support::Result<InternalString> read_internal_string(support::record::Reader& r);

}  // namespace vesk_common::record_form
