// The documents fuzz-doc's document targets start from: two peers that
// edit concurrently after a shared beginning, then merge. Between them they
// hold nested containers of every kind (a map of a text, a list holding a
// map that holds a counter, a movable list, a tree with metadata), marks
// and unmarks over the text and a delete across a mark's start, list moves
// and sets, tree moves and deletes, and counters, so that mutations of
// their bytes reach every decoder of a document's content.
#pragma once

#include "vesk-internal/doc/doc.h"

namespace vesk_fuzz {

struct SeedDocs {
  // After the shared beginning, which both peers hold.
  vesk_internal::VeskDoc base;
  // Peer 11's document: the beginning, its own edits and, at the end,
  // everything peer 22 made; `a_before_merge` is its version before that.
  vesk_internal::VeskDoc a;
  vesk_internal::Frontiers a_before_merge;
  // Peer 22's document: the beginning and its own concurrent edits.
  vesk_internal::VeskDoc b;
  SeedDocs();
};

const SeedDocs& seed_docs();

}  // namespace vesk_fuzz
