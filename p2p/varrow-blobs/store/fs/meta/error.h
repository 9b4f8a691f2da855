// `ActorError`: the error of the metadata actor. A handler that returns one
// stops the actor; a transaction that can't begin or be committed refuses
// its batch's commands with it. Carried as support::Error with a
// code of `actor_category()`: the first link reads as the variant's message
// ("storage error: ..."), and the database's own error, where there is one,
// follows as its cause. Also the error category of the LMDB return codes.
// Pure functions; any thread.
#pragma once

#include <string>
#include <system_error>

#include "support/error.h"

namespace varrow_blobs::store::fs::meta {

enum class ActorError {
  Table = 1,     // "table error: {}"
  Database,      // "database error: {}"
  Transaction,   // "transaction error: {}"
  Commit,        // "commit error: {}"
  Storage,       // "storage error: {}"
  Inconsistent,  // "inconsistent database state: {}"
  Other,         // the message of what it carries
};
const std::error_category& actor_category();
inline std::error_code make_error_code(ActorError e) { return {static_cast<int>(e), actor_category()}; }

// LMDB return codes (MDB_NOTFOUND, MDB_MAP_FULL, errno values) as errors
// whose text is mdb_strerror's.
const std::error_category& lmdb_category();
support::Error lmdb_error(int rc);

// The variant wrapping the database's error `rc`.
support::Error actor_error(ActorError kind, int rc);
// The variant wrapping an error of ours (Table for a declaration mismatch,
// Storage for a record that does not decode).
support::Error actor_error(ActorError kind, support::Error cause);
support::Error inconsistent(std::string msg);
// `Other`: prints as the error it carries.
support::Error other(support::Error cause);

// The kind of an actor error, if `e` is one.
std::optional<ActorError> actor_kind(const support::Error& e);

}  // namespace varrow_blobs::store::fs::meta

template <>
struct std::is_error_code_enum<varrow_blobs::store::fs::meta::ActorError> : std::true_type {};
