/*
 * Runs metadata commands against the tables. handle_readonly and handle_readwrite dispatch on the
 * command's type to one handler, which reads or changes rows and hands its reply to Replies.
 * Failures meant for the requester, such as an unknown tag, are put in the reply and the handler
 * returns success, while a returned error stops the actor. Blob files are not deleted here, only
 * queued through queue_delete. The handlers share a ProtectedSet: sets, updates and new tags add
 * to it, and unforced deletes skip what it holds. The two list coroutines stand apart, paging
 * through a snapshot and sending items to a channel.
 */
#include "varrow-blobs/store/fs/meta/handlers.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "support/log.h"
#include "varrow-blobs/store/fs/meta/error.h"

namespace varrow_blobs::store::fs::meta {

namespace {

constexpr std::string_view kTarget = "varrow_blobs::store::fs::meta";

Bytes key_of(const Hash& h) { return h.as_bytes(); }

// A missing tag gives no bound, which leaves that end of the range open.
std::optional<Bytes> bound(const std::optional<Tag>& t) {
  if (!t) return std::nullopt;
  return t->bytes();
}

// Rows are written only by our encoder, so one that does not decode means
// the file was damaged from outside.
support::Result<EntryState> decode_row(const Hash& hash, Bytes row) {
  auto e = EntryState::decode(row);
  if (!e) return support::fail(inconsistent(fmt::format("entry of {} does not decode: {}", hash.to_hex(), e.error().to_string())));
  return e;
}

template <class T>
void answer(Replies& out, Reply<T>& tx, T value) {
  // T is deduced from both the channel and the value, so callers must pass exactly the reply's
  // type. That is why they spell out support::Status(...) or support::Result<std::uint64_t>(n).
  out.add(tx, std::move(value));
}

// ---- read commands ----

support::Result<std::optional<EntryState>> load_entry(const TableReader& t, const TableHandles& h, const Hash& hash) {
  // Puts a full entry together from up to three tables: the record says where data and outboard
  // live, and inline payloads are then fetched under the same hash. An unknown hash gives an empty
  // optional, not an error.
  QIV_TRY(auto row, t.get(h.blobs, key_of(hash)));
  if (!row) return std::optional<EntryState>();
  QIV_TRY(auto e, decode_row(hash, *row));
  // A partial record has no locations to follow, so it is already whole.
  if (!e.is_complete()) return std::optional<EntryState>(std::move(e));
  if (e.data.kind == DataLocation::Kind::Inline) {
    QIV_TRY(auto data, t.get(h.inline_data, key_of(hash)));
    // An inline record and its payload row must exist together: put_payloads writes the one that
    // handle_set and handle_update need beside the record, and handle_delete removes both. A
    // missing payload is therefore an inconsistency that stops the actor, not a "not found"
    // answer.
    if (!data) return support::fail(inconsistent(hash.to_hex() + " should have inline data but does not"));
    e.data.payload = support::SharedBytes::copy_of(*data);
  }
  if (e.outboard.kind == OutboardLocation::Kind::Inline) {
    QIV_TRY(auto ob, t.get(h.inline_outboard, key_of(hash)));
    if (!ob) return support::fail(inconsistent(hash.to_hex() + " should have inline outboard but does not"));
    e.outboard.payload = support::SharedBytes::copy_of(*ob);
  }
  return std::optional<EntryState>(std::move(e));
}

support::Status handle_blob_status(const TableReader& t, const TableHandles& h, BlobStatusRequest& cmd, Replies& out) {
  QIV_TRACE(kTarget, "BlobStatusRequest {{ hash: {} }}", cmd.hash.debug());
  QIV_TRY(auto row, t.get(h.blobs, key_of(cmd.hash)));
  if (!row) {
    answer(out, cmd.tx, BlobStatus{BlobStatus::Kind::NotFound, std::nullopt});
    return {};
  }
  QIV_TRY(auto e, decode_row(cmd.hash, *row));
  if (!e.is_complete()) {
    // The size may be empty here, when it has not been validated yet.
    answer(out, cmd.tx, BlobStatus{BlobStatus::Kind::Partial, e.size});
    return {};
  }
  // Right for Owned and External. A stored inline record carries size 0, so the length of the
  // payload row replaces it below: a three-byte inline blob reports 3.
  std::uint64_t size = e.data.size;
  if (e.data.kind == DataLocation::Kind::Inline) {
    QIV_TRY(auto data, t.get(h.inline_data, key_of(cmd.hash)));
    if (!data) return support::fail(inconsistent(cmd.hash.to_hex() + " not found"));
    size = data->size();
  }
  answer(out, cmd.tx, BlobStatus{BlobStatus::Kind::Complete, size});
  return {};
}

support::Status handle_dump(const TableReader& t, const TableHandles& h, Dump& cmd, Replies& out) {
  QIV_TRACE(kTarget, "Dump");
  QIV_TRACE(kTarget, "dumping database");
  // The whole text is gathered before anything is printed, so a scan that fails leaves no half
  // dump on stdout.
  std::string text;
  auto hash_of = [](Bytes key) {
    Hash::Bytes b{};
    if (key.size() == b.size()) std::copy(key.begin(), key.end(), b.begin());
    // A key of the wrong length is shown as raw hex instead of being forced into a hash, and the
    // copy above is skipped for it.
    return key.size() == b.size() ? Hash(b).to_hex() : support::hex_encode(key);
  };
  QIV_TRY_VOID(t.scan(h.blobs, std::nullopt, std::nullopt, [&](Bytes k, Bytes v) -> support::Result<bool> {
    // Unlike the other readers, the dump carries on past a row that does not decode, so a damaged
    // database can still be inspected.
    auto e = EntryState::decode(v);
    text += fmt::format("blobs: {} -> {}\n", hash_of(k), e ? e->debug() : "<does not decode>");
    return true;
  }));
  QIV_TRY_VOID(t.scan(h.tags, std::nullopt, std::nullopt, [&](Bytes k, Bytes v) -> support::Result<bool> {
    auto hf = HashAndFormat::from_db_value(v);
    text += fmt::format("tags: {} -> {}\n", Tag::from_bytes(k).display(), hf ? hf->debug() : "<does not decode>");
    return true;
  }));
  QIV_TRY_VOID(t.scan(h.inline_data, std::nullopt, std::nullopt, [&](Bytes k, Bytes v) -> support::Result<bool> {
    // Payloads are listed by length only, not by content.
    text += fmt::format("inline_data: {} -> {}\n", hash_of(k), v.size());
    return true;
  }));
  QIV_TRY_VOID(t.scan(h.inline_outboard, std::nullopt, std::nullopt, [&](Bytes k, Bytes v) -> support::Result<bool> {
    text += fmt::format("inline_outboard: {} -> {}\n", hash_of(k), v.size());
    return true;
  }));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  answer(out, cmd.tx, support::Status{});
  return {};
}

// ---- write commands ----

// When a partial entry becomes complete, the files only a partial blob
// needs, and the ones the new locations no longer use, go.
void cleanup_on_completion(Tables& t, const Hash& hash, const EntryState& written) {
  // Callers must have checked that the old record was partial and the new one is complete; this
  // function does not look. With Owned data and a NotNeeded outboard it queues Sizes, Bitfield and
  // Outboard, and leaves the data file in place because the record still points to it.
  t.queue_delete(hash, {BaoFilePart::Sizes, BaoFilePart::Bitfield});
  if (written.data.kind == DataLocation::Kind::Inline) t.queue_delete(hash, {BaoFilePart::Data});
  if (written.outboard.kind != OutboardLocation::Kind::Owned) t.queue_delete(hash, {BaoFilePart::Outboard});
}

support::Status encode_into(Tables& t, const Hash& hash, const EntryState& record) {
  // Encoding comes first, so a path that is not UTF-8 fails before the table is touched.
  auto bytes = record.encode();
  if (!bytes) return support::fail(other(std::move(bytes).error()));
  QIV_TRY_VOID(t.insert(t.h.blobs, key_of(hash), *bytes));
  return {};
}

support::Status put_payloads(Tables& t, const Hash& hash, const EntryState::Split& s) {
  // split() fills these only for inline locations, so owned, external and partial states write
  // nothing here. Leaving this call out after storing an inline record would make load_entry fail
  // on that hash.
  if (s.data) QIV_TRY_VOID(t.insert(t.h.inline_data, key_of(hash), s.data->span()));
  if (s.outboard) QIV_TRY_VOID(t.insert(t.h.inline_outboard, key_of(hash), s.outboard->span()));
  return {};
}

// Overwrites the record without merging, so sizes are not compared with the old row; handle_update
// is the merging counterpart.
support::Status handle_set(Tables& t, Set& cmd, ProtectedSet& prot, Replies& out) {
  QIV_TRACE(kTarget, "Set {{ hash: {}, state: {}, .. }}", cmd.hash.debug(), cmd.state.fmt_short());
  prot.insert(cmd.hash);
  auto s = cmd.state.split();
  auto bytes = s.record.encode();
  if (!bytes) return support::fail(other(std::move(bytes).error()));
  // Insert hands back the row it replaced, which is how the move from partial to complete is
  // noticed without a separate read.
  QIV_TRY(auto old, t.insert(t.h.blobs, key_of(cmd.hash), *bytes));
  if (old) {
    // A damaged old row is simply replaced: it names no files we could
    // trust, so nothing is queued for it.
    auto prev = EntryState::decode(*old);
    if (prev && !prev->is_complete() && s.record.is_complete()) cleanup_on_completion(t, cmd.hash, s.record);
  }
  QIV_TRY_VOID(put_payloads(t, cmd.hash, s));
  answer(out, cmd.tx, support::Status{});
  return {};
}

// Merges the incoming state into the stored record, or stores it as it is when the hash is new.
support::Status handle_update(Tables& t, Update& cmd, ProtectedSet& prot, Replies& out) {
  QIV_TRACE(kTarget, "Update {{ hash: {}, state: {}, tx: {} }}", cmd.hash.debug(), cmd.state.fmt_short(),
            cmd.tx ? "Some(Sender)" : "None");
  prot.insert(cmd.hash);
  QIV_TRACE(kTarget, "updating hash {} to {}", cmd.hash.to_hex(), cmd.state.fmt_short());
  QIV_TRY(auto row, t.get(t.h.blobs, key_of(cmd.hash)));
  // Split before merging, so that union_with compares two payload-free records while the payloads
  // wait for put_payloads.
  auto s = cmd.state.split();
  EntryState record = s.record;
  if (row) {
    QIV_TRY(auto current, decode_row(cmd.hash, *row));
    auto merged = current.union_with(s.record);
    // A stored partial size of 5 updated with 6 ends here as "inconsistent database state:
    // validated size mismatch 5 6". It is returned, not answered, so it stops the actor.
    if (!merged) return support::fail(inconsistent(merged.error().message()));
    record = std::move(*merged);
    // Tests the merged record, not the incoming one: a partial update to a complete entry stays
    // complete and must not queue its files again.
    if (!current.is_complete() && record.is_complete()) cleanup_on_completion(t, cmd.hash, record);
  }
  QIV_TRY_VOID(encode_into(t, cmd.hash, record));
  QIV_TRY_VOID(put_payloads(t, cmd.hash, s));
  // The sender is optional; an update without one gets no reply.
  if (cmd.tx) answer(out, *cmd.tx, support::Status{});
  return {};
}

support::Status handle_delete(Tables& t, BlobDeleteRequest& cmd, ProtectedSet& prot, Replies& out) {
  // Protected and unknown hashes are skipped silently and the reply is still success, so the
  // caller can't tell from it which blobs went. A hash listed twice finds no row the second time
  // and is skipped.
  for (const Hash& hash : cmd.hashes) {
    if (!cmd.force && prot.contains(hash)) {
      QIV_TRACE(kTarget, "delete {}: skip (protected)", hash.to_hex());
      continue;
    }
    // The removed row is needed afterwards: it alone tells which files and inline rows belong to
    // the blob.
    QIV_TRY(auto row, t.remove(t.h.blobs, key_of(hash)));
    if (!row) continue;
    auto e = EntryState::decode(*row);
    if (!e) {
      // The row was damaged: it is gone now, but which files it owned is
      // unknown, so none are touched.
      QIV_WARN(kTarget, "delete {}: the entry did not decode; removed without touching files", hash.to_hex());
      continue;
    }
    if (!e->is_complete()) {
      QIV_TRACE(kTarget, "delete {}: currently partial. will be deleted.", hash.to_hex());
      // A partial record doesn't say which files exist, so all four parts are queued.
      t.queue_delete(hash, {BaoFilePart::Outboard, BaoFilePart::Data, BaoFilePart::Sizes, BaoFilePart::Bitfield});
      continue;
    }
    QIV_TRACE(kTarget, "delete {}: currently complete. will be deleted.", hash.to_hex());
    // Inline data is a row and is removed now, owned data is a file and is queued, and external
    // files are left alone: only the record of them goes.
    switch (e->data.kind) {
      case DataLocation::Kind::Inline: QIV_TRY_VOID(t.remove(t.h.inline_data, key_of(hash))); break;
      case DataLocation::Kind::Owned: t.queue_delete(hash, {BaoFilePart::Data}); break;
      case DataLocation::Kind::External: break;
    }
    switch (e->outboard.kind) {
      case OutboardLocation::Kind::Inline: QIV_TRY_VOID(t.remove(t.h.inline_outboard, key_of(hash))); break;
      case OutboardLocation::Kind::Owned: t.queue_delete(hash, {BaoFilePart::Outboard}); break;
      case OutboardLocation::Kind::NotNeeded: break;
    }
  }
  answer(out, cmd.tx, support::Status{});
  return {};
}

support::Error name_too_long() {
  return store_error(support::IoKind::Other, fmt::format("tag name longer than {} bytes", kMaxKeySize));
}

// A tag set while a collection runs names what its mark may have missed:
// the blob, and for a sequence the blobs it lists, stay protected like a
// change's blob until the next run clears the set. A sequence whose data
// isn't held inline here protects only itself.
support::Status protect_tagged(Tables& t, const HashAndFormat& value, ProtectedSet& prot) {
  prot.insert(value.hash);
  if (value.format != BlobFormat::HashSeq) return {};
  QIV_TRY(auto data, t.get(t.h.inline_data, key_of(value.hash)));
  if (!data) return {};
  // Takes whole 32-byte hashes only. With 70 bytes it reads children at 0 and 32 and stops at 64,
  // since 96 is past the end.
  for (std::size_t at = 0; at + 32 <= data->size(); at += 32) {
    Hash::Bytes child{};
    std::copy_n(data->begin() + static_cast<std::ptrdiff_t>(at), 32, child.begin());
    prot.insert(Hash(child));
  }
  return {};
}

support::Status handle_set_tag(Tables& t, SetTagRequest& cmd, ProtectedSet& prot, Replies& out) {
  QIV_TRACE(kTarget, "SetTagRequest {{ name: {}, value: {} }}", cmd.name.debug(), cmd.value.debug());
  const auto value = cmd.value.to_db_value();
  // Checked before the insert so that an overlong name is refused with a clear message and nothing
  // is written.
  if (cmd.name.size() > kMaxKeySize) {
    answer(out, cmd.tx, support::Status(support::fail(name_too_long())));
    return {};
  }
  auto r = t.insert(t.h.tags, cmd.name.bytes(), value);
  if (!r) {
    // An insert failure goes to the requester and the actor carries on. The first cause's text is
    // preferred, since the outer message only wraps it with the variant's prefix.
    const auto& causes = r.error().causes();
    std::string text = causes.empty() ? r.error().message() : causes.front().message;
    answer(out, cmd.tx, support::Status(support::fail(store_error(support::IoKind::Other, text))));
    return {};
  }
  // Reached only once the tag is stored, so a refused tag protects nothing.
  QIV_TRY_VOID(protect_tagged(t, cmd.value, prot));
  answer(out, cmd.tx, support::Status{});
  return {};
}

support::Status handle_delete_tags(Tables& t, DeleteTagsRequest& cmd, Replies& out) {
  QIV_TRACE(kTarget, "DeleteTagsRequest {{ from: {}, to: {} }}", cmd.from ? cmd.from->debug() : "None",
            cmd.to ? cmd.to->debug() : "None");
  // Stays 0 when the range is empty. Equal bounds count as empty too, so from "b" to "b" removes
  // nothing, while a missing bound leaves its end open.
  std::uint64_t n = 0;
  // An inverted range holds no tag.
  if (!(cmd.from && cmd.to && *cmd.to <= *cmd.from)) {
    QIV_TRY(n, t.remove_range(t.h.tags, bound(cmd.from), bound(cmd.to)));
  }
  answer(out, cmd.tx, support::Result<std::uint64_t>(n));
  return {};
}

support::Status handle_rename_tag(Tables& t, RenameTagRequest& cmd, Replies& out) {
  QIV_TRACE(kTarget, "RenameTagRequest {{ from: {}, to: {} }}", cmd.from.debug(), cmd.to.debug());
  // Must come before the removal: refusing the new name later would already have lost the old tag.
  if (cmd.to.size() > kMaxKeySize) {
    answer(out, cmd.tx, support::Status(support::fail(name_too_long())));
    return {};
  }
  // Removing returns the tag's value, which is stored unchanged under the new name. Renaming a tag
  // to itself therefore takes it out and puts it back.
  QIV_TRY(auto old, t.remove(t.h.tags, cmd.from.bytes()));
  if (!old) {
    answer(out, cmd.tx, support::Status(support::fail(store_error(support::IoKind::NotFound, "tag not found"))));
    return {};
  }
  QIV_TRY_VOID(t.insert(t.h.tags, cmd.to.bytes(), *old));
  answer(out, cmd.tx, support::Status{});
  return {};
}

support::Status handle_create_tag(Tables& t, CreateTagRequest& cmd, ProtectedSet& prot, Replies& out) {
  QIV_TRACE(kTarget, "CreateTagRequest {{ value: {} }}", cmd.value.debug());
  // The lookup runs on the same tables as the insert below, so names created earlier through them
  // are seen.
  Tag name = tag_auto(std::chrono::system_clock::now(), [&](const Tag& candidate) -> support::Result<bool> {
    QIV_TRY(auto row, t.get(t.h.tags, candidate.bytes()));
    return row.has_value();
  });
  const auto value = cmd.value.to_db_value();
  QIV_TRY_VOID(t.insert(t.h.tags, name.bytes(), value));
  QIV_TRY_VOID(protect_tagged(t, cmd.value, prot));
  answer(out, cmd.tx, support::Result<Tag>(std::move(name)));
  return {};
}

}  // namespace

support::Status handle_readonly(const TableReader& t, const TableHandles& h, ReadOnlyCommand& cmd, ProtectedSet& prot,
                                Replies& out) {
  return std::visit(
      [&](auto& c) -> support::Status {
        using C = std::decay_t<decltype(c)>;
        // The last branch takes whatever type is left. A new read-only command needs its own
        // branch above it, or it could end up clearing the protected set.
        if constexpr (std::is_same_v<C, Get>) {
          QIV_TRACE(kTarget, "Get {{ hash: {}, .. }}", c.hash.to_hex());
          QIV_TRY(auto e, load_entry(t, h, c.hash));
          answer(out, c.tx, GetResult(std::move(e)));
          return {};
        } else if constexpr (std::is_same_v<C, Dump>) {
          return handle_dump(t, h, c, out);
        } else if constexpr (std::is_same_v<C, BlobStatusRequest>) {
          return handle_blob_status(t, h, c, out);
        } else {
          QIV_TRACE(kTarget, "ClearProtectedRequest");
          // Touches no table, only the set in memory, which is why it can be handled with the read
          // commands.
          prot.clear();
          answer(out, c.tx, support::Status{});
          return {};
        }
      },
      cmd);
}

support::Status handle_readwrite(Tables& t, ReadWriteCommand& cmd, ProtectedSet& prot, Replies& out) {
  return std::visit(
      [&](auto& c) -> support::Status {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Update>) return handle_update(t, c, prot, out);
        else if constexpr (std::is_same_v<C, Set>) return handle_set(t, c, prot, out);
        else if constexpr (std::is_same_v<C, BlobDeleteRequest>) return handle_delete(t, c, prot, out);
        else if constexpr (std::is_same_v<C, SetTagRequest>) return handle_set_tag(t, c, prot, out);
        else if constexpr (std::is_same_v<C, DeleteTagsRequest>) return handle_delete_tags(t, c, out);
        else if constexpr (std::is_same_v<C, RenameTagRequest>) return handle_rename_tag(t, c, out);
        else return handle_create_tag(t, c, prot, out);
      },
      cmd);
}

// Names a tag after the UTC time, to the millisecond, and adds a counter while the name is taken.
Tag tag_auto(std::chrono::system_clock::time_point time,
             const std::function<support::Result<bool>(const Tag&)>& exists) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  // Rounds down, also before 1970, so the milliseconds stay in 0 to 999. For ms = -1 this gives
  // second -1 and 999 ms; plain division would give second 0 and -1 ms.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // 1500 ms after the epoch gives "auto-1970-01-01T00:00:01.500Z".
  const std::string base = fmt::format("auto-{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  // Tries the base name, then "-1", "-2" and so on. A failed lookup ends the search as well;
  // otherwise a lasting error would keep the loop running forever.
  for (std::int32_t i = 0;; ++i) {
    Tag candidate(i == 0 ? base : fmt::format("{}-{}", base, i));
    auto taken = exists(candidate);
    if (!taken || !*taken) return candidate;
  }
}

// The snapshot and the sender are taken by value, so they live in the coroutine's frame across its
// suspensions.
boost::asio::awaitable<void> list_blobs(ReadOnlyTables snapshot, support::async::Sender<ListBlobsItem> tx) {
  // Hashes are gathered a page at a time, so the read cursor never lives
  // across a suspension.
  std::optional<Hash> after;
  for (;;) {
    std::vector<Hash> page;
    std::optional<std::vector<std::uint8_t>> from;
    if (after) from.emplace(after->as_bytes().begin(), after->as_bytes().end());
    // The lower bound is inclusive, so a later page starts at the last hash already sent; the
    // callback skips that one.
    auto r = snapshot.scan(snapshot.h.blobs, from ? std::optional<Bytes>(*from) : std::nullopt, std::nullopt,
                           [&](Bytes k, Bytes) -> support::Result<bool> {
                             if (k.size() != Hash::kSize) {
                               QIV_ERROR(kTarget, "blobs table holds a key of {} bytes; skipped", k.size());
                               return true;
                             }
                             Hash::Bytes b;
                             std::copy(k.begin(), k.end(), b.begin());
                             Hash h(b);
                             if (after && h == *after) return true;
                             page.push_back(h);
                             // False stops the scan once 256 hashes are held.
                             return page.size() < 256;
                           });
    if (!r) {
      const auto& causes = r.error().causes();
      std::string text = causes.empty() ? r.error().message() : causes.front().message;
      QIV_ERROR(kTarget, "error listing blobs: {}", r.error().to_string());
      (void)co_await tx.send(support::io_error(support::IoKind::Other, text));
      co_return;
    }
    for (const auto& h : page) {
      auto sent = co_await tx.send(h);
      // A failed send ends the listing at once, with no ListDone.
      if (!sent) co_return;
    }
    // A short page means the table is used up. 300 blobs give pages of 256 and 44; exactly 256
    // need a second, empty page to find the end.
    if (page.size() < 256) break;
    after = page.back();
  }
  (void)co_await tx.send(ListDone{});
}

boost::asio::awaitable<void> list_tags(ReadOnlyTables snapshot, ListTagsRequest req,
                                       support::async::Sender<ListTagsItem> tx) {
  std::optional<Tag> after;
  for (;;) {
    std::vector<ListTagsItem> page;
    // Counts the rows visited, not the items kept. If 256 rows hold only 10 of a wanted format,
    // the page has 10 items but the listing must go on, so the end is judged by this count.
    std::size_t rows = 0;
    // A fixed copy of the resume point: the callback moves `after` forward on each row, while the
    // skip test needs the key this page started from.
    const std::optional<Tag> start = after;
    std::optional<Bytes> from = start ? std::optional<Bytes>(start->bytes()) : bound(req.from);
    auto r = snapshot.scan(snapshot.h.tags, from, bound(req.to), [&](Bytes k, Bytes v) -> support::Result<bool> {
      if (start && std::equal(k.begin(), k.end(), start->bytes().begin(), start->bytes().end())) return true;
      ++rows;
      // Set before the value is decoded, so the error for a damaged value can name its tag.
      after = Tag::from_bytes(k);
      auto hf = HashAndFormat::from_db_value(v);
      if (!hf) {
        page.emplace_back(support::io_error(support::IoKind::InvalidData,
                                            fmt::format("tag {} has a damaged value", after->display())));
        return false;
      }
      // With neither flag set nothing matches, and the receiver gets just ListDone.
      if ((req.raw && hf->format == BlobFormat::Raw) || (req.hash_seq && hf->format == BlobFormat::HashSeq))
        page.emplace_back(TagInfo{*after, hf->hash, hf->format});
      return rows < 256;
    });
    if (!r) {
      const auto& causes = r.error().causes();
      std::string text = causes.empty() ? r.error().message() : causes.front().message;
      (void)co_await tx.send(support::io_error(support::IoKind::Other, text));
      co_return;
    }
    for (auto& item : page) {
      const bool is_error = std::holds_alternative<support::Error>(item);
      auto sent = co_await tx.send(std::move(item));
      // A damaged value is the last item sent: the good tags before it are delivered, then the
      // error, and no ListDone follows.
      if (!sent || is_error) co_return;
    }
    if (rows < 256) break;
  }
  (void)co_await tx.send(ListDone{});
}

}  // namespace varrow_blobs::store::fs::meta
