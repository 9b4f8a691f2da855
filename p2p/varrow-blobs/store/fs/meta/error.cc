/*
 * Builds the metadata actor's errors and the two error categories behind them. A database return
 * code is first wrapped by lmdb_error and then by actor_error, which prefixes the variant's
 * message and keeps the original as the cause; Other adds no text of its own.
 */
#include "varrow-blobs/store/fs/meta/error.h"

#include <array>
#include <string_view>

#include <lmdb.h>

#include "varrow-blobs/util/error_category.h"

namespace varrow_blobs::store::fs::meta {

namespace {

// Ordered as ActorError, whose values start at 1: Storage is 5 and reads entry 4. A new variant
// needs its message at the matching place.
constexpr std::array<std::string_view, 7> kMessages = {
    "table error", "database error", "transaction error", "commit error",
    "storage error", "inconsistent database state", "other error",
};
const util::TableCategory kActorCategory("metadata actor", kMessages);

class LmdbCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lmdb"; }
  std::string message(int code) const override { return mdb_strerror(code); }
};

}  // namespace

const std::error_category& actor_category() { return kActorCategory; }

const std::error_category& lmdb_category() {
  // Categories compare by address, so there must be just one instance.
  static const LmdbCategory category;
  return category;
}

support::Error lmdb_error(int rc) { return support::Error(std::error_code(rc, lmdb_category())); }

support::Error actor_error(ActorError kind, int rc) { return actor_error(kind, lmdb_error(rc)); }

support::Error actor_error(ActorError kind, support::Error cause) {
  if (kind == ActorError::Other) return other(std::move(cause));
  // Formatted before the next line moves `cause` away.
  std::string msg = fmt::format("{}: {}", kMessages[static_cast<std::size_t>(kind) - 1], cause.message());
  return support::Error(make_error_code(kind), std::move(msg)).caused_by(std::move(cause));
}

support::Error inconsistent(std::string msg) {
  return support::Error(make_error_code(ActorError::Inconsistent), "inconsistent database state: " + msg);
}

support::Error other(support::Error cause) {
  return support::Error::transparent(make_error_code(ActorError::Other), std::move(cause));
}

std::optional<ActorError> actor_kind(const support::Error& e) {
  if (e.code().category() != actor_category()) return std::nullopt;
  return static_cast<ActorError>(e.code().value());
}

}  // namespace varrow_blobs::store::fs::meta
