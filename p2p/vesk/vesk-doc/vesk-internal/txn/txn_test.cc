#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/handler/tree_handler.h"
#include "vesk-internal/txn/auto_commit.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {
namespace {

EventHint insert_text(std::uint32_t pos, std::uint32_t len) { return EventHint{EventHint::InsertText{pos, len, len, {}}}; }
EventHint styled_text(std::uint32_t pos, std::uint32_t len, std::optional<bool> bold) {
  EventHint::InsertText h{pos, len, len, delta::StyleMeta{}};
  if (bold) h.styles->map.emplace(InternalString("bold"), delta::StyleMetaItem{3, 7, VeskValue::Bool(*bold)});
  return EventHint{std::move(h)};
}
EventHint delete_text(std::int64_t pos, std::int64_t len) {
  return EventHint{EventHint::DeleteText{DeleteSpan{pos, len}, static_cast<std::size_t>(len < 0 ? -len : len)}};
}

TEST(EventHint, TypingRunsMerge) {
  struct Case {
    std::vector<EventHint> hints;
    std::size_t merged;  // hints left after merging
    const char* first;   // the first hint after merging
  };
  const std::vector<Case> cases = {
      {{insert_text(0, 1), insert_text(1, 1), insert_text(2, 1)}, 1,
       "InsertText { pos: 0, event_len: 3, unicode_len: 3, styles: StyleMeta { map: {} } }"},
      {{insert_text(0, 2), insert_text(5, 1)}, 2, "InsertText { pos: 0, event_len: 2, unicode_len: 2, styles: StyleMeta { map: {} } }"},
      // An empty style map and none are the same styles; any style is not.
      {{insert_text(0, 1), styled_text(1, 1, std::nullopt), insert_text(2, 1)}, 1,
       "InsertText { pos: 0, event_len: 3, unicode_len: 3, styles: StyleMeta { map: {} } }"},
      {{styled_text(0, 1, true), styled_text(1, 2, true)}, 1,
       "InsertText { pos: 0, event_len: 3, unicode_len: 3, styles: StyleMeta { map: {\"bold\": StyleMetaItem { "
       "lamport: 3, peer: 7, value: Bool(true) }} } }"},
      {{styled_text(0, 1, true), insert_text(1, 1)}, 2, nullptr},
      {{insert_text(0, 1), styled_text(1, 1, true)}, 2, nullptr},
      {{styled_text(0, 1, true), styled_text(1, 1, false)}, 2, nullptr},
      // Backspace at 5, 4, 3.
      {{delete_text(5, -1), delete_text(4, -1), delete_text(3, -1)}, 1,
       "DeleteText { span: DeleteSpan { pos: 5, signed_len: -3 }, unicode_len: 3 }"},
      // Delete pressed three times at 5.
      {{delete_text(5, 1), delete_text(5, 1), delete_text(5, 1)}, 1,
       "DeleteText { span: DeleteSpan { pos: 5, signed_len: 3 }, unicode_len: 3 }"},
      {{delete_text(5, 1), delete_text(7, 1)}, 2, "DeleteText { span: DeleteSpan { pos: 5, signed_len: 1 }, unicode_len: 1 }"},
      {{EventHint{EventHint::InsertList{2, 3}}, EventHint{EventHint::InsertList{3, 5}}}, 1, "InsertList { len: 5, pos: 3 }"},
      {{EventHint{EventHint::Counter{1}}, EventHint{EventHint::Counter{2}}}, 2, "Counter(1)"},
  };
  for (const Case& c : cases) {
    std::vector<EventHint> out;
    for (const EventHint& h : c.hints) {
      if (!out.empty() && out.back().can_merge(h)) {
        out.back().merge_right(h);
      } else {
        out.push_back(h);
      }
    }
    EXPECT_EQ(out.size(), c.merged) << out.front().debug();
    if (c.first != nullptr) {
      EXPECT_EQ(out.front().debug(), c.first);
    }
  }
}

TEST(Transaction, CommitSecondsRoundHalvesUp) {
  EXPECT_EQ(commit_seconds_from_millis(1'699'999'999'499), 1'699'999'999);
  EXPECT_EQ(commit_seconds_from_millis(1'699'999'999'500), 1'700'000'000);
  EXPECT_EQ(commit_seconds_from_millis(0), 0);
}

std::vector<std::uint8_t> all_updates(VeskDoc& doc) {
  auto r = doc.export_(ExportMode::all_updates());
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : std::vector<std::uint8_t>{};
}

TEST(Transaction, AutoCommitOffCommitsNothing) {
  VeskDoc doc;
  auto slot = doc.inner()->txn.lock();
  ASSERT_EQ(*slot, nullptr);
  slot.release();
  auto [options, guard] = doc.commit_internal(CommitOptions{}, true);
  EXPECT_FALSE(options.has_value());
  EXPECT_TRUE(guard.has_value());
}

TEST(Transaction, EditsCommitAsOneChangeWithCounters) {
  VeskDoc doc;
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  ASSERT_TRUE(text.insert(0, "abc", PosType::Unicode));
  ASSERT_TRUE(text.insert(3, "de", PosType::Unicode));
  ASSERT_TRUE(text.delete_(1, 1, PosType::Unicode));
  EXPECT_EQ(text.to_string(), "acde");
  // Not committed yet: the change store holds nothing of the peer.
  {
    auto oplog = doc.inner()->oplog.lock();
    EXPECT_FALSE((*oplog)->change_store().get_change(ID{doc.peer_id(), 0}).has_value());
  }
  doc.commit_then_renew();
  EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()), 6);
  {
    auto oplog = doc.inner()->oplog.lock();
    const auto change = (*oplog)->change_store().get_change(ID{doc.peer_id(), 0});
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ((*change)->atom_len(), 6u);
    EXPECT_EQ((*change)->lamport, 0u);
  }
  // The next transaction continues the counters.
  MapHandler meta = *try_get_map(doc, "meta");
  ASSERT_TRUE(meta.insert("k", VeskValue::I64(1)));
  {
    auto slot = doc.inner()->txn.lock();
    ASSERT_NE(*slot, nullptr);
    EXPECT_EQ((*slot)->start_counter(), 6);
    EXPECT_EQ((*slot)->next_counter(), 7);
  }
  // An equal value sets nothing.
  ASSERT_TRUE(meta.insert("k", VeskValue::I64(1)));
  {
    auto slot = doc.inner()->txn.lock();
    EXPECT_EQ((*slot)->next_counter(), 7);
  }
  doc.commit_then_renew();
  EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()), 7);
  EXPECT_EQ(meta.get("k")->debug(), VeskValue::I64(1).debug());
}

std::vector<std::string> op_shapes(VeskDoc& doc) {
  auto slot = doc.inner()->txn.lock();
  std::vector<std::string> out;
  for (const Op& op : (*slot)->local_ops()) {
    const InnerListOp* list = op.content.as_list();
    const char* kind = op.content.as_map()                                     ? "map"
                       : list != nullptr && list->as<ListInsertText>()          ? "insert"
                       : list != nullptr && list->as<DeleteSpanWithId>()        ? "delete"
                                                                                : "other";
    out.push_back(std::string(kind) + " " + std::to_string(op.counter) + "+" + std::to_string(op.atom_len()));
  }
  return out;
}

TEST(Transaction, OpsOfOneTransactionMergeWhereTheyContinueAndARefusedOpLeavesNone) {
  VeskDoc doc;
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  MapHandler meta = *try_get_map(doc, "meta");
  ASSERT_TRUE(text.insert(0, "abc", PosType::Unicode));
  ASSERT_TRUE(text.insert(3, "de", PosType::Unicode));
  ASSERT_TRUE(text.delete_(4, 1, PosType::Unicode));
  ASSERT_TRUE(text.delete_(3, 1, PosType::Unicode));
  ASSERT_TRUE(meta.insert("k", VeskValue::I64(1)));
  TreeHandler tree = *meta.insert_container("tree", TreeHandler());
  ASSERT_TRUE(text.insert(0, "x", PosType::Unicode));
  ASSERT_TRUE(text.insert(1, "y", PosType::Unicode));
  const std::vector<std::string> before = op_shapes(doc);
  EXPECT_EQ(before, (std::vector<std::string>{"insert 0+5", "delete 5+2", "map 7+1", "map 8+1", "insert 9+2"}));
  // The state refuses a node under a parent it does not hold: no op, no
  // counter, and the next edit continues as if it had not been tried.
  const auto orphan = std::make_shared<const TreeOp>(
      TreeOp::create(TreeID{doc.peer_id(), 100}, TreeID{doc.peer_id(), 99}, FractionalIndex::default_index()));
  auto refused = run_with_transaction(doc.inner(), [&](Transaction& txn) {
    return txn.apply_local_op(tree.basic().container_idx(), orphan, EventHint{EventHint::Tree{}}, doc.inner());
  });
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(op_shapes(doc), before);
  ASSERT_TRUE(text.insert(2, "z", PosType::Unicode));
  EXPECT_EQ(op_shapes(doc).back(), "insert 9+3");
  doc.commit_then_renew();
  EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()), 12);
  VeskDoc other;
  ASSERT_TRUE(other.import_with_history_mode(all_updates(doc), InternalString(""), 0).has_value());
  EXPECT_EQ(try_get_text(other, "text")->to_string(), "xyzabc");
  EXPECT_EQ(try_get_map(other, "meta")->get_value().debug(), meta.get_value().debug());
}

TEST(Transaction, EmptyCommitCarriesItsOptionsOnlyWhenKept) {
  VeskDoc doc;
  doc.start_auto_commit();
  CommitOptions with_msg = CommitOptions::none_no_renew().set_commit_msg("hello").set_origin("mine");
  auto [kept, guard] = doc.commit_internal(with_msg, true);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(kept->commit_msg.has_value());
  EXPECT_EQ(**kept->commit_msg, "hello");
  EXPECT_FALSE(kept->origin.has_value());
  guard.reset();
  doc.renew_txn_if_auto_commit(std::nullopt);
  auto [dropped, guard2] = doc.commit_internal(CommitOptions::none_no_renew().set_commit_msg("x"), false);
  EXPECT_FALSE(dropped.has_value());
}

TEST(Transaction, SecondTransactionIsRefused) {
  VeskDoc doc;
  doc.start_auto_commit();
  auto again = Transaction::new_with_origin(doc.inner(), InternalString(""));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(VeskError::Kind::DuplicatedTransactionError));
}

TEST(Transaction, EditThroughAnotherDocumentsHandlerIsRefused) {
  VeskDoc a;
  VeskDoc b;
  a.start_auto_commit();
  TextHandler tb = *try_get_text(b, "text");
  auto slot = a.inner()->txn.lock();
  auto r = tb.insert_with_txn_and_attr(**slot, 0, "x", nullptr, PosType::Unicode);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(VeskError::Kind::UnmatchedContext));
  EXPECT_EQ(r.error().expected(), a.peer_id());
  EXPECT_EQ(r.error().found(), b.peer_id());
  // The handler's own checks, on its own document, come first.
  auto past = tb.insert_with_txn_and_attr(**slot, 5, "x", nullptr, PosType::Unicode);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(past.error().is(VeskError::Kind::OutOfBound));
}

TEST(Transaction, DeleteThroughAnotherDocumentsHandlerIsRefusedAndChangesNothing) {
  VeskDoc a;
  VeskDoc b;
  a.start_auto_commit();
  b.start_auto_commit();
  TextHandler ta = *try_get_text(a, "text");
  TextHandler tb = *try_get_text(b, "text");
  ASSERT_TRUE(ta.insert(0, "abc", PosType::Unicode));
  ASSERT_TRUE(tb.insert(0, "ab", PosType::Unicode));
  ASSERT_TRUE(tb.insert(0, "X", PosType::Unicode));  // "Xab" in two runs
  a.commit_then_renew();
  b.commit_then_renew();
  const Frontiers a_before = a.oplog_frontiers();
  const Frontiers b_before = b.oplog_frontiers();
  struct Case {
    std::size_t pos;
    std::size_t n;
    VeskError::Kind kind;
  };
  // Inside one run, across two, and out of range (the handler's own check
  // on its own document comes first).
  const std::vector<Case> cases{{1, 1, VeskError::Kind::UnmatchedContext},
                                {0, 2, VeskError::Kind::UnmatchedContext},
                                {2, 5, VeskError::Kind::OutOfBound}};
  {
    auto slot = a.inner()->txn.lock();
    for (const Case& c : cases) {
      auto r = tb.delete_with_txn_inline(**slot, c.pos, c.n, PosType::Unicode);
      ASSERT_FALSE(r.has_value()) << c.pos << "+" << c.n;
      EXPECT_TRUE(r.error().is(c.kind)) << c.pos << "+" << c.n << ": " << r.error().message();
    }
    EXPECT_TRUE((*slot)->is_empty());
  }
  a.commit_then_renew();
  b.commit_then_renew();
  EXPECT_EQ(ta.to_string(), "abc");
  EXPECT_EQ(tb.to_string(), "Xab");
  EXPECT_EQ(a.oplog_frontiers(), a_before);
  EXPECT_EQ(b.oplog_frontiers(), b_before);
}

TEST(Transaction, ExplicitTimestampNeverGoesBelowDependencies) {
  VeskDoc doc;
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  ASSERT_TRUE(text.insert(0, "a", PosType::Unicode));
  CommitOptions late;
  late.timestamp = 5000;
  doc.commit_internal(late, false);
  ASSERT_TRUE(text.insert(1, "b", PosType::Unicode));
  CommitOptions early;
  early.timestamp = 10;
  doc.commit_internal(early, false);
  auto oplog = doc.inner()->oplog.lock();
  EXPECT_EQ((*oplog)->get_greatest_timestamp((*oplog)->frontiers()), 5000);
}

// A transaction renewed after a commit takes its lamport and the timestamp
// it may not go below from what the log holds. The store appends a change
// to the one before within the merge interval and keeps only the first
// timestamp, so the third commit starts from 100, not from the 105 asked of
// the second.
TEST(Transaction, RenewedTransactionStartsFromWhatTheLogHolds) {
  VeskDoc doc;
  doc.inner()->config.set_merge_interval(1000);
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  struct Step {
    std::int64_t asked;
    const char* msg;
    std::int64_t stored;  // the timestamp of the stored change holding the commit
  };
  const Step steps[] = {{100, nullptr, 100}, {105, nullptr, 100}, {102, "m", 102}, {90, "m", 102}, {300, "n", 300}};
  std::size_t len = 0;
  for (const Step& step : steps) {
    ASSERT_TRUE(text.insert(len, "ab", PosType::Unicode));
    len += 2;
    CommitOptions options;
    options.timestamp = step.asked;
    if (step.msg) options.commit_msg = std::make_shared<const std::string>(step.msg);
    doc.commit_internal(options, false);
    const ID last{doc.peer_id(), static_cast<Counter>(len - 1)};
    {
      auto oplog = doc.inner()->oplog.lock();
      const auto change = (*oplog)->change_store().get_change(last);
      ASSERT_TRUE(change.has_value());
      EXPECT_EQ((*change)->timestamp, step.stored) << "asked " << step.asked;
      EXPECT_EQ((*oplog)->frontiers(), Frontiers(last));
    }
    ASSERT_TRUE(text.insert(len, "c", PosType::Unicode));
    ++len;
    auto slot = doc.inner()->txn.lock();
    ASSERT_NE(*slot, nullptr);
    auto oplog = doc.inner()->oplog.lock();
    EXPECT_EQ((*slot)->start_counter(), static_cast<Counter>(len - 1));
    EXPECT_EQ((*slot)->next_lamport(), (*oplog)->dag().frontiers_to_next_lamport(Frontiers(last)) + 1);
  }
}

TEST(Transaction, FirstCommitOfAPeerIsToldOnce) {
  VeskDoc doc;
  std::vector<PeerID> told;
  doc.inner()->first_commit_from_peer_subs.set().insert(SingleKey{}, [&](const FirstCommitFromPeerPayload& p) {
    told.push_back(p.peer);
    return true;
  });
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  ASSERT_TRUE(text.insert(0, "a", PosType::Unicode));
  doc.commit_then_renew();
  ASSERT_TRUE(text.insert(1, "b", PosType::Unicode));
  doc.commit_then_renew();
  EXPECT_EQ(told, std::vector<PeerID>{doc.peer_id()});
}

// A commit hands its change blocks to the local-update subscribers; a peer
// importing them reaches the same text.
TEST(Transaction, LocalUpdatesReachAnotherDocument) {
  VeskDoc a;
  VeskDoc b;
  std::vector<std::vector<std::uint8_t>> updates;
  a.inner()->local_update_subs.set().insert(SingleKey{}, [&](const std::vector<std::uint8_t>& blob) {
    updates.push_back(blob);
    return true;
  });
  a.start_auto_commit();
  TextHandler text = *try_get_text(a, "text");
  ASSERT_TRUE(text.insert(0, "hello", PosType::Unicode));
  ASSERT_TRUE(text.insert(5, " world", PosType::Unicode));
  ASSERT_TRUE(text.delete_(0, 1, PosType::Unicode));
  a.commit_then_renew();
  ASSERT_EQ(updates.size(), 1u);
  // An empty commit sends nothing.
  a.commit_then_renew();
  EXPECT_EQ(updates.size(), 1u);
  ASSERT_TRUE(b.import_with_history_mode(updates[0], InternalString(""), 0).has_value());
  EXPECT_EQ(try_get_text(b, "text")->to_string(), "ello world");
}

// Pending edits are committed when the last handle of the document goes,
// by destruction or by assignment over it; while another handle or a
// handler holds the document, nothing is committed.
TEST(Transaction, LastHandleCommitsPendingEdits) {
  std::vector<std::vector<std::uint8_t>> updates;
  const auto edited = [&](std::string_view word) {
    VeskDoc d;
    d.inner()->local_update_subs.set().insert(SingleKey{}, [&](const std::vector<std::uint8_t>& blob) {
      updates.push_back(blob);
      return true;
    });
    d.start_auto_commit();
    EXPECT_TRUE(try_get_text(d, "text")->insert(0, word, PosType::Unicode));
    return d;
  };
  const auto text_of = [](const std::vector<std::uint8_t>& update) {
    VeskDoc b;
    EXPECT_TRUE(b.import_with_history_mode(update, InternalString(""), 0).has_value());
    return try_get_text(b, "text")->to_string();
  };
  {
    VeskDoc a = edited("dropped");
    { VeskDoc copy = a; }
    EXPECT_TRUE(updates.empty());
  }
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(text_of(updates[0]), "dropped");

  VeskDoc b = edited("assigned");
  b = VeskDoc();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(text_of(updates[1]), "assigned");

  std::optional<TextHandler> kept;
  {
    VeskDoc c = edited("held");
    kept = try_get_text(c, "text");
  }
  EXPECT_EQ(updates.size(), 2u);
  EXPECT_EQ(kept->to_string(), "held");
}

TEST(Transaction, CommitEventsComeFromHints) {
  VeskDoc doc;
  std::vector<std::string> seen;
  doc.subscribe(std::nullopt, [&](const DiffEvent& e) {
    for (const ContainerDiff* d : e.container_diffs) seen.push_back(fmt::format("{} {}", d->id, d->diff.debug()));
  });
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  ASSERT_TRUE(text.insert(0, "ab", PosType::Unicode));
  ASSERT_TRUE(text.insert(2, "cd", PosType::Unicode));
  MapHandler meta = *try_get_map(doc, "meta");
  ASSERT_TRUE(meta.insert("n", VeskValue::I64(3)));
  doc.commit_then_renew();
  ASSERT_EQ(seen.size(), 2u);
  std::sort(seen.begin(), seen.end());
  EXPECT_NE(seen[0].find("root-meta"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("abcd"), std::string::npos) << seen[1];
}

// The events of one commit, as "container diff" lines in container order.
std::vector<std::string> commit_events(VeskDoc& doc, const std::function<void()>& edit) {
  std::vector<std::string> seen;
  const auto id = doc.subscribe(std::nullopt, [&](const DiffEvent& e) {
    for (const ContainerDiff* d : e.container_diffs) seen.push_back(fmt::format("{} {}", d->id, d->diff.debug()));
  });
  edit();
  doc.commit_then_renew();
  doc.unsubscribe(std::nullopt, id);
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(Transaction, CommitEventShapes) {
  VeskDoc doc;
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  ListHandler list = *try_get_list(doc, "l");
  MapHandler map = *try_get_map(doc, "m");
  ASSERT_TRUE(text.insert(0, "0123456789", PosType::Unicode));
  doc.commit_then_renew();
  // Backspace three times from the end: one backward run of 3 ending at 10.
  const auto backspace = commit_events(doc, [&] {
    for (std::size_t at : {9, 8, 7}) ASSERT_TRUE(text.delete_(at, 1, PosType::Unicode));
  });
  ASSERT_EQ(backspace.size(), 1u);
  const TextDiff expected_text = TextDiffBuilder().retain(7, {}).delete_(3).build();
  EXPECT_EQ(backspace[0], fmt::format("cid:root-text:Text {}", Diff(expected_text).debug()));
  // Two runs of list inserts merged into one hint: one diff per op.
  const auto inserts = commit_events(doc, [&] {
    ASSERT_TRUE(run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
      for (std::int64_t i = 0; i < 2; ++i) {
        if (auto r = list.insert_with_txn(txn, static_cast<std::size_t>(i), VeskValue::I64(i)); !r) return r;
      }
      if (auto r = map.insert_with_txn(txn, "between", VeskValue::Bool(true)); !r) return r;
      for (std::int64_t i = 2; i < 5; ++i) {
        if (auto r = list.insert_with_txn(txn, static_cast<std::size_t>(i), VeskValue::I64(i)); !r) return r;
      }
      return {};
    }));
  });
  std::size_t list_diffs = 0;
  for (const auto& line : inserts) list_diffs += line.starts_with("cid:root-l:List") ? 1 : 0;
  EXPECT_EQ(list_diffs, 2u);
  // A child container shows as a handler in its parent's event.
  const auto child = commit_events(doc, [&] {
    ASSERT_TRUE(run_with_transaction(doc.inner(), [&](Transaction& txn) -> VeskResult<void> {
      auto h = map.insert_container_with_txn(txn, "child", ContainerType::Text);
      if (!h) return std::unexpected(h.error());
      return {};
    }));
  });
  ASSERT_EQ(child.size(), 1u);
  EXPECT_NE(child[0].find("Handler("), std::string::npos) << child[0];
}

TEST(Transaction, PreCommitSubscribersMayChangeTheChange) {
  VeskDoc doc;
  doc.inner()->pre_commit_subs.set().insert(SingleKey{}, [](const PreCommitCallbackPayload& p) {
    ChangeModifier m = p.modifier;
    m.set_message(std::make_shared<const std::string>("from the hook"));
    m.set_timestamp(p.change_meta.timestamp + 77);
    return true;
  });
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  ASSERT_TRUE(text.insert(0, "x", PosType::Unicode));
  doc.commit_then_renew();
  auto oplog = doc.inner()->oplog.lock();
  const auto change = (*oplog)->change_store().get_change(ID{doc.peer_id(), 0});
  ASSERT_TRUE(change.has_value());
  ASSERT_NE((*change)->commit_msg, nullptr);
  EXPECT_EQ(*(*change)->commit_msg, "from the hook");
  EXPECT_EQ((*change)->timestamp, 77);
}

// A failing subscriber does not stop the commit: the change is recorded,
// the update goes out, and the failure reaches the caller once every lock
// is released.
TEST(Transaction, FailingSubscriberIsRaisedAfterTheCommit) {
  VeskDoc doc;
  int updates = 0;
  doc.inner()->local_update_subs.set().insert(SingleKey{}, [&](const std::vector<std::uint8_t>&) {
    ++updates;
    return true;
  });
  doc.subscribe(std::nullopt, [](const DiffEvent&) { throw std::runtime_error("subscriber failed"); });
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  ASSERT_TRUE(text.insert(0, "x", PosType::Unicode));
  EXPECT_THROW(doc.commit_then_renew(), std::runtime_error);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()), 1);
  // Nothing is left locked and the next transaction is open.
  ASSERT_TRUE(text.insert(1, "y", PosType::Unicode));
  EXPECT_EQ(text.to_string(), "xy");
}

// Random concurrent edits through the handlers on two documents, exchanged
// as updates both ways: both end with the same text and map.
TEST(Transaction, TwoDocumentsConverge) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    VeskDoc a;
    VeskDoc b;
    a.start_auto_commit();
    b.start_auto_commit();
    for (VeskDoc* d : {&a, &b}) {
      TextHandler t = *try_get_text(*d, "text");
      MapHandler m = *try_get_map(*d, "meta");
      ListHandler l = *try_get_list(*d, "versions");
      MovableListHandler ml = *try_get_movable_list(*d, "order");
      for (int e = 0; e < 30; ++e) {
        const std::size_t n = t.len_unicode();
        switch (rng() % 4) {
          case 0:
          case 1:
            ASSERT_TRUE(t.insert(rng() % (n + 1), rng() % 2 ? "x" : "é😀", PosType::Unicode));
            break;
          case 2:
            if (n > 0) {
              ASSERT_TRUE(t.delete_(rng() % n, 1, PosType::Unicode));
            }
            break;
          default:
            ASSERT_TRUE(m.insert(std::string(1, static_cast<char>('a' + rng() % 3)), VeskValue::I64(rng() % 100)));
            ASSERT_TRUE(run_with_transaction(d->inner(), [&](Transaction& txn) {
              if (auto r = l.insert_with_txn(txn, rng() % (l.len() + 1), VeskValue::I64(e)); !r) return r;
              return ml.insert_with_txn(txn, rng() % (ml.len() + 1), VeskValue::I64(e));
            }));
        }
        if (rng() % 5 == 0) d->commit_then_renew();
      }
      d->commit_then_renew();
    }
    const auto ua = all_updates(a);
    const auto ub = all_updates(b);
    ASSERT_TRUE(a.import_with_history_mode(ub, InternalString(""), 0).has_value());
    ASSERT_TRUE(b.import_with_history_mode(ua, InternalString(""), 0).has_value());
    EXPECT_EQ(try_get_text(a, "text")->to_string(), try_get_text(b, "text")->to_string());
    EXPECT_EQ(try_get_map(a, "meta")->get_value().debug(), try_get_map(b, "meta")->get_value().debug());
    EXPECT_EQ(try_get_list(a, "versions")->get_value().debug(), try_get_list(b, "versions")->get_value().debug());
    EXPECT_EQ(try_get_movable_list(a, "order")->get_value().debug(),
              try_get_movable_list(b, "order")->get_value().debug());
    EXPECT_EQ(try_get_movable_list(a, "order")->len(), try_get_list(a, "versions")->len());
  }
}

// Several threads edit and read one document at once; the engine's locks
// keep every edit whole (run under ASan here, under ThreadSanitizer with
// the tsan preset).
// A renewal reopens the committed transaction in place when nobody else
// holds it; one held elsewhere is finished and replaced. Both roads give
// the same history and state, byte for byte, across merged and split
// changes (a new message or a date past the merge interval splits) and
// dates that go back.
TEST(Transaction, ReopenedOrReplacedTransactionsGiveTheSameBytes) {
  const auto type = [](bool hold) {
    VeskDoc doc;
    doc.inner()->peer->store(7);
    doc.inner()->config.set_merge_interval(10);
    doc.start_auto_commit();
    TextHandler text = *try_get_text(doc, "text");
    MapHandler meta = *try_get_map(doc, "meta");
    std::size_t len = 0;
    for (int i = 0; i < 60; ++i) {
      if (i % 7 == 6) {
        EXPECT_TRUE(text.delete_(len / 2, 2, PosType::Unicode));
        len -= 2;
      } else {
        EXPECT_TRUE(text.insert(len, std::string(1, static_cast<char>('a' + i % 26)), PosType::Unicode));
        ++len;
      }
      if (i % 13 == 0) {
        EXPECT_TRUE(meta.insert("k", VeskValue::I64(i)));
      }
      std::shared_ptr<Transaction> held;
      if (hold) held = *doc.inner()->txn.lock();
      CommitOptions options;
      options.timestamp = i < 30 ? 100 : 100 + 4 * i;
      if (i == 20) options.commit_msg = std::make_shared<const std::string>("m");
      if (i % 9 == 8) {
        // A change of its own dated before the last one: raised to it.
        options.timestamp = 50;
        options.commit_msg = std::make_shared<const std::string>("back");
      }
      doc.commit_internal(options, false);
      if (hold) {
        EXPECT_TRUE(held->finished());
        EXPECT_NE(*doc.inner()->txn.lock(), held);
      }
    }
    auto updates = doc.export_(ExportMode::all_updates());
    auto snapshot = doc.export_(ExportMode::snapshot());
    EXPECT_TRUE(updates && snapshot);
    return std::pair{updates.value_or(std::vector<std::uint8_t>{}), snapshot.value_or(std::vector<std::uint8_t>{})};
  };
  const auto reopened = type(false);
  const auto replaced = type(true);
  EXPECT_FALSE(reopened.first.empty());
  EXPECT_EQ(reopened.first, replaced.first);
  EXPECT_EQ(reopened.second, replaced.second);
}

// A transaction reopened in place keeps its commit callback; a commit that
// cannot reopen in place (a pre-commit subscriber must see the change with
// no lock held) takes it and gives the next transaction one again. Every
// commit's events and update go out on each road and after switching back.
TEST(Transaction, CommitCallbackOutlivesReopeningAndItsFallback) {
  VeskDoc doc;
  int events = 0;
  int updates = 0;
  int shown = 0;
  doc.subscribe(std::nullopt, [&](const DiffEvent&) { ++events; });
  doc.inner()->local_update_subs.set().insert(SingleKey{}, [&](const std::vector<std::uint8_t>&) {
    ++updates;
    return true;
  });
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  std::optional<std::uint64_t> hook;
  for (int i = 0; i < 8; ++i) {
    if (i == 3) {
      hook = doc.inner()->pre_commit_subs.set().insert(SingleKey{},
                                                       [&](const PreCommitCallbackPayload&) {
                                                         ++shown;
                                                         return true;
                                                       });
    }
    if (i == 6) doc.inner()->pre_commit_subs.set().remove(SingleKey{}, *hook);
    const std::string key(1, static_cast<char>('a' + i));
    ASSERT_TRUE(text.insert(static_cast<std::size_t>(i), key, PosType::Unicode));
    doc.commit_then_renew();
    EXPECT_EQ(events, i + 1) << "commit " << i;
    EXPECT_EQ(updates, i + 1) << "commit " << i;
  }
  EXPECT_EQ(shown, 3);
  EXPECT_EQ(text.to_string(), "abcdefgh");
}

TEST(Transaction, ThreadsEditAndReadOneDocument) {
  VeskDoc doc;
  doc.start_auto_commit();
  constexpr int kWriters = 4;
  constexpr int kEdits = 150;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&doc, w] {
      TextHandler t = *try_get_text(doc, "text");
      MapHandler m = *try_get_map(doc, "meta");
      for (int i = 0; i < kEdits; ++i) {
        ASSERT_TRUE(t.insert(0, std::string(1, static_cast<char>('a' + w)), PosType::Unicode));
        ASSERT_TRUE(m.insert("w" + std::to_string(w), VeskValue::I64(i)));
        if (i % 10 == 0) doc.commit_then_renew();
      }
    });
  }
  threads.emplace_back([&] {
    TextHandler t = *try_get_text(doc, "text");
    while (!stop.load()) {
      (void)t.to_string();
      (void)t.len_utf16();
      (void)doc.oplog_vv();
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  stop.store(true);
  threads.back().join();
  doc.commit_then_renew();
  EXPECT_EQ(try_get_text(doc, "text")->len_unicode(), static_cast<std::size_t>(kWriters * kEdits));
  EXPECT_EQ(doc.oplog_vv().get(doc.peer_id()), kWriters * kEdits * 2);
}

// An export commits the open transaction and renews it after letting the
// slot go; a checkout on another thread may detach the document in
// between, and the renewal then opens none instead of failing.
TEST(Transaction, ExportRacingACheckoutWhileTypingRenewsNoTransaction) {
  VeskDoc doc;
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  ASSERT_TRUE(text.insert(0, "start", PosType::Unicode));
  doc.commit_then_renew();
  const Frontiers early = doc.oplog_frontiers();
  // The run is as long as a number of exports: the document's lock is not
  // fair, and on a loaded machine a run of so many checkouts waited for
  // minutes behind exports that took it again at once. Typing is bounded
  // too, so each export and checkout costs no more than its history.
  constexpr int kExports = 3000;
  std::atomic<bool> stop{false}, exported{false};
  std::thread typing([&] {
    int typed = 0;
    while (!stop.load() && typed < 100) {
      // Refused while the document is detached; nothing is committed here.
      if (text.insert(0, "k", PosType::Unicode)) ++typed;
    }
  });
  std::thread exporting([&] {
    for (int i = 0; i < kExports; ++i) EXPECT_TRUE(doc.export_(ExportMode::all_updates()));
    exported.store(true);
  });
  for (int rounds = 0; !exported.load() || rounds < 50; ++rounds) {
    ASSERT_TRUE(doc.checkout(early));
    ASSERT_TRUE(doc.checkout_to_latest());
  }
  stop.store(true);
  typing.join();
  exporting.join();
  EXPECT_FALSE(doc.is_detached());
  doc.commit_then_renew();
  const std::string s = text.to_string();
  EXPECT_TRUE(s.ends_with("start")) << s;
}

}  // namespace
}  // namespace vesk_internal
