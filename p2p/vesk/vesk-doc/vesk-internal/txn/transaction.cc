/*
 * Buffers local ops and turns them into a recorded change. The edit entry points measure an op,
 * wrap its conversion in a small callable and pass it to `apply_local`, which runs it under the op
 * log and state locks and advances the counters. `_commit` and `commit_and_reopen_locked` both end
 * in `record_locked`, where the order is diffs, log, state, events, reopening. `open_locked` sets
 * the start values for a new transaction and for one reopened in place. `finished_` ties these
 * together: it is set before a change is taken, and it stops the destructor from committing again.
 */
#include "vesk-internal/txn/transaction.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "vesk-common/panic.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/events.h"
#include "vesk-internal/txn/commit_events.h"

namespace vesk_internal {

using vesk_common::panic;

// A snapshot: a subscriber's later changes through the modifier do not show in it. `len` spans
// from the first op's counter to the last op's end, so ops from counter 10 whose last one ends at
// 17 give 7. It relies on the ops having consecutive counters; a change without ops keeps `len` 0.
txn::ChangeMeta txn::ChangeMeta::from_change(const Change& change) {
  txn::ChangeMeta m;
  m.id = change.id;
  m.lamport = change.lamport;
  m.timestamp = change.timestamp;
  m.commit_msg = change.commit_msg;
  m.deps = change.deps;
  if (!change.ops.empty()) {
    const Op& last = change.ops.back();
    if (last.atom_len() > 0x7FFFFFFF) panic("InternalError: an op longer than 2^31 - 1 atoms");
    m.len = static_cast<std::size_t>(last.ctr_end() - change.ops.front().counter);
  }
  return m;
}

// The record sits behind a shared pointer, so what a subscriber sets on the copy in its payload is
// read back by `_commit` from its own copy.
ChangeModifier::ChangeModifier() : inner_(std::make_shared<sync::Mutex<Inner>>()) {}

// A null message counts as set: `modify_change` then removes the commit message, whereas not
// calling this leaves it alone.
void ChangeModifier::set_message(std::shared_ptr<const std::string> msg) { inner_->lock()->new_msg = std::move(msg); }

void ChangeModifier::set_timestamp(std::int64_t timestamp) { inner_->lock()->new_timestamp = timestamp; }

// Overwrites just the fields that were set. `record_locked` calls it before the change is noted or
// stored, so log and memo see the replaced values.
void ChangeModifier::modify_change(Change& change) const {
  auto g = inner_->lock();
  if (g->new_msg) change.commit_msg = *g->new_msg;
  if (g->new_timestamp) change.timestamp = *g->new_timestamp;
}

// Adding 500 before the integer division rounds to the nearest second for times from the epoch on:
// 1499 gives 1999 / 1000 = 1, and 1500 gives 2000 / 1000 = 2.
std::int64_t commit_seconds_from_millis(std::int64_t millis) {
  // The trip through double is exact up to 2^53 milliseconds; larger values take the nearest
  // double.
  const auto t = static_cast<std::int64_t>(static_cast<double>(millis));
  return (t + 500) / 1000;
}

namespace {

std::int64_t wall_clock_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) panic("InternalError: the system clock is before the Unix epoch");
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// This must equal the number of counters the converted op occupies, since `apply_local` advances
// counter and lamport by it. Text counts Unicode characters, not bytes: "é" is 1 although UTF-8
// stores it in two. Whatever is not one of the three list forms below takes a single id.
std::size_t raw_atom_len(const RawOpContent& content) {
  if (const auto* list = std::get_if<ListOp>(&content)) {
    if (const auto* ins = std::get_if<RawListInsert>(list)) return ins->values.size();
    if (const auto* text = std::get_if<RawListInsertText>(list)) return text->unicode_len;
    if (const auto* del = std::get_if<DeleteSpanWithId>(list)) return del->span.len();
  }
  return 1;
}

}  // namespace

void Transaction::clear_hints() {
  // The first container's hint list keeps its room for the next edit.
  if (!event_hints_.empty()) {
    // The moved vector is cleared afterwards because clearing keeps its capacity; `apply_local`
    // hands that room to the next container it starts a hint list for.
    spare_hints_ = std::move(event_hints_.front().second);
    spare_hints_.clear();
  }
  event_hints_.clear();
}

// A field left out here would leak from one transaction into the next. Clearing `local_ops_` keeps
// its capacity. The counters and lamports set to 0 are placeholders until `open_locked` fills
// them, so the object is not usable between the two calls.
void Transaction::recycle(bool keep_doc, bool keep_on_commit) {
  origin_ = InternalString();
  local_ops_.clear();
  timestamp_.reset();
  start_frontiers_ = Frontiers();
  if (!keep_doc) {
    // With the handle kept instead, `open_locked` recognises the same document and leaves both
    // handles as they are.
    doc_.reset();
    arena_.reset();
  }
  clear_hints();
  peer_ = 0;
  if (!keep_on_commit) on_commit_ = nullptr;
  commit_msg_.reset();
  latest_timestamp_ = 0;
  start_counter_ = 0;
  next_counter_ = 0;
  start_lamport_ = 0;
  next_lamport_ = 0;
  finished_ = false;
  first_commit_of_peer_ = false;
}

// Op log before state is the lock order used throughout. The state's flag is set before
// `open_locked`, which clears it again on refusal. `origin` goes to the state alone; the
// transaction's own `origin_` starts empty and is set through `set_options` or `set_origin`.
VeskResult<std::shared_ptr<Transaction>> Transaction::new_with_origin(const std::shared_ptr<VeskDocInner>& doc,
                                                                      InternalString origin,
                                                                      std::shared_ptr<Transaction> spent) {
  auto oplog = doc->oplog.lock();
  auto state = doc->state.lock();
  // Refused before `pre_txn`, so the open transaction's batch in the state is not disturbed.
  if ((*state)->is_in_txn()) return std::unexpected(VeskError::DuplicatedTransactionError());
  (*state)->pre_txn(std::move(origin), EventTrigger::Local);
  (*state)->start_txn();
  std::shared_ptr<Transaction> txn;
  // A count of 1 means this parameter is the sole owner, so nobody can watch the object change
  // under them. It must also be finished, because `recycle` discards buffered ops.
  if (spent && spent.use_count() == 1 && spent->finished_) {
    txn = std::move(spent);
    txn->recycle();
  } else {
    // The constructor is private, which rules out `std::make_shared`.
    txn.reset(new Transaction());
  }
  // On failure `txn` is destroyed while both locks are still held. That works because
  // `open_locked` left it finished, so its destructor does not start a commit that would lock the
  // state again.
  if (auto ok = txn->open_locked(doc, **oplog, **state); !ok) return std::unexpected(std::move(ok).error());
  return txn;
}

VeskResult<void> Transaction::open_locked(const std::shared_ptr<VeskDocInner>& doc, OpLog& oplog, DocState& state) {
  // A transaction reopened on its own document keeps its handles.
  const bool same_doc = !doc_.owner_before(doc) && !doc.owner_before(doc_);
  if (!same_doc || !arena_) arena_ = doc->arena;
  start_frontiers_ = state.frontiers();
  peer_ = doc->peer->load(std::memory_order_seq_cst);
  // The memo is what `record_locked` noted at the last local commit; it spares the lookups below.
  // Null sends each of them to the log.
  const OpLog::AfterLocalCommit* after = oplog.after_local_commit(start_frontiers_);
  // The memo was checked against the log's version of its own peer.
  start_counter_ =
      after && after->last.peer == peer_ ? after->last.counter + 1 : oplog.vv().get(peer_).value_or(0);
  start_lamport_ = after ? after->next_lamport : oplog.dag().frontiers_to_next_lamport(start_frontiers_);
  // The memo's timestamp may be absent even when the memo exists, namely when
  // `stored_timestamp_of_last` could not tell; the log is then asked.
  latest_timestamp_ = after && after->greatest_timestamp ? *after->greatest_timestamp
                                                        : oplog.get_greatest_timestamp(start_frontiers_);
  auto ok = oplog.check_change_greater_than_last_peer_id(peer_, start_counter_, start_frontiers_);
  if (!ok) {
    // Not started after all: the flag goes back and the shell must not
    // commit when dropped.
    state.commit_txn(state.frontiers(), std::nullopt);
    finished_ = true;
    // Matters on reopening, where `recycle` kept the handle: a refused transaction must not still
    // count as open on the document.
    doc_.reset();
    return ok;
  }
  if (!same_doc) doc_ = doc;
  // Equal start and next counters mark a transaction without ops; the gap between them is the
  // length of the change to come.
  next_counter_ = start_counter_;
  next_lamport_ = start_lamport_;
  return {};
}

// Options that an empty commit would carry to a next transaction are dropped here, since there is
// no caller to receive them.
Transaction::~Transaction() noexcept(false) {
  if (finished_) return;
  DeferredPanic deferred;
  auto r = _commit(deferred);
  if (!r) panic("InternalError: commit of a dropped transaction failed: " + r.error().message());
  // Throwing out of a destructor while another exception unwinds the stack would terminate the
  // program, so the kept panic is then let go.
  if (std::uncaught_exceptions() == 0) deferred.resume();
}

// Replaces all three values and merges nothing: an option that is absent clears what was set
// before.
void Transaction::set_options(const CommitOptions& options) {
  origin_ = options.origin.value_or(InternalString(""));
  commit_msg_ = options.commit_msg.value_or(nullptr);
  timestamp_ = options.timestamp;
}

// Looks at just the last two ops, which is enough because `apply_local` calls it after each op. It
// must come after the op was applied, as the state is given the op by reference.
void Transaction::merge_last_op() {
  const std::size_t n = local_ops_.size();
  if (n < 2) return;
  Op& last = local_ops_[n - 2];
  const Op& op = local_ops_[n - 1];
  InnerListOp* a = last.content.as_list();
  const InnerListOp* b = op.content.as_list();
  // Besides the same container, the counters must touch: an op ending at 6 can take one starting
  // at 6, but not one at 7, which an op elsewhere has pushed along.
  if (a != nullptr && b != nullptr && last.container == op.container && last.ctr_end() == op.counter &&
      a->is_mergable(*b)) {
    a->merge(*b);
    local_ops_.pop_back();
  }
}

// Without a check `apply_local` returns either an error or true, so the bool carries nothing and
// is dropped.
VeskResult<void> Transaction::apply_local_op(ContainerIdx container, RawOpContent content, EventHint hint,
                                             const std::shared_ptr<VeskDocInner>& handler_doc) {
  auto r = apply_local_op_checked(container, std::move(content), std::move(hint), handler_doc, nullptr);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

namespace {

// Use the reference before other states are loaded; loading may move it, which is why
// `apply_local` forgets its own after the deletion walk.
State& load_state(DocState& state, ContainerIdx container) {
  auto s = state.store().get_or_create_mut(container);
  if (!s) panic("InternalError: a container state cannot be loaded: " + s.error().message());
  return **s;
}

}  // namespace

VeskResult<bool> Transaction::apply_local_op_checked(ContainerIdx container, RawOpContent content, EventHint hint,
                                                     const std::shared_ptr<VeskDocInner>& handler_doc,
                                                     const LocalOpCheck* check) {
  const bool text = container.get_type().kind() == vesk_common::ContainerType::Kind::Text;
  auto apply = [&](DocState& state, State* loaded, const vesk_common::IdFull& id) -> VeskResult<void> {
    if (text) {
      // A text reads only the id of the raw op: its content is not copied.
      State& target = loaded != nullptr ? *loaded : load_state(state, container);
      const Op& op = emplace_op(arena_->inner_convert_op(std::move(content), id.counter, container));
      state.apply_local_text_op(container, target, id, op);
      return {};
    }
    // `raw` copies the content and has to be built first, since the conversion on the next line
    // moves it away.
    const RawOp raw{id, container, content};
    const Op& op = emplace_op(arena_->inner_convert_op(std::move(content), id.counter, container));
    if (auto r = state.apply_local_op(raw, op); !r) {
      // The op was appended before the state saw it. Taking it off again keeps the buffer in step
      // with the counters, which `apply_local` has not advanced yet.
      local_ops_.pop_back();
      return std::unexpected(std::move(r).error());
    }
    return {};
  };
  // Measured here because `apply` moves `content` out when it runs.
  const std::size_t len = raw_atom_len(content);
  return apply_local(container, len, hint, handler_doc, check, apply);
}

VeskResult<bool> Transaction::apply_local_text_insert(ContainerIdx container, std::string_view text,
                                                      std::uint32_t unicode_len, std::uint32_t pos, EventHint hint,
                                                      const std::shared_ptr<VeskDocInner>& handler_doc,
                                                      const LocalOpCheck* check) {
  // Other sequence containers take the general path, at the price of an owned copy of the text.
  if (container.get_type().kind() != vesk_common::ContainerType::Kind::Text) {
    return apply_local_op_checked(container, ListOp(RawListInsertText{std::string(text), unicode_len, pos}),
                                  std::move(hint), handler_doc, check);
  }
  auto apply = [&](DocState& state, State* loaded, const vesk_common::IdFull& id) -> VeskResult<void> {
    State& target = loaded != nullptr ? *loaded : load_state(state, container);
    // The conversion of a RawListInsertText, straight from the caller's text.
    StrAllocation a = arena_->alloc_str_with_slice(text);
    const Op& op = emplace_op(id.counter, container,
                              InnerContent(std::in_place_type<InnerListOp>, std::in_place_type<ListInsertText>,
                                           ListInsertText{std::move(a.slice), unicode_len, pos}));
    state.apply_local_text_op(container, target, id, op);
    return {};
  };
  const std::size_t len = unicode_len;
  return apply_local(container, len, hint, handler_doc, check, apply);
}

// `find` runs as the check inside `apply_local`, and its results reach the later steps through the
// locals captured by reference below.
VeskResult<bool> Transaction::apply_local_text_delete(ContainerIdx container,
                                                      const std::shared_ptr<VeskDocInner>& handler_doc,
                                                      LocalDeleteFind find) {
  std::optional<DeleteSpanWithId> del;
  // A placeholder; `found` overwrites it before `apply_local` stores any hint.
  EventHint hint{EventHint::MarkEnd{}};
  std::size_t len = 0;
  auto found = [&](State& s) -> VeskResult<bool> {
    VeskResult<std::optional<LocalDelete>> r = find(s);
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) return false;
    del = (*r)->del;
    hint = std::move((*r)->hint);
    // `apply_local` holds a reference to `len` and reads it after the check, so this assignment is
    // how the length gets there.
    len = del->span.len();
    return true;
  };
  const LocalOpCheck check = found;
  auto apply = [&](DocState& state, State* loaded, const vesk_common::IdFull& id) -> VeskResult<void> {
    State& target = loaded != nullptr ? *loaded : load_state(state, container);
    // The conversion of the raw deletion, which is its own inner form.
    const Op& op = emplace_op(
        id.counter, container,
        InnerContent(std::in_place_type<InnerListOp>, std::in_place_type<DeleteSpanWithId>, DeleteSpanWithId(*del)));
    state.apply_local_text_op(container, target, id, op);
    return {};
  };
  return apply_local(container, len, hint, handler_doc, &check, apply, true);
}

// The order is check, deletion test, `apply`, versions, hint, merge. Each refusal comes before the
// counters move and leaves the op list as it was.
VeskResult<bool> Transaction::apply_local(ContainerIdx container, const std::size_t& len, EventHint& hint,
                                          const std::shared_ptr<VeskDocInner>& handler_doc, const LocalOpCheck* check,
                                          LocalOpApply apply, bool len_from_check) {
  // The same document when the handler's handle shares this transaction's
  // owner; the handler's handle then keeps it alive, without a lock of the
  // weak one per op.
  if (doc_.owner_before(handler_doc) || handler_doc.owner_before(doc_)) {
    // Running the check first means its own error or false wins over the mismatch error.
    if (check != nullptr) {
      VeskResult<bool> passed = [&] {
        auto g = handler_doc->state.lock();
        return (*check)(load_state(**g, container));
      }();
      if (!passed || !*passed) return passed;
    }
    PeerID found = 0;
    {
      auto g = handler_doc->state.lock();
      found = handler_doc->peer->load();
    }
    // Stands in for this transaction's peer when its document is gone. The two documents' states
    // are locked one after the other, never together, so no lock order between documents is
    // needed.
    PeerID expected = found;
    if (std::shared_ptr<VeskDocInner> doc = doc_.lock()) {
      auto g = doc->state.lock();
      expected = doc->peer->load();
    }
    return std::unexpected(VeskError::UnmatchedContext(expected, found));
  }
  VeskDocInner& doc = *handler_doc;
  // A zero length would give the op no id of its own. When the check supplies the length, the test
  // has to wait until after it.
  if (!len_from_check && len == 0) panic("assertion failed: len > 0");
  auto oplog = doc.oplog.lock();
  auto state = doc.state.lock();
  State* loaded = nullptr;
  if (check != nullptr) {
    loaded = &load_state(**state, container);
    VeskResult<bool> passed = (*check)(*loaded);
    if (!passed || !*passed) return passed;
  }
  if (len == 0) panic("assertion failed: len > 0");
  // Past a plain root the deletion walk may load other states, and a state
  // loaded before may have moved in the store.
  if (!(*state)->known_plain_root(container)) {
    loaded = nullptr;
    if ((*state)->is_deleted(container)) {
      const std::optional<ContainerID> id = arena_->get_container_id(container);
      if (!id) panic("InternalError: a deleted container unknown to the arena");
      return std::unexpected(VeskError::ContainerDeleted(*id));
    }
  }
  // Read before `apply`, which appends to `local_ops_`.
  const bool first_op = local_ops_.empty();
  if (VeskResult<void> r = apply(**state, loaded, vesk_common::IdFull{peer_, next_lamport_, next_counter_}); !r)
    return std::unexpected(std::move(r).error());
  // The log's version of the peer follows this transaction's counter op by
  // op, so only a transaction at counter 0 can be the peer's first.
  if (!first_commit_of_peer_ && next_counter_ < 1) {
    // Has to be read before the version update below, which makes the peer known to the log.
    const std::optional<Counter> known = (*oplog)->vv().get(peer_);
    if (!known || *known < 1) first_commit_of_peer_ = true;
  }
  const ID op_id{peer_, next_counter_};
  // The first op follows the version the transaction started from; a later one follows the atom
  // just before it. After three atoms from counter 10, the next op is 13 and depends on 12.
  if (first_op) {
    (*oplog)->dag_mut().update_version_on_new_local_op(start_frontiers_, op_id, next_lamport_, len);
  } else {
    (*oplog)->dag_mut().update_version_on_new_local_op(Frontiers(ID{peer_, next_counter_ - 1}), op_id, next_lamport_,
                                                        len);
  }
  (*oplog)->op_count_cell()->fetch_add(static_cast<std::int64_t>(len));
  next_lamport_ += static_cast<Lamport>(len);
  next_counter_ += static_cast<Counter>(len);
  // What remains touches only the transaction's own fields, so both locks can go, state first.
  state.release();
  oplog.release();
  // Searched from the back, where a container added recently is found at once.
  auto slot = std::find_if(event_hints_.rbegin(), event_hints_.rend(),
                           [&](const auto& entry) { return entry.first == container; });
  std::vector<EventHint>& hints =
      slot != event_hints_.rend() ? slot->second : event_hints_.emplace_back(container, std::move(spare_hints_)).second;
  // Merging hints keeps a run of adjacent edits as one entry instead of one per op.
  if (!hints.empty() && hints.back().can_merge(hint)) {
    hints.back().merge_right(hint);
  } else {
    hints.push_back(std::move(hint));
  }
  merge_last_op();
  return true;
}

std::optional<std::int64_t> Transaction::stored_timestamp_of_last(const Change& change) const {
  // The store appends a change to the one before only when it depends on
  // that one alone; the change before then gives the timestamp, which this
  // transaction started from. Otherwise the change is stored as it is.
  const std::optional<ID> dep = change.deps.as_single();
  if (!dep || dep->peer != peer_) return change.timestamp;
  // With start counter 42, a change depending on 41 may or may not be appended to the one before.
  // If its timestamp equals the starting one, both outcomes store the same value; if it differs,
  // the answer is left open and `open_locked` asks the log.
  if (*dep == ID{peer_, start_counter_ - 1} && change.timestamp == latest_timestamp_) return change.timestamp;
  return std::nullopt;
}

VeskResult<std::optional<CommitOptions>> Transaction::_commit(DeferredPanic& deferred, Reopen* reopen) {
  if (finished_) return std::optional<CommitOptions>();
  std::shared_ptr<VeskDocInner> doc = doc_.lock();
  if (doc == nullptr) return std::optional<CommitOptions>();
  // Set before any callback runs, so a commit of this transaction attempted from a subscriber
  // returns at once.
  finished_ = true;
  // Nothing goes to the log, and the commit callback is neither taken nor run. The state still has
  // to leave its transaction, at the version it already has.
  if (local_ops_.empty()) {
    auto state = doc->state.lock();
    (*state)->commit_txn((*state)->frontiers(), std::nullopt);
    state.release();
    CommitOptions carried;
    carried.timestamp = timestamp_;
    if (!origin_.as_str().empty()) carried.origin = origin_;
    if (commit_msg_) carried.commit_msg = commit_msg_;
    carried.renew_after_commit = true;
    return std::optional<CommitOptions>(std::move(carried));
  }
  Change change = take_change(*doc);
  // Subscribers see the change with neither the op log nor the state held;
  // what they set on the modifier applies below. Without subscribers there
  // is nothing to build (every commit of a typing run passes here).
  std::optional<ChangeModifier> modifier;
  if (!doc->pre_commit_subs.is_empty()) {
    modifier.emplace();
    const txn::ChangeMeta meta = txn::ChangeMeta::from_change(change);
    // A panic in a subscriber is held in `deferred` for the caller, and the change is recorded
    // regardless.
    deferred.run([&] {
      doc->pre_commit_subs.emit(SingleKey{}, PreCommitCallbackPayload{meta, std::string(origin_.as_str()), *modifier});
    });
  }
  // Computed before recording, because reopening resets both counters. The end is exclusive: 10
  // and 13 cover ids 10 to 12.
  const IdSpan span{peer_, vesk_common::CounterSpan{start_counter_, next_counter_}};
  // Taken now: a reopened transaction starts without one. A caller that
  // runs the callback itself has taken it already.
  OnCommit f = take_on_commit();
  {
    auto oplog = doc->oplog.lock();
    auto state = doc->state.lock();
    record_locked(doc, **oplog, **state, change, modifier ? &*modifier : nullptr, reopen);
  }
  if (f) f(doc, span);
  return std::optional<CommitOptions>();
}

// True means the commit happened, even if the next transaction could not open; `reopen.failed`
// tells that. Unless `keep_on_commit` is set, a callback still in place is discarded without
// running.
bool Transaction::commit_and_reopen_locked(const std::shared_ptr<VeskDocInner>& doc, OpLog& oplog, DocState& state,
                                           Reopen& reopen) {
  if (finished_ || local_ops_.empty() || doc_.owner_before(doc) || doc.owner_before(doc_) ||
      !doc->pre_commit_subs.is_empty())
    return false;
  finished_ = true;
  Change change = take_change(*doc);
  record_locked(doc, oplog, state, change, nullptr, &reopen);
  return true;
}

std::int64_t Transaction::change_timestamp(const VeskDocInner& doc) const {
  std::int64_t now = 0;
  if (timestamp_) {
    now = *timestamp_;
  } else if (doc.config.record_timestamp()) {
    // The op log's settings share their cells with the document's.
    now = commit_seconds_from_millis(wall_clock_millis());
  }
  // An explicit timestamp wins over the clock, and without either the date is 0, but the result
  // does not fall below the starting one: 1650 against 1700 gives 1700. A subscriber's timestamp
  // is applied later and replaces this as it is.
  return std::max(latest_timestamp_, now);
}

// Moves the buffer, start version and message out, so it may run once per transaction, after
// `finished_` is set.
Change Transaction::take_change(const VeskDocInner& doc) {
  Change change;
  change.ops = std::move(local_ops_);
  change.deps = std::move(start_frontiers_);
  change.id = ID{peer_, start_counter_};
  change.lamport = start_lamport_;
  change.timestamp = change_timestamp(doc);
  change.commit_msg = std::move(commit_msg_);
  return change;
}

void Transaction::record_locked(const std::shared_ptr<VeskDocInner>& doc, OpLog& oplog, DocState& state,
                                Change& change, const ChangeModifier* modifier, Reopen* reopen) {
  // First, since the diffs, the memo and the log all read the change afterwards.
  if (modifier) modifier->modify_change(change);
  std::optional<std::vector<InternalContainerDiff>> diffs;
  // When nobody records, the hints stay in place and `recycle` or destruction disposes of them.
  if (state.is_recording()) {
    // Filled in first-edit order, as it was op by op: the same event order.
    std::unordered_map<ContainerIdx, std::vector<EventHint>> hints;
    for (auto& [container, list] : std::exchange(event_hints_, {})) hints[container] = std::move(list);
    // Built while the change still owns its ops; inserting it into the log may empty them.
    diffs = build_commit_diffs(doc, change, std::move(hints));
  }
  // Valid because both callers turn away an empty transaction, so at least one atom exists. With a
  // next counter of 13 the last id is 12.
  const ID last{peer_, next_counter_ - 1};
  // The batch's start version, kept only when there is a batch to build.
  std::optional<Frontiers> from;
  if (diffs && !diffs->empty()) from = change.deps;
  // This is the memo `open_locked` reads when the next transaction starts from `last`. It is noted
  // before the insertion, while the change is intact.
  oplog.note_local_commit({last, next_lamport_, stored_timestamp_of_last(change)});
  oplog.insert_local_change(change);
  // The op list's room comes back for the next transaction's ops when the
  // change was appended to the one before.
  if (change.ops.empty()) local_ops_ = std::move(change.ops);
  state.commit_txn(Frontiers(last), std::nullopt);
  if (diffs && !diffs->empty()) {
    // The state files import and checkout batches itself; a commit's batch
    // is built here from the hints and filed the same way.
    DocDiff batch{.origin = origin_,
                  .from_version = std::move(*from),
                  .to_version = Frontiers(last),
                  .container_diffs = {},
                  .trigger = EventTrigger::Local};
    for (InternalContainerDiff& d : *diffs) {
      std::optional<ContainerID> id = arena_->get_container_id(d.container);
      Diff* diff = d.diff.as_external();
      // A container without an id, or a diff that has no external form, yields no event, so the
      // batch can hold fewer entries than `diffs`.
      if (!id || diff == nullptr) continue;
      batch.container_diffs.push_back(ContainerDiff{.id = std::move(*id),
                                                    .diff = std::move(*diff),
                                                    .kept = std::nullopt,
                                                    .path = container_path(state, *arena_, d.container),
                                                    .idx = d.container,
                                                    .unknown_type = false});
    }
    doc->recorded_events.push_back(std::move(batch));
  }
  if (!reopen) return;
  // Set before the reopening is tried: the commit itself is complete by now, whatever
  // `open_locked` answers.
  reopen->done = true;
  // The next transaction as a renewal opens it, with its empty origin for
  // the state's batch; the callback's batches are taken after it, as the
  // callback would.
  recycle(true, reopen->keep_on_commit);
  // Same sequence as in `new_with_origin`: `open_locked` expects the flag set, so that a refusal
  // can take it back.
  state.pre_txn(InternalString(""), EventTrigger::Local);
  state.start_txn();
  if (auto ok = open_locked(doc, oplog, state); !ok) reopen->failed = std::move(ok).error();
  // Also done when the reopening failed, so the events of the finished commit still reach the
  // caller.
  if (reopen->take_events) reopen->batches = take_recorded_events(*doc, state);
}

}  // namespace vesk_internal
