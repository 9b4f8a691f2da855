/*
 * Carries a blob's storage from its metadata entry to something readable, takes batches of items
 * into it and closes it again. A load turns the entry into absent, partial or complete storage and
 * publishes the outcome through the shared handle, on which concurrent loaders wait; a failure
 * publishes poisoned storage instead. A write goes to the handle first, and a changed entry then
 * follows to the database. The size and bitfield queries only look at the handle's present state
 * and fail while nothing is loaded, so a load has to come before them.
 */
#include "varrow-blobs/store/fs/entity_state.h"

#include <cstring>

#include "support/io_error.h"
#include "support/log.h"

namespace varrow_blobs::store::fs::entity_actor {

namespace {

constexpr std::string_view kTarget = "varrow_blobs::store::fs::entity";

namespace asio = boost::asio;
using bao_file::CompleteStorage;
using bao_file::FileAndSize;
using bao_file::PartialFileStorage;
using bao_file::PartialMemStorage;
using S = BaoFileStorage;

support::Error other(std::string text) {
  return support::io_error(support::IoKind::Other, std::move(text));
}

// The storage of a complete entry, data first; any open failure is the
// result, and what was opened closes with the partial result.
support::Result<CompleteStorage> open_complete(const Hash& id, const meta::EntryState& e,
                                               const options::Options& opts) {
  CompleteStorage c;
  switch (e.data.kind) {
    case meta::DataLocation::Kind::Inline:
      c.data = e.data.payload;
      break;
    case meta::DataLocation::Kind::Owned: {
      QIV_TRY(File f, File::open_read(opts.path.data_file(id)));
      c.data = FileAndSize{std::move(f), e.data.size};
      break;
    }
    case meta::DataLocation::Kind::External: {
      std::vector<std::filesystem::path> paths(e.data.paths.begin(), e.data.paths.end());
      QIV_TRY(File f, bao_file::open_external(paths));
      // The size is the one the entry records; the length of the opened file is not compared with
      // it here.
      c.data = FileAndSize{std::move(f), e.data.size};
      break;
    }
  }
  switch (e.outboard.kind) {
    case meta::OutboardLocation::Kind::Inline:
      c.outboard = e.outboard.payload;
      break;
    case meta::OutboardLocation::Kind::Owned: {
      QIV_TRY(File f, File::open_read(opts.path.outboard_file(id)));
      c.outboard = std::move(f);
      break;
    }
    case meta::OutboardLocation::Kind::NotNeeded:
      c.outboard = support::SharedBytes();
      break;
  }
  return c;
}

// The last size record of a partial blob's sizes file.
support::Result<std::uint64_t> last_size_record(const File& sizes) {
  QIV_TRY(std::uint64_t len, sizes.length());
  // Less than one whole record counts as size 0, not as an error; it also keeps the offset below
  // from wrapping under zero.
  if (len < 8) return std::uint64_t{0};
  std::array<std::uint8_t, 8> le{};
  // Rounds down to whole records and steps back one, so a torn tail is ignored: 20 bytes give 20 /
  // 8 * 8 - 8 = 8, the second record.
  QIV_TRY_VOID(sizes.read_exact_at(len / 8 * 8 - 8, le));
  std::uint64_t v = 0;
  // The record is little-endian, so the highest byte is folded in first.
  for (int i = 7; i >= 0; --i) v = (v << 8) | le[static_cast<std::size_t>(i)];
  return v;
}

// The error for a state that has neither size nor bitfield, or nothing when the storage can be
// queried. Absent alone maps to NotFound, which lets a caller tell a missing blob from one that is
// not loaded or failed to load.
std::optional<support::Error> unreadable(const BaoFileStorage& s) {
  if (s.is<S::Initial>()) return other("initial");
  if (s.is<S::Loading>()) return other("loading");
  if (s.is<S::Absent>()) return support::io_error(support::IoKind::NotFound);
  if (s.is<S::Poisoned>()) return other("poisoned storage");
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> State::load() {
  switch (handle.start_load()) {
    case LoadAnswer::PastLoading:
      co_return;
    case LoadAnswer::UnderWay: {
      // Subscribed before the first look at the state; the other way round, a load that ends in
      // between could go unnoticed.
      auto sub = handle.subscribe();
      for (;;) {
        if (!handle.read([](const BaoFileStorage& s) { return s.is<S::Loading>(); })) co_return;
        if (!co_await sub.changed()) co_return;
      }
    }
    case LoadAnswer::MustLoad:
      break;
  }
  meta::Db db = context->db;
  const auto& opts = *context->options;
  // Starts out poisoned, so each failure branch below only has to log and fall through.
  BaoFileStorage loaded{S::Poisoned{}};
  auto got = co_await db.get(id);
  if (!got) {
    QIV_ERROR(kTarget, "failed to get {} from db, poisoning: {}", id, got.error());
  } else if (!*got) {
    loaded = BaoFileStorage(S::Absent{});
  } else if (!(*got)->is_complete()) {
    auto partial = PartialFileStorage::load(id, opts);
    if (!partial) {
      QIV_ERROR(kTarget, "failed to open {}, poisoning: {}", id, partial.error());
    } else if (!partial->bitfield.is_complete()) {
      loaded = BaoFileStorage(std::move(*partial));
    } else {
      const std::uint64_t size = partial->bitfield.size();
      // All chunks are there although the entry still says partial. The conversion yields the
      // complete storage together with its new entry, and the entry must be recorded before the
      // storage is published as complete.
      auto done = std::move(*partial).into_complete(size, opts);
      if (!done) {
        QIV_ERROR(kTarget, "failed to open {}, poisoning: {}", id, done.error());
      } else {
        QIV_DEBUG(kTarget, "File was reconstructed as complete");
        meta::EntryState entry = std::move(done->second);
        auto recorded = co_await db.set(id, std::move(entry));
        if (!recorded) {
          QIV_ERROR(kTarget, "failed to open {}, poisoning: {}", id, recorded.error());
        } else {
          loaded = BaoFileStorage(std::move(done->first));
        }
      }
    }
  } else {
    auto complete = open_complete(id, **got, opts);
    if (!complete) {
      QIV_ERROR(kTarget, "failed to open {}, poisoning: {}", id, complete.error());
    } else {
      loaded = BaoFileStorage(std::move(*complete));
    }
  }
  // Reached on failure too: callers waiting in the UnderWay branch leave their loop only once the
  // state is no longer Loading or the subscription ends.
  handle.publish(std::move(loaded));
}

asio::awaitable<support::Status> State::write_batch(std::vector<BaoContentItem> items,
                                                    Bitfield batch) {
  QIV_TRACE(kTarget, "write_batch bitfield={} batch={}", batch.debug(), items.size());
  // Nothing of this blob is in the database yet: its first data file is
  // about to be written.
  const bool first = handle.read([](const BaoFileStorage& st) {
    return st.is<S::Absent>() || st.is<PartialMemStorage>();
  });
  // A failed write ends here with the database untouched. Without an entry in the result there is
  // nothing to record and the batch is done.
  QIV_CO_TRY(auto entry, handle.write(items, batch, store_context()));
  if (entry) {
    meta::Db db = context->db;
    meta::EntryState state = std::move(*entry);
    // A partial blob's first entry is committed before the batch counts as
    // taken: data files that no entry names are lost to a crash, and a
    // fetch cut then would ask for all of it again. Later changes of the
    // entry go with the next batch.
    if (first && !state.is_complete()) {
      QIV_CO_TRY_VOID(co_await db.update_await(id, std::move(state)));
    } else if (auto sent = co_await db.update(id, std::move(state)); !sent) {
      co_return support::fail(other("send update"));
    }
  }
  co_return support::Status{};
}

support::Result<std::uint64_t> State::current_size() const {
  // The size has a different source per state: the bitfield in memory, the sizes file on disk, or
  // the complete storage itself. The final std::get relies on the checks before it having ruled
  // out the other states.
  return handle.read([](const BaoFileStorage& s) -> support::Result<std::uint64_t> {
    if (auto e = unreadable(s)) return support::fail(std::move(*e));
    if (auto* mem = std::get_if<PartialMemStorage>(&s.state())) return mem->bitfield.size();
    if (auto* file = std::get_if<PartialFileStorage>(&s.state()))
      return last_size_record(file->sizes);
    return std::get<CompleteStorage>(s.state()).size();
  });
}

support::Result<Bitfield> State::bitfield() const {
  return handle.read([](const BaoFileStorage& s) -> support::Result<Bitfield> {
    if (auto e = unreadable(s)) return support::fail(std::move(*e));
    return s.bitfield();
  });
}

void State::persist() {
  handle.persist(store_context());
}

}  // namespace varrow_blobs::store::fs::entity_actor

namespace varrow_blobs::store::fs {

std::size_t EmParams::hash(const Hash& id, std::uint64_t seed) {
  // The ids come from outside (any peer may ask for any hash), so the map's
  // hash is keyed with the process's random seed.
  std::uint64_t h = seed ^ 0x9e3779b97f4a7c15ull;
  const auto& b = id.as_bytes();
  // Each step copies eight bytes, so the id's length must be a multiple of eight or the last copy
  // would read past its end.
  for (std::size_t i = 0; i < b.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    h ^= w;
    h *= 0xff51afd7ed558ccdull;
    // Multiplication carries changes only towards the higher bits; this shift brings them back
    // down, and the next line rotates left by 17 (17 + 47 = 64).
    h ^= h >> 33;
    h = (h << 17 | h >> 47) + seed;
  }
  return static_cast<std::size_t>(h);
}

// The state comes by value, but its handle is shared with the other copies, so persisting here
// closes the storage for them as well.
boost::asio::awaitable<void> EmParams::on_shutdown(State s, ShutdownCause cause) {
  QIV_TRACE("varrow_blobs::store::fs::entity", "persist {} due to {}", s.id.debug(),
            util::entity_manager::name(cause));
  s.persist();
  co_return;
}

}  // namespace varrow_blobs::store::fs
