// A checkout's text events describe the state's change exactly, styles
// included: a subscriber that applies them to its copy of the text holds
// what the document shows, for checkouts back, forth and across concurrent
// versions of marked and unmarked text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/xoshiro.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/doc/testing/exchange.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/edit.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_internal {
namespace {

using testing::sync;
using vesk_common::VeskMap;
using vesk_common::VeskValue;

// One character of a text and the styles on it; a style set to null is
// no style.
struct Cell {
  std::string ch;
  VeskMap attrs;
  friend bool operator==(const Cell&, const Cell&) = default;
};

std::vector<std::string> scalars(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t j = i + 1;
    while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void lay(VeskMap& attrs, const VeskMap& over) {
  for (const auto& [k, v] : over) {
    if (v.is_null())
      attrs.erase(k);
    else
      attrs.insert_or_assign(k, v);
  }
}

std::vector<Cell> cells_of(const TextHandler& text) {
  std::vector<Cell> out;
  for (const TextDelta& d : text.get_delta()) {
    VeskMap attrs;
    if (d.attributes) lay(attrs, *d.attributes);
    for (std::string& ch : scalars(d.text)) out.push_back({std::move(ch), attrs});
  }
  return out;
}

std::vector<Cell> apply_event(const std::vector<Cell>& old, const TextDiff& d) {
  std::vector<Cell> out;
  std::size_t at = 0;
  for (const auto& ref : d.iter()) {
    const auto& item = ref.get();
    if (const auto* r = item.as_retain()) {
      for (std::size_t k = 0; k < r->len; ++k) {
        if (at >= old.size()) {
          ADD_FAILURE() << "an event retains past the end";
          return out;
        }
        Cell c = old[at++];
        lay(c.attrs, r->attr.map);
        out.push_back(std::move(c));
      }
    } else {
      const auto& rep = *item.as_replace();
      VeskMap attrs;
      lay(attrs, rep.attr.map);
      for (std::string& ch : scalars(rep.value.as_str())) out.push_back({std::move(ch), attrs});
      at += rep.delete_;
    }
  }
  for (; at < old.size(); ++at) out.push_back(old[at]);
  return out;
}

std::string show(const std::vector<Cell>& cells) {
  std::string out;
  for (const Cell& c : cells) {
    out += c.ch;
    if (!c.attrs.empty()) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : c.attrs) keys.push_back(k + "=" + v.debug());
      std::sort(keys.begin(), keys.end());
      out += "{";
      for (const std::string& k : keys) out += k + ";";
      out += "}";
    }
  }
  return out;
}

VeskMap style(const char* key, VeskValue v) {
  VeskMap m;
  m.insert_or_assign(key, std::move(v));
  return m;
}

struct Peer {
  VeskDoc doc;
  TextHandler text;
  explicit Peer(std::uint64_t peer) : text(*try_get_text(doc, "text")) {
    doc.inner()->peer->store(peer);
    doc.start_auto_commit();
  }
  void apply(std::vector<TextDelta> delta) {
    auto r = run_with_transaction(
        doc.inner(), [&](Transaction& txn) { return text.apply_delta_with_txn(txn, delta); });
    ASSERT_TRUE(r) << r.error().message();
    doc.commit_then_renew();
  }
};

// Checks `doc` out at `from`, then at `to`, and compares what a
// subscriber's copy holds after applying the second checkout's events
// with the text the document shows.
void expect_events_match(VeskDoc& doc, const TextHandler& text, const Frontiers& from,
                         const Frontiers& to, const std::string& what) {
  ASSERT_TRUE(doc.checkout(from));
  std::vector<Cell> copy = cells_of(text);
  const std::vector<Cell> before = copy;
  const ContainerID id = text.id();
  const std::uint64_t sub = doc.subscribe(id, [&](const DiffEvent& e) {
    for (const ContainerDiff* d : e.container_diffs) {
      if (d->id != id) continue;
      const TextDiff* t = d->diff.as_text();
      ASSERT_NE(t, nullptr);
      copy = apply_event(copy, *t);
    }
  });
  ASSERT_TRUE(doc.checkout(to));
  doc.unsubscribe(id, sub);
  EXPECT_EQ(show(copy), show(cells_of(text))) << what << "; before: " << show(before);
}

TEST(CheckoutEvents, StylesOfConcurrentVersions) {
  Peer a(1), b(2), c(3);
  a.apply({TextDelta::insert("hello world")});
  a.apply({TextDelta::retain(5, style("link", VeskValue::String("x.org"))),
           TextDelta::retain(1), TextDelta::retain(5, style("bold", VeskValue::Bool(true)))});
  sync(a.doc, b.doc);
  sync(a.doc, c.doc);
  const Frontiers base = a.doc.oplog_frontiers();
  // Three concurrent edits of the same marked text: the link removed and
  // text typed inside it, the link moved over the space with another
  // target, the bold removed from part of its run and text deleted.
  a.apply({TextDelta::retain(5, style("link", VeskValue::Null()))});
  a.apply({TextDelta::retain(2), TextDelta::insert("EE")});
  const Frontiers fa = a.doc.oplog_frontiers();
  b.apply({TextDelta::retain(3), TextDelta::retain(5, style("link", VeskValue::String("y.org")))});
  const Frontiers fb = b.doc.oplog_frontiers();
  c.apply({TextDelta::retain(7), TextDelta::retain(2, style("bold", VeskValue::Null()))});
  c.apply({TextDelta::retain(4), TextDelta::delete_(3)});
  const Frontiers fc = c.doc.oplog_frontiers();
  sync(b.doc, a.doc);
  const Frontiers fab = a.doc.oplog_frontiers();
  sync(c.doc, a.doc);
  const Frontiers all = a.doc.oplog_frontiers();
  // Once more after the merge, over the moved link.
  a.apply({TextDelta::retain(4), TextDelta::retain(3, style("link", VeskValue::Null()))});
  const Frontiers last = a.doc.oplog_frontiers();

  const std::pair<const char*, Frontiers> versions[] = {
      {"base", base}, {"a", fa}, {"b", fb}, {"c", fc}, {"a+b", fab}, {"all", all}, {"last", last}};
  for (const auto& [from_name, from] : versions) {
    for (const auto& [to_name, to] : versions) {
      if (from == to) continue;
      expect_events_match(a.doc, a.text, from, to, std::string(from_name) + " to " + to_name);
    }
  }
}

// Random marks, unmarks, inserts and deletes of three peers that sync now
// and then; checkouts between random versions of the history.
TEST(CheckoutEvents, RandomMarkedHistories) {
  const char* keys[] = {"bold", "link", "comment", "italic"};
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    auto rng = support::Xoshiro256PlusPlus::seed_from_u64(seed);
    const auto below = [&](std::size_t n) { return n == 0 ? 0 : rng.next_u64() % n; };
    Peer peers[] = {Peer(11), Peer(12), Peer(13)};
    std::vector<Frontiers> versions;
    for (int step = 0; step < 40; ++step) {
      Peer& p = peers[below(3)];
      const std::size_t len = p.text.len_unicode();
      const std::size_t at = below(len + 1);
      switch (len < 4 ? 0 : below(4)) {
        case 0:
          p.apply({TextDelta::retain(at), TextDelta::insert(std::string(1 + below(3), 'a' + below(26)))});
          break;
        case 1:
          if (at < len) p.apply({TextDelta::retain(at), TextDelta::delete_(1 + below(std::min<std::size_t>(3, len - at)))});
          break;
        default: {
          if (at >= len) break;
          const char* key = keys[below(4)];
          VeskValue v = below(3) == 0 ? VeskValue::Null() : VeskValue::I64(static_cast<std::int64_t>(below(3)));
          p.apply({TextDelta::retain(at), TextDelta::retain(1 + below(len - at), style(key, v))});
          break;
        }
      }
      if (below(4) == 0) sync(p.doc, peers[below(3)].doc);
      versions.push_back(p.doc.oplog_frontiers());
    }
    for (Peer& p : peers) sync(p.doc, peers[0].doc);
    versions.push_back(peers[0].doc.oplog_frontiers());
    for (int k = 0; k < 30; ++k) {
      const Frontiers& from = versions[below(versions.size())];
      const Frontiers& to = versions[below(versions.size())];
      if (from == to) continue;
      expect_events_match(peers[0].doc, peers[0].text, from, to,
                          "seed " + std::to_string(seed) + " checkout " + std::to_string(k));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace vesk_internal
