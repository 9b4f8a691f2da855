/*
 * Reduces a document to one text and uses that text to compare it with copies rebuilt from its own
 * exports. doc_digest joins the version line with one entry per non-empty live container, sorted
 * so that equal documents give equal text. check_imported takes the digest once, then loads each
 * export into a new document and lets same compare the two; the first failure or difference comes
 * back as a finding.
 */
#include "fuzz/doc_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "vesk-internal/event/handler.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/oplog/oplog.h"

namespace vesk_fuzz {

using namespace vesk_internal;
using vesk_common::ContainerType;
using vesk_common::VeskValue;

namespace {

// A peer whose end is 0 is left out, so it reads like a peer the vector lacks. Sorting removes the
// vector's own iteration order: ends 2:3 and 1:5 give "vv 1:5 2:3".
std::string version_text(const VeskDoc& doc) {
  std::vector<std::pair<vesk_common::PeerID, vesk_common::Counter>> ends;
  for (const auto& [peer, end] : doc.oplog_vv())
    if (end > 0) ends.emplace_back(peer, end);
  std::sort(ends.begin(), ends.end());
  std::string out = "vv";
  for (const auto& [peer, end] : ends) out += fmt::format(" {}:{}", peer, end);
  out += " heads";
  for (const ID& id : doc.oplog_frontiers().sorted_ids())
    out += fmt::format(" {}@{}", id.counter, id.peer);
  return out;
}

// A text's runs with their styles, keys in byte order.
std::string styled_text(VeskDoc& doc, const ContainerID& id) {
  const Handler h = Handler::new_attached(id, doc.inner(), doc.inner()->arena);
  std::string out;
  for (const TextDelta& d : TextHandler(h.basic()).get_delta()) {
    // The brackets keep run boundaries visible: one run "ab" gives "[ab]", two runs give "[a][b]".
    out += "[" + d.text;
    if (d.attributes) {
      std::map<std::string, std::string> attrs;
      for (const auto& [k, v] : *d.attributes) attrs[k] = v.debug();
      for (const auto& [k, v] : attrs) out += " " + k + "=" + v;
    }
    out += "]";
  }
  return out;
}

// The whole digests are compared; just the message is cut to 2000 bytes a side, so a later
// difference does not show in it.
Verdict same(VeskDoc& doc, const std::string& expected, const std::string& what) {
  const std::string got = doc_digest(doc);
  if (got == expected) return Outcome::Accepted;
  return finding(fmt::format("{}: {} instead of {}", what, got.substr(0, 2000),
                             expected.substr(0, 2000)));
}

}  // namespace

std::string doc_digest(VeskDoc& doc) {
  std::map<std::string, std::string> values;  // by the container's text form
  // Texts are only noted under the state lock and read after its block ends, since styled_text
  // goes back through the document with a handler.
  std::vector<ContainerID> texts;
  {
    VeskDocInner& d = *doc.inner();
    auto st = d.state.lock();
    auto alive = (*st)->ensure_all_alive_containers();
    if (!alive) return "live containers unknown: " + alive.error().message();
    for (ContainerIdx idx : **alive) {
      auto id = d.arena.get_container_id(idx);
      if (!id) continue;
      auto v = (*st)->store().get_value(idx);
      // A container that holds nothing reads as one never created.
      if (!v || *v == id->container_type().default_value()) continue;
      if (id->container_type() == ContainerType::Text) {
        texts.push_back(*id);
      } else {
        values[fmt::format("{}", *id)] = v->debug();
      }
    }
  }
  for (const ContainerID& id : texts) values[fmt::format("{}", id)] = styled_text(doc, id);
  std::string out = version_text(doc);
  // The map's key order makes the lines independent of the order in which the live containers were
  // listed.
  for (const auto& [id, v] : values) out += "\n" + id + " = " + v;
  return out;
}

Verdict check_imported(VeskDoc& doc, const std::string& what) {
  // Taken before the first export, so every copy is measured against the document as it was on
  // entry.
  const std::string expected = doc_digest(doc);
  const Frontiers latest = doc.oplog_frontiers();
  const std::pair<const char*, ExportMode> snapshots[] = {
      {"snapshot", ExportMode::snapshot()},
      {"shallow snapshot", ExportMode::shallow_snapshot(latest)},
      {"state-only snapshot", ExportMode::state_only(std::nullopt)},
  };
  for (const auto& [name, mode] : snapshots) {
    auto blob = doc.export_(mode);
    if (!blob)
      return finding(fmt::format("{}: its {} cannot be written: {}", what, name,
                                 blob.error().message()));
    auto again = VeskDoc::from_snapshot(*blob);
    if (!again)
      return finding(
          fmt::format("{}: its own {} is refused: {}", what, name, again.error().message()));
    if (auto v = same(*again, expected, fmt::format("{}: its {} loads as", what, name)); !v)
      return v;
  }
  // A shallow history's updates start after history a fresh document
  // lacks; its shallow snapshot above stands for them.
  bool shallow = false;
  {
    // The oplog lock lasts for this one look and is released before export_ is called below.
    auto log = doc.inner()->oplog.lock();
    shallow = !(*log)->dag().shallow_start_frontiers().empty();
  }
  if (shallow) return Outcome::Accepted;
  auto updates = doc.export_(ExportMode::all_updates());
  if (!updates)
    return finding(what + ": its updates cannot be written: " + updates.error().message());
  VeskDoc fresh;
  auto r = fresh.import_with_history_mode(*updates, InternalString(), 0);
  if (!r) return finding(what + ": its own updates are refused: " + r.error().message());
  return same(fresh, expected, what + ": its updates replayed give");
}

}  // namespace vesk_fuzz
