// What every fuzz-doc target that imports asks of a document an import
// accepted: its own snapshots (full, shallow at its latest version and
// state-only) load back as documents with the same version and state, and
// its updates replayed into a fresh document give the same version and
// state. A state is compared as the value of every live container, texts
// with their styles, so that a lost mark counts as much as a lost
// character.
#pragma once

#include <string>

#include "fuzz/target.h"
#include "vesk-internal/doc/doc.h"

namespace vesk_fuzz {

// The version and the value of every live container that holds something,
// as one text; two documents that show the same hold the same text.
std::string doc_digest(vesk_internal::VeskDoc& doc);

// The checks above; `what` names the document in a finding.
Verdict check_imported(vesk_internal::VeskDoc& doc, const std::string& what);

}  // namespace vesk_fuzz
