/*
 * Keeps a document state in step with a simulated peer's log and prints states as comparable
 * lines. Commits and imports first change the log, then calculate the diff from state_vv to the
 * log's new version, apply it and advance state_vv. Imports can do this with the long-lived
 * calculator, with a new one each time, or by continuing the last import's. state_at replays from
 * the empty version instead, giving an independent state to compare with.
 */
#include "vesk-internal/diff/testing/state_peer.h"

#include <gtest/gtest.h>

namespace vesk_internal::testing {

std::shared_ptr<ContainerHistoryCache> install_history_cache(OpLog& log) {
  auto cache = std::make_shared<ContainerHistoryCache>(log.change_store());
  log.set_history_cache(cache);
  return cache;
}

namespace {

// Runs of text with their styles, neighbours of equal styles joined.
std::string styled_text(const Diff& diff) {
  std::string out;
  std::string run;
  std::string attrs;
  for (const auto& item : diff.as_text()->items()) {
    const auto* r = item.as_replace();
    if (!r) continue;
    const std::string a = r->attr.debug();
    // A run is written out only when the attributes change, so chunk borders do not show: "ab" and
    // "c" with equal attributes X, then "d" with Y, give [abc]X[d]Y.
    if (a != attrs && !run.empty()) {
      out += fmt::format("[{}]{}", run, attrs);
      run.clear();
    }
    attrs = a;
    run += r->value.as_str();
  }
  if (!run.empty()) out += fmt::format("[{}]{}", run, attrs);
  return out;
}

}  // namespace

// Walks from the arena's root containers through the container ids found in values, so a container
// that no value refers to any more gets no line.
std::map<std::string, std::string> state_lines(DocState& state, const SharedArena& arena) {
  std::vector<ContainerID> ids;
  for (const ContainerIdx idx : arena.root_containers()) {
    if (auto id = arena.get_container_id(idx)) ids.push_back(*id);
  }
  std::map<std::string, std::string> out;
  std::vector<ContainerID> stack = ids;
  while (!stack.empty()) {
    const ContainerID id = stack.back();
    stack.pop_back();
    auto idx = arena.id_to_idx(id);
    if (!idx) continue;
    auto value = state.store().get_value(*idx);
    if (!value) continue;
    std::string text = value->debug();
    // Text with its styles: the value alone leaves them out.
    if (id.container_type() == ContainerType::Text && text != "String(VeskStringValue(\"\"))") {
      auto s = state.store().get_container(*idx);
      if (s && *s && (*s)->as_richtext()) text = styled_text((*s)->as_richtext()->to_diff());
    }
    // A container reached a second time is skipped once it has a line, and its children are not
    // walked again.
    if (out.contains(fmt::format("{}", id))) continue;
    // Children hang below their parents: walk the values for container ids.
    std::vector<const VeskValue*> walk{&*value};
    // An explicit stack also finds ids nested inside plain lists and maps. The pointers lead into
    // value, which lives until the end of this round.
    while (!walk.empty()) {
      const VeskValue* v = walk.back();
      walk.pop_back();
      if (const ContainerID* child = v->as_container()) stack.push_back(*child);
      if (const auto* list = v->as_list())
        for (const VeskValue& e : list->items()) walk.push_back(&e);
      if (const auto* map = v->as_map())
        for (const auto& [k, e] : map->entries()) walk.push_back(&e);
    }
    // These are the debug forms of empty values. Leaving them out makes a container that was never
    // touched compare equal to one that was emptied.
    if (text == "List(VeskListValue([]))" || text == "Map(VeskMapValue({}))" ||
        text == "String(VeskStringValue(\"\"))" || text == "Double(0.0)")
      continue;
    out.emplace(fmt::format("{}", id), text);
  }
  return out;
}

// Leaves version bookkeeping to the caller, who must pass the version the state is really at as
// from.
VeskResult<void> apply_diff_between(DocState& state, DiffCalculator& calc, const OpLog& log,
                                    const VersionVector& from, const VersionVector& to) {
  const Frontiers from_f = log.dag().vv_to_frontiers(from);
  const Frontiers to_f = log.dag().vv_to_frontiers(to);
  auto r = calc.try_calc_diff_internal(log, from, from_f, to, to_f);
  if (!r) return std::unexpected(r.error());
  return state.apply_diff(
      InternalDocDiff::owned("", EventTrigger::Import, to_f, std::move(r->diffs)), r->mode);
}

VeskResult<std::unique_ptr<FreshState>> state_at(const OpLog& log, const VersionVector& to) {
  auto fresh = std::make_unique<FreshState>(log);
  DiffCalculator calc(DiffCalculatorRetainMode::Once);
  if (auto r = apply_diff_between(fresh->state, calc, log, VersionVector(), to); !r)
    return std::unexpected(r.error());
  return fresh;
}

// The history cache is installed before any diff is calculated, as map diffs in checkout mode read
// it from the log.
StatePeer::StatePeer(PeerID id)
    : net(id),
      cache(install_history_cache(net.log)),
      peer_cell(std::make_shared<std::atomic<std::uint64_t>>(id)),
      state(net.arena, net.log.config(), peer_cell) {
  tree = net.arena.register_container(ContainerID::new_root("tree", ContainerType::Tree));
  counter = net.arena.register_container(ContainerID::new_root("counter", ContainerType::Counter));
}

Change StatePeer::commit(std::vector<std::pair<ContainerIdx, RawOpContent>> ops, std::int64_t ts) {
  Change c = net.commit(std::move(ops), ts);
  const VersionVector to = net.log.vv();
  auto r = apply_diff_between(state, calc, net.log, state_vv, to);
  // The message is evaluated only when the check fails, so r.error() is not touched on success.
  EXPECT_TRUE(r) << r.error().message();
  state_vv = to;
  return c;
}

VeskResult<OpLogImportStatus> StatePeer::import(std::span<const std::uint8_t> body) {
  auto status = net.import(body);
  if (!status) return status;
  const VersionVector to = net.log.vv();
  if (imports == Imports::Kept) {
    if (auto r = apply_diff_between(state, calc, net.log, state_vv, to); !r) return std::unexpected(r.error());
    state_vv = to;
    return status;
  }
  // Taking the calculator out first means that a failed import, or one that brings nothing new,
  // leaves none to continue.
  std::optional<DiffCalculator> last = std::exchange(last_import, std::nullopt);
  // Continuing requires that the state has not moved since that import. After an import to {A:3}
  // and a local commit, state_vv is past last_import_vv, so a fresh calculator is used.
  DiffCalculator once = imports == Imports::Continuing && last && last_import_vv == state_vv
                            ? DiffCalculator::continuing(std::move(*last))
                            : DiffCalculator(DiffCalculatorRetainMode::Once);
  if (auto r = apply_diff_between(state, once, net.log, state_vv, to); !r) return std::unexpected(r.error());
  // This comparison needs the old state_vv, so it has to come before the assignment below.
  if (imports == Imports::Continuing && !(to == state_vv)) {
    last_import.emplace(std::move(once));
    last_import_vv = to;
  }
  state_vv = to;
  return status;
}

}  // namespace vesk_internal::testing
