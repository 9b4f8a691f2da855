/*
 * Answers questions about the common past of two versions by walking the causal graph from the
 * newest ops down. Most walks hold history as spans, each a prefix of a node ending at a chosen
 * op. The two heap searches shorten a span before they replace it by its deps, so that paths
 * meeting inside a node arrive at the same op. The meet search then checks its candidates with the
 * coverage walks before it picks a mode, while the critical search narrows everything to one span.
 */
#include "vesk-internal/dag/dag_algorithms.h"

#include <algorithm>
#include <queue>
#include <set>

#include "vesk-common/panic.h"

namespace vesk_internal {

using vesk_common::panic;

namespace {

template <class T>
using Opt = std::optional<T>;

// `id` must lie in the node. With a node starting at counter 10 and lamport 30, an id of counter
// 14 gives 5 ops ending at lamport 34.
OrdIdSpan span_up_to(const AppDagNode& node, ID id) {
  return {node->deps, node->id_start(), static_cast<std::size_t>(id.counter - node->cnt) + 1,
          node->lamport};
}

// The span of one id; none when the graph does not know it.
VeskResult<Opt<OrdIdSpan>> span_of(ID id, const AppDag& dag) {
  auto got = dag.try_get(id);
  if (!got) return std::unexpected(got.error());
  if (!*got) return Opt<OrdIdSpan>();
  return Opt<OrdIdSpan>(span_up_to(**got, id));
}

// Tells which side's heads reach an entry; `Shared` means that entries of both sides end at the
// same op, and such an entry is not expanded further.
enum class NodeType : std::uint8_t { Left = 0, Right = 1, Shared = 2 };

// `tips` names the branches that led here. It stays empty while a side has one head and has not
// forked; the entry's own last op then stands in for it.
struct Entry {
  OrdIdSpan span;
  NodeType type;
  std::vector<ID> tips;
};

// Order for a max-heap. Last lamport and peer are compared first, so entries ending at one op come
// out one after another, which the merging loop of the meet search relies on.
struct EntryLess {
  bool operator()(const Entry& a, const Entry& b) const {
    if (auto c = compare_spans(a.span, b.span); c != 0) return c < 0;
    if (a.type != b.type) return a.type < b.type;
    return a.tips < b.tips;
  }
};

struct SpanLess {
  bool operator()(const OrdIdSpan& a, const OrdIdSpan& b) const { return compare_spans(a, b) < 0; }
};

// The new length of a multi-op span that must end at or below the next
// heap top's last lamport, by at least one op.
std::size_t shrunk_len(const OrdIdSpan& s, const OrdIdSpan& top) {
  if (top.last_lamport() < s.lamport) return 1;
  // With 10 ops from lamport 30 and a top ending at 34, 5 ops remain. If the top also ends at 39,
  // 9 remain, so the heap loops still make progress.
  return std::min<std::size_t>(s.len - 1,
                               static_cast<std::size_t>(top.last_lamport() - s.lamport) + 1);
}

void add_tip(std::vector<ID>& tips, ID tip) {
  if (std::find(tips.begin(), tips.end(), tip) == tips.end()) tips.push_back(tip);
}

// Whether some id of `result` covers the span `cand`'s last id.
VeskResult<bool> covered_by_result(const OrdIdSpan& cand, const std::vector<OrdIdSpan>& result,
                                   const AppDag& dag) {
  const ID target = cand.id_last();
  // `result` is in descending span order and the candidate comes after all
  // of it. An ancestor has a lower lamport than its descendant, so an entry
  // at the candidate's own last lamport could cover it only by ending at
  // the same id, which the meet's ids never repeat: only the entries of a
  // later lamport are walked, and many heads made at one lamport (changes
  // concurrent on one version) cost no walk at all.
  const auto later = std::partition_point(result.begin(), result.end(), [&](const OrdIdSpan& r) {
    return r.last_lamport() > cand.last_lamport();
  });
  for (auto r = std::make_reverse_iterator(later); r != result.rend(); ++r) {
    std::vector<OrdIdSpan> stack{*r};
    std::set<ID> visited;
    while (!stack.empty()) {
      OrdIdSpan s = std::move(stack.back());
      stack.pop_back();
      if (s.contains(target)) return true;
      // Spans with the same start share their deps, so the start is enough as the visited key. The
      // containment test comes first, so a longer span of a visited start still counts.
      if (s.last_lamport() < cand.last_lamport() || !visited.insert(s.id).second) continue;
      auto deps = deps_to_ord_id_spans(s, dag);
      if (!deps) return std::unexpected(deps.error());
      if (*deps)
        for (auto& d : **deps) stack.push_back(std::move(d));
    }
  }
  return false;
}

// The critical search narrows a cut through history to one span, so it may
// hold only heads: the peer's previous op is queued only when none of the
// deps already reaches it (a change made at its author's own frontiers
// always does), else the cut keeps an ancestor of itself and never closes.
VeskResult<Opt<std::vector<OrdIdSpan>>> head_deps_of(const OrdIdSpan& span, const AppDag& dag) {
  auto out = ids_to_ord_id_spans(span.deps, dag);
  if (!out || !*out || span.id.counter <= 0) return out;
  const ID prev = span.id.inc(-1);
  for (const OrdIdSpan& d : **out) {
    if (d.contains(prev)) return out;
    auto covered = dag.try_does_id_cover(d.id_last(), prev);
    if (!covered) return std::unexpected(covered.error());
    if (*covered && **covered) return out;
  }
  auto s = span_of(prev, dag);
  if (!s) return std::unexpected(s.error());
  if (*s) (*out)->push_back(std::move(**s));
  return out;
}

}  // namespace

std::strong_ordering compare_spans(const OrdIdSpan& a, const OrdIdSpan& b) {
  if (auto c = a.last_lamport() <=> b.last_lamport(); c != 0) return c;
  if (auto c = a.id.peer <=> b.id.peer; c != 0) return c;
  return b.len <=> a.len;
}

// One unknown id turns the whole answer into none, while an empty set gives an empty list. Callers
// keep the two apart: none marks history out of reach, empty the start of history.
VeskResult<Opt<std::vector<OrdIdSpan>>> ids_to_ord_id_spans(const Frontiers& ids,
                                                            const AppDag& dag) {
  std::vector<OrdIdSpan> out;
  for (ID id : ids.ids()) {
    auto s = span_of(id, dag);
    if (!s) return std::unexpected(s.error());
    if (!*s) return Opt<std::vector<OrdIdSpan>>();
    out.push_back(std::move(**s));
  }
  return Opt<std::vector<OrdIdSpan>>(std::move(out));
}

VeskResult<Opt<std::vector<OrdIdSpan>>> deps_to_ord_id_spans(const OrdIdSpan& span,
                                                             const AppDag& dag) {
  auto out = ids_to_ord_id_spans(span.deps, dag);
  if (!out || !*out) return out;
  // An op follows its peer's previous op even when its deps do not name it: a span starting at
  // counter 5 that depends on another peer alone also gets the span ending at 4. An unknown
  // previous op is left out.
  if (span.id.counter > 0) {
    const ID prev = span.id.inc(-1);
    const bool inside = std::any_of((*out)->begin(), (*out)->end(),
                                    [&](const OrdIdSpan& s) { return s.contains(prev); });
    if (!inside) {
      auto s = span_of(prev, dag);
      if (!s) return std::unexpected(s.error());
      if (*s) (*out)->push_back(std::move(**s));
    }
  }
  return out;
}

// Looks one step down: true when an id or one of its node's direct deps is unknown. An empty set
// gives false.
VeskResult<bool> has_trimmed_history_deps(const Frontiers& f, const AppDag& dag) {
  for (ID id : f.ids()) {
    auto got = dag.try_get(id);
    if (!got) return std::unexpected(got.error());
    if (!*got) return true;
    auto deps = ids_to_ord_id_spans((**got)->deps, dag);
    if (!deps) return std::unexpected(deps.error());
    if (!*deps) return true;
  }
  return false;
}

// Walks down from `starts` and strikes off the tips that a visited span contains. No tips gives
// true even for empty starts, an unknown tip gives false, and an unknown start is skipped.
VeskResult<bool> all_tips_covered_by_ancestors(const Frontiers& starts, const std::vector<ID>& tips,
                                               const AppDag& dag) {
  if (tips.empty()) return true;
  std::vector<OrdIdSpan> pending;
  for (ID tip : tips) {
    auto s = span_of(tip, dag);
    if (!s) return std::unexpected(s.error());
    if (!*s) return false;
    pending.push_back(std::move(**s));
  }
  auto lowest = [&] {
    Lamport low = pending.front().last_lamport();
    for (const auto& p : pending) low = std::min(low, p.last_lamport());
    return low;
  };
  Lamport low = lowest();
  std::vector<OrdIdSpan> stack;
  for (ID id : starts.ids()) {
    auto s = span_of(id, dag);
    if (!s) return std::unexpected(s.error());
    if (*s) stack.push_back(std::move(**s));
  }
  std::set<ID> visited;
  while (!stack.empty()) {
    OrdIdSpan s = std::move(stack.back());
    stack.pop_back();
    const std::size_t before = pending.size();
    std::erase_if(pending, [&](const OrdIdSpan& p) { return s.contains(p.id_last()); });
    if (pending.empty()) return true;
    // Must come after the empty check, since `lowest` reads the first pending span. With tips at
    // lamports 20 and 35, finding the first raises the bound to 35, and spans ending below it are
    // no longer expanded.
    if (pending.size() != before) low = lowest();
    if (s.last_lamport() >= low && visited.insert(s.id).second) {
      auto deps = deps_to_ord_id_spans(s, dag);
      if (!deps) return std::unexpected(deps.error());
      if (*deps)
        for (auto& d : **deps) stack.push_back(std::move(d));
    }
  }
  return false;
}

// Walks the ops that `right` has beyond `left` and tests the deps where they attach to left's
// past: these must cover all left heads. With concurrent left heads A@5 and B@3, a new op at
// counter 0 that depends on both passes; one that depends on A@5 alone fails.
VeskResult<bool> new_region_after_all_left_heads(const Frontiers& left, const Frontiers& right,
                                                 const AppDag& dag) {
  const std::vector<ID> left_heads = left.ids();
  auto covered_by_left = [&](ID id) -> VeskResult<bool> {
    if (left.contains(id)) return true;
    return all_tips_covered_by_ancestors(left, {id}, dag);
  };
  std::vector<OrdIdSpan> stack;
  for (ID head : right.ids()) {
    auto covered = covered_by_left(head);
    if (!covered) return std::unexpected(covered.error());
    if (*covered) continue;
    auto s = span_of(head, dag);
    if (!s) return std::unexpected(s.error());
    if (!*s) return false;
    stack.push_back(std::move(**s));
  }
  std::set<ID> visited;
  while (!stack.empty()) {
    OrdIdSpan s = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(s.id).second) continue;
    auto deps = deps_to_ord_id_spans(s, dag);
    if (!deps) return std::unexpected(deps.error());
    if (!*deps) return false;
    std::vector<ID> boundary;
    bool continues = false;
    for (auto& d : **deps) {
      auto covered = covered_by_left(d.id_last());
      if (!covered) return std::unexpected(covered.error());
      if (*covered) {
        boundary.push_back(d.id_last());
      } else {
        stack.push_back(std::move(d));
        continues = true;
      }
    }
    if (continues) continue;
    // A new op without deps has an empty boundary, which covers no head, so the result is false
    // when `left` has heads.
    const Frontiers boundary_set = Frontiers::from_ids(boundary);
    if (boundary_set == left) continue;
    auto all = all_tips_covered_by_ancestors(boundary_set, left_heads, dag);
    if (!all) return std::unexpected(all.error());
    if (!*all) return false;
  }
  return true;
}

// Empty versions and close positions on one peer are answered directly. Otherwise the spans of
// both sides go down one heap together; ops reached from both become meet candidates, and branches
// left unmatched must lie in the candidates' past.
VeskResult<Opt<MeetAndMode>> AppDag::try_find_meet_and_mode(const Frontiers& left,
                                                            const Frontiers& right) const {
  using Result = Opt<MeetAndMode>;
  const AppDag& dag = *this;
  auto must_get = [&](ID id) -> VeskResult<AppDagNode> {
    auto got = try_get(id);
    if (!got) return std::unexpected(got.error());
    if (!*got) panic(fmt::format("the meet search met an unknown id {}", id));
    return **got;
  };
  if (right.empty()) return Result(MeetAndMode{{}, DiffMode::Checkout});
  if (left.empty()) {
    if (right.size() > 1) return Result(MeetAndMode{{}, DiffMode::ImportGreaterUpdates});
    auto node = must_get(*right.as_single());
    if (!node) return std::unexpected(node.error());
    AppDagNode n = *node;
    // A chain of single deps down to a root gives Linear; a fork or an unknown dep on the way
    // gives ImportGreaterUpdates.
    for (;;) {
      if (n->deps.empty()) return Result(MeetAndMode{{}, DiffMode::Linear});
      auto dep = n->deps.as_single();
      if (!dep) return Result(MeetAndMode{{}, DiffMode::ImportGreaterUpdates});
      auto next = try_get(*dep);
      if (!next) return std::unexpected(next.error());
      if (!*next) return Result(MeetAndMode{{}, DiffMode::ImportGreaterUpdates});
      n = **next;
    }
  }
  if (auto l = left.as_single(), r = right.as_single(); l && r && l->peer == r->peer) {
    auto ln = must_get(*l);
    if (!ln) return std::unexpected(ln.error());
    auto rn = must_get(*r);
    if (!rn) return std::unexpected(rn.error());
    // In one node the lower counter is the meet: 3 to 7 is Linear and 7 to 3 is Checkout, both
    // with meet 3. Equal ids take the Checkout branch.
    if ((*ln)->id_start() == (*rn)->id_start()) {
      if (l->counter < r->counter) return Result(MeetAndMode{left, DiffMode::Linear});
      return Result(MeetAndMode{right, DiffMode::Checkout});
    }
    if (auto d = (*ln)->deps.as_single(); d && (*rn)->contains(*d))
      return Result(MeetAndMode{right, DiffMode::Checkout});
    if (auto d = (*rn)->deps.as_single(); d && (*ln)->contains(*d))
      return Result(MeetAndMode{left, DiffMode::Linear});
  }

  bool linear = left.size() == 1 && right.size() == 1;
  bool right_greater = true;
  bool trimmed = false;
  std::priority_queue<Entry, std::vector<Entry>, EntryLess> heap;
  for (auto [side, type] : {std::pair{&left, NodeType::Left}, std::pair{&right, NodeType::Right}}) {
    auto spans = ids_to_ord_id_spans(*side, dag);
    if (!spans) return std::unexpected(spans.error());
    if (!*spans) panic("the meet search met an unknown head");
    for (auto& s : **spans) {
      std::vector<ID> tips;
      if (side->size() >= 2) tips.push_back(s.id_last());
      heap.push({std::move(s), type, std::move(tips)});
    }
  }
  std::vector<ID> meet;
  std::vector<ID> unmatched;
  while (!heap.empty()) {
    Entry e = heap.top();
    heap.pop();
    while (!heap.empty() && heap.top().span.id.peer == e.span.id.peer &&
           heap.top().span.id_last().counter == e.span.id_last().counter) {
      const Entry& other = heap.top();
      if (other.type != e.type) e.type = NodeType::Shared;
      for (ID t : other.tips) add_tip(e.tips, t);
      heap.pop();
    }
    if (e.type == NodeType::Shared) {
      add_tip(meet, e.span.id_last());
      continue;
    }
    if (heap.empty()) {
      if (e.tips.empty()) add_tip(unmatched, e.span.id_last());
      for (ID t : e.tips) add_tip(unmatched, t);
      break;
    }
    // The entries still on the heap rank no higher, and ancestors have lower lamports, so no right
    // entry can reach this op any more: left has an op that right lacks.
    if (e.type == NodeType::Left) right_greater = false;
    const Entry& top = heap.top();
    // Ending the span at the other side's op lets the two merge on a later pop: counters 0 to 9
    // against an op at 5 become 0 to 5.
    if (top.span.id.peer == e.span.id.peer && e.span.contains(top.span.id_last()) &&
        top.type != e.type) {
      e.span.len = static_cast<std::size_t>(top.span.id_last().counter - e.span.id.counter) + 1;
      heap.push(std::move(e));
      continue;
    }
    // Shortening before taking deps keeps the node's middle ops open to a match with spans still
    // on the heap.
    if (e.span.len > 1) {
      e.span.len = shrunk_len(e.span, top.span);
      heap.push(std::move(e));
      continue;
    }
    auto deps = deps_to_ord_id_spans(e.span, dag);
    if (!deps) return std::unexpected(deps.error());
    // With a dep unknown, the search cannot tell where this branch joins the other side, so the
    // tip check below is skipped.
    if (!*deps) {
      trimmed = true;
      continue;
    }
    if ((*deps)->empty()) {
      if (e.tips.empty()) add_tip(unmatched, e.span.id_last());
      for (ID t : e.tips) add_tip(unmatched, t);
      continue;
    }
    // The first fork below a lone head gives each branch its own tip; later forks pass on the tips
    // they have.
    const bool own_tips = (*deps)->size() > 1 && e.tips.empty();
    for (auto& d : **deps) {
      std::vector<ID> tips = own_tips ? std::vector<ID>{d.id_last()} : e.tips;
      heap.push({std::move(d), e.type, std::move(tips)});
    }
    linear = false;
  }

  if (meet.size() >= 2) {
    auto spans = ids_to_ord_id_spans(Frontiers::from_ids(meet), dag);
    if (!spans) return std::unexpected(spans.error());
    if (!*spans) panic("meet candidates should be in dag");
    std::sort((*spans)->begin(), (*spans)->end(), SpanLess{});
    std::vector<OrdIdSpan> result;
    for (auto it = (*spans)->rbegin(); it != (*spans)->rend(); ++it) {
      auto covered = covered_by_result(*it, result, dag);
      if (!covered) return std::unexpected(covered.error());
      if (!*covered) result.push_back(*it);
    }
    meet.clear();
    for (const auto& s : result) meet.push_back(s.id_last());
  }
  const Frontiers meet_set = Frontiers::from_ids(meet);

  bool tips_covered = false;
  if (!trimmed) {
    auto covered = all_tips_covered_by_ancestors(meet_set, unmatched, dag);
    if (!covered) return std::unexpected(covered.error());
    tips_covered = *covered;
  }
  if (!tips_covered) {
    // When the branches are not proven covered, a meet at the edge of known history is still
    // returned, as a Checkout; otherwise there is no answer.
    auto has = has_trimmed_history_deps(meet_set, dag);
    if (!has) return std::unexpected(has.error());
    if (*has) return Result(MeetAndMode{meet_set, DiffMode::Checkout});
    return Result();
  }
  // Left holds ops that right lacks, so the move cannot be a pure advance from left.
  if (!(meet_set == left) && !right_greater)
    return Result(MeetAndMode{meet_set, DiffMode::Checkout});
  if (left.size() >= 2) {
    auto after = new_region_after_all_left_heads(left, right, dag);
    if (!after) return std::unexpected(after.error());
    if (!*after) return Result();
  }
  return Result(MeetAndMode{meet_set, linear ? DiffMode::Linear : DiffMode::ImportGreaterUpdates});
}

// Lowers one cut through both histories until a lone span is left. If X and Y are each their
// peer's first op and depend on A@5 alone, both are replaced by A@5, the duplicates collapse, and
// A@5 is returned. Two empty versions give none.
VeskResult<Opt<ID>> AppDag::try_latest_single_head_critical_version(const Frontiers& a,
                                                                    const Frontiers& b) const {
  std::priority_queue<OrdIdSpan, std::vector<OrdIdSpan>, SpanLess> heap;
  for (const Frontiers* f : {&a, &b}) {
    auto spans = ids_to_ord_id_spans(*f, *this);
    if (!spans) return std::unexpected(spans.error());
    if (!*spans) return Opt<ID>();
    for (auto& s : **spans) heap.push(std::move(s));
  }
  while (!heap.empty()) {
    OrdIdSpan s = heap.top();
    heap.pop();
    while (!heap.empty() && heap.top().id.peer == s.id.peer &&
           heap.top().id_last().counter == s.id_last().counter)
      heap.pop();
    if (heap.empty()) return Opt<ID>(s.id_last());
    const OrdIdSpan& top = heap.top();
    if (top.id.peer == s.id.peer && s.contains(top.id_last())) {
      s.len = static_cast<std::size_t>(top.id_last().counter - s.id.counter) + 1;
      heap.push(std::move(s));
      continue;
    }
    if (s.len > 1) {
      s.len = shrunk_len(s, top);
      heap.push(std::move(s));
      continue;
    }
    auto deps = head_deps_of(s, *this);
    if (!deps) return std::unexpected(deps.error());
    // Other spans are still in the cut here, so a branch that ends at a root or at unknown deps
    // leaves no single op to return.
    if (!*deps || (*deps)->empty()) return Opt<ID>();
    for (auto& d : **deps) heap.push(std::move(d));
  }
  return Opt<ID>();
}

}  // namespace vesk_internal
