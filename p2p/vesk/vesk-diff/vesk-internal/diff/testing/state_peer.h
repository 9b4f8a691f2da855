// Peers of the op log's simulated network that also keep a document state
// at their log's version, moved along by the diff calculator after every
// local change and every import; and states computed afresh at a version
// (a replay from the empty version by a calculator used once). Values are
// compared as lines "container id = value", empty containers left out.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "vesk-internal/diff/diff_calculator.h"
#include "vesk-internal/history/container_history_cache.h"
#include "vesk-internal/oplog/testing/oplog_peer.h"
#include "vesk-internal/state/doc_state.h"

namespace vesk_internal::testing {

// Installs a history cache into the log; returns it.
std::shared_ptr<ContainerHistoryCache> install_history_cache(OpLog& log);

// Every non-empty container value of the state, by container id.
std::map<std::string, std::string> state_lines(DocState& state, const SharedArena& arena);

// Moves `state` from `from` to `to` with `calc`.
VeskResult<void> apply_diff_between(DocState& state, DiffCalculator& calc, const OpLog& log,
                                    const VersionVector& from, const VersionVector& to);

// A state at `to` replayed from the empty version.
struct FreshState {
  std::shared_ptr<std::atomic<std::uint64_t>> peer = std::make_shared<std::atomic<std::uint64_t>>(1);
  DocState state;
  explicit FreshState(const OpLog& log) : state(log.arena(), log.config(), peer) {}
};
VeskResult<std::unique_ptr<FreshState>> state_at(const OpLog& log, const VersionVector& to);

class StatePeer {
 public:
  explicit StatePeer(PeerID id);

  Change commit(std::vector<std::pair<ContainerIdx, RawOpContent>> ops, std::int64_t ts = 0);
  // Imports and brings the state to the log's new version.
  VeskResult<OpLogImportStatus> import(std::span<const std::uint8_t> body);
  std::map<std::string, std::string> lines() { return state_lines(state, log().arena()); }
  OpLog& log() { return net.log; }

  OpLogPeer net;
  std::shared_ptr<ContainerHistoryCache> cache;
  std::shared_ptr<std::atomic<std::uint64_t>> peer_cell;
  DocState state;
  DiffCalculator calc{DiffCalculatorRetainMode::Persist};
  // How imports move the state: with `calc`; through a fresh one-use
  // calculator each (in the mode the op log chooses); or as the document's
  // import does, going on with the last import's calculator when nothing
  // else changed the log since.
  enum class Imports { Kept, Once, Continuing };
  Imports imports = Imports::Kept;
  std::optional<DiffCalculator> last_import;
  VersionVector last_import_vv;
  VersionVector state_vv;
  ContainerIdx tree, counter;
};

}  // namespace vesk_internal::testing
