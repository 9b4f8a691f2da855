/*
 * Encodes the run record and compares the stored one with that of the current run. Reading the old
 * row and writing the new one happen in the caller's transaction, so both take effect with its
 * commit.
 */
#include "varrow-blobs/store/fs/meta/run.h"

#include "support/record/record.h"

namespace varrow_blobs::store::fs::meta::run {

std::vector<std::uint8_t> RunWireFormat::encode() const {
  std::vector<std::uint8_t> out;
  support::record::Writer w(out);
  // The version tag comes first, and the fields must keep the order in which decode reads them.
  w.variant(0);
  w.option_tag(boot_id.has_value());
  if (boot_id) w.str(*boot_id);
  w.boolean(synced);
  return out;
}

support::Result<RunWireFormat> RunWireFormat::decode(std::span<const std::uint8_t> bytes) {
  support::record::Reader r(bytes);
  QIV_TRY(auto version, r.variant(1));
  (void)version;
  RunWireFormat out;
  QIV_TRY(bool present, r.option_tag());
  if (present) {
    QIV_TRY(auto id, r.str());
    out.boot_id = std::string(id);
  }
  QIV_TRY(out.synced, r.boolean());
  return out;
}

support::Result<Verdict> record(TableWriter& meta, MDB_dbi dbi, const RunWireFormat& current) {
  QIV_TRY(auto row, meta.get(dbi, as_bytes(kRunKey)));
  Verdict verdict = Verdict::NoRecord;
  if (row) {
    auto old = RunWireFormat::decode(*row);
    // An unreadable record does not fail the open; it gets the cautious verdict.
    if (!old) {
      verdict = Verdict::NotSynced;
    } else if (old->boot_id && current.boot_id && *old->boot_id == *current.boot_id) {
      // Equal boot ids win over the synced flag. If either id is missing, the flag decides.
      verdict = Verdict::SameBoot;
    } else {
      verdict = old->synced ? Verdict::Synced : Verdict::NotSynced;
    }
  }
  const auto bytes = current.encode();
  QIV_TRY_VOID(meta.insert(dbi, as_bytes(kRunKey), bytes));
  return verdict;
}

support::Status clear(TableWriter& meta, MDB_dbi dbi) {
  // Succeeds as well when there is no row.
  QIV_TRY_VOID(meta.remove(dbi, as_bytes(kRunKey)));
  return {};
}

}  // namespace varrow_blobs::store::fs::meta::run
