// How many Retry packets an endpoint sends: each costs two seals and a
// send, so a flood of first Initials could hold the endpoint's one thread
// and crowd out the datagrams of its connections. A token bucket bounds
// them a second in all.
//
// That bound is shared, so it is split between sources (source_key.h): each
// source heard from in the last second has a bucket of its own whose rate
// is an equal share of three quarters of the endpoint's (never more than
// the per-source limit, never less than one a second), and whose burst
// falls with it. However many Initials a flood sends from however many
// sources, its sources together take at most their shares, and the last
// quarter of the endpoint's bucket is only for a source whose own bucket
// was full, one that had spent nothing of it: a real client's first
// Initial (and its retransmit a second later) finds a Retry however fast
// the flood comes, even while the flood's sources still spend what they
// were given when they were few. One source alone gets the per-source
// limit.
//
// Sources are told apart exactly, by a keyed hash, in a table whose size is
// fixed at creation: sets of a few entries each, an entry not heard from for
// a second free for anyone. A newcomer whose set is full of sources heard
// from in the last second takes the entry of the one heard from longest ago
// (it starts with a full bucket of its own); it never shares one with the
// sources already there. Past the table's size the split grows coarse (a
// flood of more sources than that already holds every share at its least),
// never unbounded.
//
// Sources that share one link (the remotes behind one relay connection,
// whose stream carries every packet toward them) share a bucket of the
// link's as well, kept as the endpoint's is: its last quarter only for a
// source that had spent nothing of its own, so a flood through one relay
// holds that relay's Retries to the link's rate and a real client behind
// the same relay still gets its own. The links' table is small and fixed;
// a link not among its entries takes the place of the one heard from
// longest ago.
//
// A first Initial over the budget is dropped; its client sends it again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "varrow/quic/detail/quic_core.h"
#include "varrow/quic/net_path.h"

namespace varrow::quic {

class RetryBudget {
 public:
  // Rates a second; each bucket holds up to its `burst`.
  struct Limits {
    std::uint32_t per_second = 16384, burst = 4096;
    std::uint32_t per_source_per_second = 1024, per_source_burst = 1024;
    std::uint32_t per_link_per_second = 2048, per_link_burst = 512;
  };
  // Sources told apart at once; the table (640 KiB) is made at
  // the first Retry asked for, so an endpoint that never serves costs none.
  static constexpr std::size_t kSourceSlots = 16384;
  static constexpr std::size_t kWays = 8;
  static constexpr std::size_t kLinks = 16;

  // `hash_key` spreads sources over the table (random when not given, so
  // no one can aim at another's set).
  explicit RetryBudget(Limits limits, std::optional<std::array<std::uint8_t, 16>> hash_key = std::nullopt);
  // Whether a Retry to `from`, over the shared `link` if any, may go out
  // at `now` (it is then counted); `newcomer`, if given, is set to whether
  // the source had spent nothing of its own bucket.
  bool take(const UdpAddr& from, std::optional<std::uint64_t> link, detail::Nanos now, bool* newcomer = nullptr);
  bool take(const UdpAddr& from, detail::Nanos now) { return take(from, std::nullopt, now); }

 private:
  struct Bucket {
    std::uint64_t tokens = 0;  // in billionths of a Retry
    detail::Nanos at = 0;      // last filled, which is also last heard from
    bool used = false;
  };
  struct Source {
    std::uint64_t tag = 0;    // the source's keyed hash
    std::uint32_t epoch = 0;  // the last second it was heard in; 0: a free entry
    Bucket bucket;
  };
  struct Link {
    std::uint64_t key = 0;
    Bucket bucket;  // unused: a free entry
  };
  // Brings `b` up to `now`; whether it is full (spent nothing it was given).
  static bool fill(Bucket& b, std::uint32_t rate, std::uint32_t burst, detail::Nanos now);
  std::uint64_t hash(const UdpAddr& from) const;
  Source& entry(std::uint64_t tag, std::uint32_t epoch);
  Link& link_entry(std::uint64_t key);
  // Whether `b` (filled to `now` at `rate`, `burst`) holds a Retry over
  // what is kept for sources that spent nothing of theirs.
  static bool has_room(Bucket& b, std::uint32_t rate, std::uint32_t burst, bool spent_nothing, detail::Nanos now);
  void advance(std::uint32_t epoch);

  Limits limits_;
  std::array<std::uint8_t, 16> hash_key_{};
  Bucket all_;
  std::array<Link, kLinks> links_{};
  std::vector<Source> sources_;
  // Sources heard from in this second and in the one before (seconds of
  // the clock, counted from 1).
  std::uint32_t epoch_ = 0;
  std::size_t heard_now_ = 0, heard_before_ = 0;
};

}  // namespace varrow::quic
