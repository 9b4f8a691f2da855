// The document engine on a text-editing trace, beside Yjs and Automerge run
// in the same invocation through the Node harness of the CRDT references:
// the trace applied with one commit per edit, the snapshot written, its
// size, the snapshot loaded back to readable text, the final length, and
// the merge of two replicas that each made 10,000 random edits on the
// trace's snapshot (only the exchange of updates is timed; the bytes are
// the two updates' sizes). Each engine runs in a process of its own, whose
// peak memory this program reads from the child's resource usage. Ours
// also: 2,000 changes concurrent on one version, each a message of its own,
// taken one at a time by a replica (no reference has this figure), the
// time per such message for each container kind when 1,000 and 8,000 are
// held, and a linear history written by 1, 1,000 and 30,000 peers, one change each:
// its import into a new replica, then one keystroke's export from the
// writer and import into that replica.
//
//   bench-doc [--trace FILE] [--refs DIR] [--harness DIR] [--sections] [--ours]
//             [--only PART] [--peers N] [--merges N]
//
// --trace: a JSON array of [position, deleteCount, insertText] (default:
// written by the harness's generator with its seed and count); --refs: the
// folder whose node_modules holds yjs and @automerge/automerge (default
// /tmp/crdt-ref, where the references' run script installs them);
// --harness: the folder of gen_trace.mjs and crdt_bench.mjs; --sections:
// where our snapshot spends its bytes; --ours: our engine only, without the
// references (for profiling); --only: one part of ours alone, "trace",
// "concurrent" or "peers"; --peers: the many-peers figures at N peers
// only; --merges: the merge done N times, each on
// fresh replicas, with the median of the rounds beside them.
// One "figure: value unit" line per figure.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "vesk-internal/doc/bench_sections.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/handler/tree_handler.h"

using namespace vesk_internal;

namespace {

#ifndef QIV_CRDT_HARNESS_DIR
#define QIV_CRDT_HARNESS_DIR "../shared/bench/crdt"
#endif

struct Edit {
  std::size_t pos = 0;
  std::size_t del = 0;
  std::string ins;
};

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::optional<std::vector<Edit>> read_trace(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    std::vector<Edit> out;
    out.reserve(j.size());
    for (const auto& e : j) out.push_back({e.at(0).get<std::size_t>(), e.at(1).get<std::size_t>(), e.at(2).get<std::string>()});
    return out;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The harness's generator of random edits (mulberry32), so both replicas
// make the same edits as the references' replicas.
std::vector<Edit> random_edits(std::uint32_t seed, std::size_t start_len, int n = 10000) {
  const auto next = [&seed] {
    seed += 0x6D2B79F5u;
    std::uint32_t t = seed;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
  };
  std::vector<Edit> out;
  std::size_t len = start_len;
  for (int i = 0; i < n; ++i) {
    if (next() < 0.7 || len == 0) {
      const auto pos = static_cast<std::size_t>(next() * static_cast<double>(len + 1));
      out.push_back({pos, 0, std::string(1, "abcdefghij"[static_cast<int>(next() * 10)])});
      ++len;
    } else {
      out.push_back({static_cast<std::size_t>(next() * static_cast<double>(len)), 1, ""});
      --len;
    }
  }
  return out;
}

std::string plain_replay(const std::vector<Edit>& trace) {
  std::string s;
  for (const Edit& e : trace) {
    s.erase(e.pos, e.del);
    s.insert(e.pos, e.ins);
  }
  return s;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench-doc: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

void apply_edit(TextHandler& text, const Edit& e) {
  if (e.del > 0)
    if (auto r = text.delete_(e.pos, e.del, PosType::Unicode); !r) fail("delete refused: " + r.error().message());
  if (!e.ins.empty())
    if (auto r = text.insert(e.pos, e.ins, PosType::Unicode); !r) fail("insert refused: " + r.error().message());
}

// Peers that each type into the same small note at one version, every
// change sent as a message of its own, taken one at a time by a replica:
// how long the replica takes for all of them.
void run_concurrent_messages(int peers) {
  VeskDoc base;
  base.start_auto_commit();
  if (auto r = try_get_text(base, "text")->insert(0, "a shared line", PosType::Unicode); !r) fail("insert refused");
  base.commit_then_renew();
  auto base_blob = base.export_(ExportMode::all_updates());
  if (!base_blob) fail("update export failed");
  const VersionVector base_vv = base.oplog_vv();
  std::vector<std::vector<std::uint8_t>> messages;
  for (int i = 0; i < peers; ++i) {
    VeskDoc d;
    if (auto r = d.import_with_history_mode(*base_blob, InternalString(""), 0); !r) fail("base import failed");
    d.start_auto_commit();
    if (auto r = try_get_text(d, "text")->insert(static_cast<std::size_t>(i % 13), "z", PosType::Unicode); !r)
      fail("insert refused");
    d.commit_then_renew();
    auto m = d.export_(ExportMode::updates(base_vv));
    if (!m) fail("update export failed");
    messages.push_back(std::move(*m));
  }
  VeskDoc replica;
  if (auto r = replica.import_with_history_mode(*base_blob, InternalString(""), 0); !r) fail("base import failed");
  const double took = seconds([&] {
    for (const auto& m : messages)
      if (auto r = replica.import_with_history_mode(m, InternalString(""), 0); !r)
        fail("message import: " + r.error().message());
  });
  if (try_get_text(replica, "text")->len_unicode() != 13 + static_cast<std::size_t>(peers))
    fail("the replica lacks some of the messages");
  std::printf("vesk concurrent messages: %d messages\n", peers);
  std::printf("vesk concurrent messages import: %.3f s\n", took);
}

// The kinds of container the growth of the time per concurrent message is
// measured on.
enum class Kind { Text, List, MovableList, Map, Tree };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Text: return "text";
    case Kind::List: return "list";
    case Kind::MovableList: return "movable list";
    case Kind::Map: return "map";
    case Kind::Tree: return "tree";
  }
  return "?";
}

constexpr std::size_t kSharedItems = 13;

TreeHandler tree_of(const VeskDoc& doc) {
  const ContainerID id = ContainerID::new_root("tree", ContainerType::Tree);
  ensure_root_container(doc, id);
  return TreeHandler(Handler::new_attached(id, doc.inner(), doc.inner()->arena).basic());
}

// One edit of peer `i` into the root container of `kind`, at one of the
// shared items' places (the map: one of as many keys), through the
// auto-commit transaction.
void edit_kind(VeskDoc& doc, Kind kind, std::size_t i) {
  const std::size_t at = i % kSharedItems;
  const VeskValue v = VeskValue::I64(static_cast<std::int64_t>(i));
  VeskResult<void> r;
  switch (kind) {
    case Kind::Text: r = try_get_text(doc, "text")->insert(at, "z", PosType::Unicode); break;
    case Kind::List: r = try_get_list(doc, "list")->insert(at, v); break;
    case Kind::MovableList: r = try_get_movable_list(doc, "movable")->insert(at, v); break;
    case Kind::Map: r = try_get_map(doc, "map")->insert("k" + std::to_string(at), v); break;
    case Kind::Tree: {
      auto made = tree_of(doc).create(TreeParentId::root(), at);
      if (!made) r = std::unexpected(made.error());
      break;
    }
  }
  if (!r) fail(std::string("edit refused: ") + r.error().message());
  doc.commit_then_renew();
}

VeskValue value_of(const VeskDoc& doc, Kind kind) {
  switch (kind) {
    case Kind::Text: return VeskValue::String(try_get_text(doc, "text")->to_string());
    case Kind::List: return try_get_list(doc, "list")->get_value();
    case Kind::MovableList: return try_get_movable_list(doc, "movable")->get_value();
    case Kind::Map: return try_get_map(doc, "map")->get_value();
    case Kind::Tree: return tree_of(doc).get_value();
  }
  return VeskValue();
}

// The messages [lo, hi) on top of the base, gathered into one document by
// merging halves, so that each change is imported about log2(n) times in
// batches rather than once among all the others held.
VeskDoc gathered(const std::vector<std::uint8_t>& base_blob, const VersionVector& base_vv,
                 const std::vector<std::vector<std::uint8_t>>& messages, std::size_t lo, std::size_t hi) {
  VeskDoc doc;
  if (auto r = doc.import_with_history_mode(base_blob, InternalString(""), 0); !r) fail("base import failed");
  if (hi - lo == 1) {
    if (auto r = doc.import_with_history_mode(messages[lo], InternalString(""), 0); !r) fail("message import failed");
    return doc;
  }
  if (hi == lo) return doc;
  const std::size_t mid = lo + (hi - lo) / 2;
  VeskDoc left = gathered(base_blob, base_vv, messages, lo, mid);
  VeskDoc right = gathered(base_blob, base_vv, messages, mid, hi);
  for (VeskDoc* half : {&left, &right}) {
    auto m = half->export_(ExportMode::updates(base_vv));
    if (!m) fail("update export failed");
    if (auto r = doc.import_with_history_mode(*m, InternalString(""), 0); !r) fail("batch import failed");
  }
  return doc;
}

// Peers that each make one edit into the same small container of `kind` at
// one version, every change a message of its own, taken one at a time by a
// replica that holds `held` of them already: the mean time of the last
// `window` messages before it holds `held`. The replica is given the
// messages before those `window` and a few more in one batch (so that the
// figure does not wait for them one at a time); the few then let it settle
// into taking messages one at a time. Its state is then that of a new
// document that takes its whole history in one import.
double concurrent_message_time(Kind kind, const std::vector<std::uint8_t>& base_blob, const VersionVector& base_vv,
                               const std::vector<std::vector<std::uint8_t>>& messages, std::size_t held,
                               std::size_t window) {
  constexpr std::size_t kSettle = 20;
  const std::size_t batch = held - window - kSettle;
  VeskDoc replica = gathered(base_blob, base_vv, messages, 0, batch);
  double took = 0;
  for (std::size_t i = batch; i < held; ++i) {
    const double one = seconds([&] {
      if (auto r = replica.import_with_history_mode(messages[i], InternalString(""), 0); !r)
        fail("message import: " + r.error().message());
    });
    if (i >= held - window) took += one;
  }
  auto all = replica.export_(ExportMode::all_updates());
  if (!all) fail("update export failed");
  VeskDoc at_once;
  if (auto r = at_once.import_with_history_mode(*all, InternalString(""), 0); !r) fail("history import failed");
  if (!(value_of(replica, kind) == value_of(at_once, kind))) fail("the replica differs from one that took all at once");
  return took / static_cast<double>(window);
}

// How the time per message grows from 1,000 concurrent messages held to
// 8,000, for `kind`.
void run_concurrent_growth(Kind kind) {
  constexpr std::size_t kFew = 1000, kMany = 8000, kWindow = 100;
  VeskDoc base;
  base.start_auto_commit();
  for (std::size_t i = 0; i < kSharedItems; ++i) edit_kind(base, kind, i);
  auto base_blob = base.export_(ExportMode::all_updates());
  if (!base_blob) fail("update export failed");
  const VersionVector base_vv = base.oplog_vv();
  std::vector<std::vector<std::uint8_t>> messages;
  messages.reserve(kMany);
  for (std::size_t i = 0; i < kMany; ++i) {
    VeskDoc d;
    if (auto r = d.import_with_history_mode(*base_blob, InternalString(""), 0); !r) fail("base import failed");
    d.start_auto_commit();
    edit_kind(d, kind, i);
    auto m = d.export_(ExportMode::updates(base_vv));
    if (!m) fail("update export failed");
    messages.push_back(std::move(*m));
  }
  const double few = concurrent_message_time(kind, *base_blob, base_vv, messages, kFew, kWindow);
  const double many = concurrent_message_time(kind, *base_blob, base_vv, messages, kMany, kWindow);
  const char* name = kind_name(kind);
  std::printf("concurrent messages per message, %zu held, %s: %.3f ms\n", kFew, name, few * 1e3);
  std::printf("concurrent messages per message, %zu held, %s: %.3f ms\n", kMany, name, many * 1e3);
  std::printf("concurrent messages per message, 8000 to 1000, %s: %.2f x\n", name, many / few);
}

// A linear history written by `peers` peers, one change each (every run
// of a device writes as a peer of its own): how long a replica takes to
// import it whole, and then what one keystroke costs, its export from the
// writer's version to the replica's plus its import there.
void run_many_peers(int peers) {
  VeskDoc writer;
  writer.start_auto_commit();
  for (int i = 0; i < peers; ++i) {
    if (auto r = writer.renew_peer_id(); !r) fail("renew peer refused");
    if (auto r = try_get_text(writer, "text")->insert(0, "p", PosType::Unicode); !r) fail("insert refused");
    writer.commit_then_renew();
  }
  auto history = writer.export_(ExportMode::all_updates());
  if (!history) fail("update export failed");
  VeskDoc replica;
  const double import = seconds([&] {
    if (auto r = replica.import_with_history_mode(*history, InternalString(""), 0); !r)
      fail("history import: " + r.error().message());
  });
  if (try_get_text(replica, "text")->len_unicode() != static_cast<std::size_t>(peers))
    fail("the replica lacks some of the history");
  std::printf("many peers import, %d peers: %.3f s\n", peers, import);
  constexpr int kKeys = 50;
  TextHandler text = *try_get_text(writer, "text");
  double typing = 0;
  for (int k = 0; k < kKeys; ++k) {
    if (auto r = text.insert(0, "k", PosType::Unicode); !r) fail("insert refused");
    writer.commit_then_renew();
    typing += seconds([&] {
      auto m = writer.export_(ExportMode::updates(replica.oplog_vv()));
      if (!m) fail("update export failed");
      if (auto r = replica.import_with_history_mode(*m, InternalString(""), 0); !r)
        fail("keystroke import: " + r.error().message());
    });
  }
  if (try_get_text(replica, "text")->len_unicode() != static_cast<std::size_t>(peers + kKeys))
    fail("the replica lacks some keystrokes");
  std::printf("many peers keystroke, %d peers: %.3f ms\n", peers, typing * 1e3 / kKeys);
}

// Our engine's figures; runs in the child process.
void run_vesk(const std::vector<Edit>& trace, bool sections, int merges) {
  const std::string expected = plain_replay(trace);
  std::vector<std::uint8_t> snap;
  {
    VeskDoc doc;
    doc.start_auto_commit();
    TextHandler text = *try_get_text(doc, "text");
    const double apply = seconds([&] {
      for (const Edit& e : trace) {
        apply_edit(text, e);
        doc.commit_then_renew();
      }
    });
    if (text.to_string() != expected) fail("the applied trace differs from a plain replay");
    std::printf("vesk apply: %.3f s\n", apply);
    const double encode = seconds([&] {
      auto blob = doc.export_(ExportMode::snapshot());
      if (!blob) fail("snapshot export failed: " + VeskError::from(blob.error()).message());
      snap = std::move(*blob);
    });
    std::printf("vesk snapshot encode: %.1f ms\n", encode * 1e3);
    std::printf("vesk snapshot size: %zu bytes\n", snap.size());
    if (sections) print_snapshot_sections(snap);
  }
  std::string loaded;
  const double load = seconds([&] {
    auto doc = VeskDoc::from_snapshot(snap);
    if (!doc) fail("snapshot load failed: " + doc.error().message());
    loaded = try_get_text(*doc, "text")->to_string();
  });
  if (loaded != expected) fail("the loaded snapshot differs from a plain replay");
  std::printf("vesk snapshot load: %.1f ms\n", load * 1e3);
  std::printf("vesk final text length: %zu chars\n", expected.size());

  std::vector<double> rounds;
  for (int round = 0; round < merges; ++round) {
    auto a = VeskDoc::from_snapshot(snap);
    auto b = VeskDoc::from_snapshot(snap);
    if (!a || !b) fail("snapshot load failed");
    for (auto [doc, seed] : {std::tuple{&*a, 1u}, std::tuple{&*b, 2u}}) {
      doc->start_auto_commit();
      TextHandler text = *try_get_text(*doc, "text");
      for (const Edit& e : random_edits(seed, expected.size())) {
        apply_edit(text, e);
        doc->commit_then_renew();
      }
    }
    std::size_t bytes = 0;
    const double merge = seconds([&] {
      auto ua = a->export_(ExportMode::updates(b->oplog_vv()));
      auto ub = b->export_(ExportMode::updates(a->oplog_vv()));
      if (!ua || !ub) fail("update export failed");
      bytes = ua->size() + ub->size();
      if (auto r = b->import_with_history_mode(*ua, InternalString(""), 0); !r) fail("merge import: " + r.error().message());
      if (auto r = a->import_with_history_mode(*ub, InternalString(""), 0); !r) fail("merge import: " + r.error().message());
    });
    if (try_get_text(*a, "text")->to_string() != try_get_text(*b, "text")->to_string()) fail("the replicas differ after the merge");
    std::printf("vesk merge: %.3f s\n", merge);
    if (round == 0) std::printf("vesk merge bytes: %zu bytes\n", bytes);
    rounds.push_back(merge);
  }
  if (rounds.size() > 1) {
    std::sort(rounds.begin(), rounds.end());
    std::printf("vesk merge median: %.3f s\n", rounds[rounds.size() / 2]);
  }
}

// Runs `child` in a process of its own; its peak resident memory in KB.
long in_child(const std::function<void()>& child) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    child();
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) fail("wait4 failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a measured process failed");
  return usage.ru_maxrss;
}

// Runs a program with `dir` as working folder; its standard output.
std::string run_program(const std::filesystem::path& dir, const std::vector<std::string>& args, long* peak_kb) {
  int out[2];
  if (::pipe(out) != 0) fail("pipe failed");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(dir.c_str()) != 0) std::_Exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) fail("wait4 failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(args[0] + " " + (args.size() > 1 ? args[1] : "") + " failed (exit " + std::to_string(WEXITSTATUS(status)) + ")");
  if (peak_kb != nullptr) *peak_kb = usage.ru_maxrss;
  return text;
}

void run_reference(const std::string& lib, const std::filesystem::path& refs, const std::filesystem::path& harness,
                   const std::filesystem::path& trace) {
  long peak = 0;
  const std::string out = run_program(refs,
                                      {"node", "--expose-gc", "--max-old-space-size=8192",
                                       (harness / "crdt_bench.mjs").string(), lib, trace.string(), "perop"},
                                      &peak);
  nlohmann::json r;
  try {
    r = nlohmann::json::parse(out.substr(out.find('{')));
  } catch (const std::exception&) {
    fail("the " + lib + " harness printed no result");
  }
  const auto num = [&](const char* key) { return r.value(key, 0.0); };
  const std::string name = lib + " " + r.value("version", std::string("?"));
  if (!r.value("apply_ok", false) || !r.value("load_ok", false) || !r.value("merge_converged", false))
    fail("the " + lib + " harness reports a failed check");
  std::printf("%s apply: %.3f s\n", name.c_str(), num("apply_ms") / 1e3);
  std::printf("%s snapshot encode: %.1f ms\n", name.c_str(), num("encode_ms"));
  std::printf("%s snapshot size: %.0f bytes\n", name.c_str(), num("snapshot_bytes"));
  if (r.contains("snapshot_v2_bytes")) std::printf("%s snapshot v2 size: %.0f bytes\n", name.c_str(), num("snapshot_v2_bytes"));
  std::printf("%s snapshot load: %.1f ms\n", name.c_str(), num("load_ms") + num("load_read_text_ms"));
  std::printf("%s final text length: %.0f chars\n", name.c_str(), num("final_len"));
  std::printf("%s merge: %.3f s\n", name.c_str(), num("merge_ms") / 1e3);
  std::printf("%s merge bytes: %.0f bytes\n", name.c_str(), num("merge_exchange_bytes"));
  std::printf("%s peak memory: %.1f MB\n", name.c_str(), static_cast<double>(peak) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> trace_path;
  std::optional<std::filesystem::path> made_dir;  // removed at the end
  std::filesystem::path refs = "/tmp/crdt-ref";
  std::filesystem::path harness = QIV_CRDT_HARNESS_DIR;
  bool sections = false;
  bool only_ours = false;
  std::string only;  // one part of ours alone: trace, concurrent or peers
  std::vector<int> peer_counts = {1, 1000, 30000};
  int merges = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 < argc && a == "--trace") {
      trace_path = argv[++i];
    } else if (i + 1 < argc && a == "--refs") {
      refs = argv[++i];
    } else if (i + 1 < argc && a == "--harness") {
      harness = argv[++i];
    } else if (a == "--sections") {
      sections = true;
    } else if (i + 1 < argc && a == "--only") {
      only = argv[++i];
      only_ours = true;
    } else if (i + 1 < argc && a == "--peers") {
      peer_counts = {std::atoi(argv[++i])};
      if (peer_counts[0] < 1 || peer_counts[0] > 1000000) {
        std::fprintf(stderr, "bench-doc: --peers takes a count from 1 to 1000000\n");
        return 2;
      }
    } else if (a == "--ours") {
      only_ours = true;
    } else if (i + 1 < argc && a == "--merges") {
      merges = std::atoi(argv[++i]);
      if (merges < 1 || merges > 1000) {
        std::fprintf(stderr, "bench-doc: --merges takes a count from 1 to 1000\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: bench-doc [--trace FILE] [--refs DIR] [--harness DIR] [--sections] [--ours] [--only PART] [--peers N] [--merges N]\n");
      return 2;
    }
  }
  harness = std::filesystem::absolute(harness);
  if (!std::filesystem::exists(harness / "crdt_bench.mjs")) fail("no crdt_bench.mjs in " + harness.string());
  if (!trace_path) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("bench-doc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    made_dir = dir;
    trace_path = dir / "trace.json";
    run_program(dir, {"node", (harness / "gen_trace.mjs").string(), trace_path->string(), "20240601", "260000"}, nullptr);
  }
  *trace_path = std::filesystem::absolute(*trace_path);
  // The trace is read in the child: a forked child starts with the
  // parent's peak, which stays small this way.
  const auto part = [&only](const char* name) { return only.empty() || only == name; };
  if (part("trace")) {
    const long vesk_peak = in_child([&] {
      const auto trace = read_trace(*trace_path);
      if (!trace) fail("cannot read the trace " + trace_path->string());
      std::printf("trace: %zu edits\n", trace->size());
      run_vesk(*trace, sections, merges);
    });
    std::printf("vesk peak memory: %.1f MB\n", static_cast<double>(vesk_peak) / 1024.0);
  }
  // In processes of their own, so that the figure above stays the trace's.
  if (part("concurrent")) {
    in_child([] { run_concurrent_messages(2000); });
    for (Kind k : {Kind::Text, Kind::List, Kind::MovableList, Kind::Map, Kind::Tree})
      in_child([k] { run_concurrent_growth(k); });
  }
  if (part("peers"))
    for (int peers : peer_counts) in_child([peers] { run_many_peers(peers); });
  if (only_ours) {
    if (made_dir) {
      std::error_code ignored;
      std::filesystem::remove_all(*made_dir, ignored);
    }
    return 0;
  }

  for (const char* pkg : {"yjs", "@automerge/automerge"}) {
    if (!std::filesystem::exists(refs / "node_modules" / pkg))
      fail(std::string("the references need ") + pkg + " in " + (refs / "node_modules").string() +
           " (npm install yjs @automerge/automerge there)");
  }
  run_reference("yjs", refs, harness, *trace_path);
  run_reference("automerge", refs, harness, *trace_path);
  if (made_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(*made_dir, ignored);
  }
  return 0;
}
