// fuzz-doc's note targets: a peer's bytes as the notes library takes them
// in (updates or a whole note imported into a note that already has a
// history, or into a note new to this device, where a snapshot's state is
// read), then the note read back the way the node reads it after a
// restart: its listing, its saved versions, the text of each version and
// the line differences, a new version saved over what came in, and its
// snapshot started as a document again; its document passes the checks of
// doc_checks.h. A refused import leaves the note's file as it was.
//
// The notes live in a folder of the run's own under the system's temporary
// folder, removed at exit.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/doc_checks.h"
#include "fuzz/target.h"
#include "notes/notes.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace vesk_fuzz {

namespace fs = std::filesystem;
using qiv_p2p_notes::Notes;

namespace {

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
// Versions read back per input, so that one input's cost stays small.
constexpr std::size_t kVersionsRead = 8;

struct Folder {
  fs::path path;
  Folder() {
    const fs::path base = fs::temp_directory_path() / "fuzz-doc-notes.XXXXXX";
    std::string name = base.native();
    if (::mkdtemp(name.data()) != nullptr) path = name;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

const fs::path& folder() {
  static const Folder f;
  return f.path;
}

std::unique_ptr<Notes> notes_in(const fs::path& dir) {
  auto [tx, rx] = support::async::channel<std::string>(64);
  return std::make_unique<Notes>(dir, std::move(tx));
}

Bytes read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A note as a device keeps it: a title, a text edited twice with a
// version after each edit (the second one named), and the byte forms a
// peer sends of it.
struct Seeds {
  Bytes base;  // the note after its first version: the file each run starts from
  std::vector<Bytes> inputs;
  Seeds() {
    const fs::path dir = folder() / "seed";
    std::unique_ptr<Notes> notes = notes_in(dir);
    auto id = notes->create("Shopping");
    if (!id) return;
    const auto write = [&](const std::string& text) {
      auto doc = notes->doc(*id, false);
      if (!doc) return;
      (void)vesk_internal::try_get_text(*doc, "text")->update(text, {});
      doc->commit_then_renew();
      (void)notes->changed_here(*id, *doc);
    };
    write("milk\neggs\n");
    (void)notes->save_version(*id, "me", "typed");
    if (auto snap = notes->snapshot(*id)) base = *snap;
    auto vv = notes->version(*id);
    write("milk\nbread\neggs\n");
    auto second = notes->save_version(*id, "you", "typed");
    if (second && *second) (void)notes->name_version(*id, (**second)["id"].get<std::string>(), "list");
    if (auto all = notes->since(*id, {})) inputs.push_back(*all);
    if (vv)
      if (auto later = notes->since(*id, *vv)) inputs.push_back(*later);
    if (auto snap = notes->snapshot(*id)) inputs.push_back(*snap);
  }
};

const Seeds& seeds() {
  static const Seeds s;
  return s;
}

}  // namespace

std::vector<Bytes> note_import_seeds() {
  return seeds().inputs;
}

namespace {

// The input imported into the note kId, from the seed's file or from none
// (a new note), then read back as after a restart.
Verdict run_note(ByteView input, bool new_note) {
  if (folder().empty()) return finding("no temporary folder for the notes");
  const fs::path dir = folder() / "run";
  const fs::path file = dir / (std::string(kId) + ".vesk");
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (!new_note) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds().base.data()),
              static_cast<std::streamsize>(seeds().base.size()));
  }
  const Bytes before = read_bytes(file);
  {
    std::unique_ptr<Notes> notes = notes_in(dir);
    auto imported = notes->import(kId, input, false, true);
    if (!imported) {
      if (new_note && fs::exists(file)) return finding("a refused import wrote a new note");
      if (read_bytes(file) != before) return finding("a refused note import changed the note's file");
      return Outcome::Refused;
    }
    if (new_note && !fs::exists(file)) return Outcome::Refused;  // nothing came in
  }
  // Read back as after a restart.
  std::unique_ptr<Notes> notes = notes_in(dir);
  if (notes->list().size() != 1) return finding("an imported note does not load again");
  {
    auto doc = notes->doc(kId, false);
    if (!doc) return finding("an imported note's document: " + doc.error().message());
    if (auto v = check_imported(*doc, "an imported note"); !v) return v;
  }
  auto versions = notes->versions(kId);
  if (!versions) return finding("the versions of an imported note: " + versions.error().message());
  std::size_t read = 0;
  for (const auto& v : *versions) {
    if (read++ == kVersionsRead) break;
    const std::string version = v.value("id", std::string());
    (void)notes->text_at(kId, version);
    (void)notes->lines(kId, std::nullopt, version);
  }
  if (auto saved = notes->save_version(kId, "fuzz", "check"); !saved)
    return finding("a version of an imported note cannot be saved: " + saved.error().message());
  auto snap = notes->snapshot(kId);
  if (!snap) return finding("an imported note cannot be written: " + snap.error().message());
  if (!vesk_internal::VeskDoc::from_snapshot(*snap))
    return finding("an imported note's own snapshot is refused");
  return Outcome::Accepted;
}

}  // namespace

Verdict run_note_import(ByteView input) {
  return run_note(input, false);
}

Verdict run_note_new(ByteView input) {
  return run_note(input, true);
}

}  // namespace vesk_fuzz
