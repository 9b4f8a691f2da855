#include "notes/notes.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>

#include "base/store.h"
#include "base/white_space.h"
#include "support/crypto/ed25519.h"
#include "support/encoding.h"
#include "support/utf8.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace qiv_p2p_notes {

namespace fs = std::filesystem;
using nlohmann::json;
using vesk_common::VeskValue;
using vesk_internal::ExportMode;
using vesk_internal::InternalString;
using vesk_internal::VersionVector;

namespace {

constexpr std::string_view kSuffix = ".vesk";

std::string lower(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

support::Error engine_error(const vesk_common::VeskError& e) {
  return support::Error(e.message());
}

// The whole file; none when it is not there. Errors: the file is there
// but does not read.
support::Result<std::optional<std::string>> read_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory)
      return support::fail(support::Error::from_errno(ec.value()));
    return std::optional<std::string>();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::fail(support::Error::from_errno(errno == 0 ? EIO : errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return support::fail(support::Error::from_errno(EIO));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

namespace {

// Never freed: blocks of its arena may outlive every Notes.
const support::Heap& notes_heap() {
  static const support::Heap* heap = new support::Heap;
  return *heap;
}

}  // namespace

Notes::Operation::Operation(Notes& notes) : notes_(notes), held_(notes.write_lock_), in_heap_(notes_heap()) {}

bool is_note_id(std::string_view id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0, chars = 0;
  while (end < text.size()) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      if (chars == count) break;
      ++chars;
    }
    ++end;
  }
  return std::string(text.substr(0, end));
}

Notes::Notes(fs::path folder, support::async::Sender<std::string> sync, Now now)
    : folder_(std::move(folder)), sync_(std::move(sync)), now_(std::move(now)) {}

std::vector<std::string> Notes::ids() const {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!support::is_utf8(name) || name.size() != 32 + kSuffix.size() || !name.ends_with(kSuffix))
      continue;
    const std::string id = name.substr(0, 32);
    if (is_note_id(id)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

support::Result<VeskDoc> Notes::doc(std::string_view given, bool create) {
  if (!is_note_id(given)) return support::fail("not a note id");
  const std::string id = lower(given);
  std::lock_guard held(docs_lock_);
  if (auto found = docs_.find(id); found != docs_.end()) {
    Kept& kept = found->second;
    if (kept.doc) return *kept.doc;
    auto loaded = VeskDoc::from_snapshot(kept.saved);
    if (!loaded) return support::fail("note " + id + ": " + loaded.error().message());
    loaded->start_auto_commit();
    kept.doc = *loaded;
    return std::move(*loaded);
  }
  auto read = read_file(folder_ / (id + std::string(kSuffix)));
  // A note that is there but does not read must never be taken for a
  // missing one: with `create` an empty note would replace it at the next
  // save.
  if (!read) return support::fail(support::Error("can't read the note " + id).caused_by(read.error()));
  std::optional<VeskDoc> doc;
  Bytes saved;
  if (!*read) {
    if (!create) return support::fail("no such note");
    doc.emplace();
  } else {
    const std::string& bytes = **read;
    auto loaded = VeskDoc::from_snapshot(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!loaded) return support::fail("note " + id + ": " + loaded.error().message());
    doc.emplace(std::move(*loaded));
    saved.assign(bytes.begin(), bytes.end());
  }
  doc->start_auto_commit();
  VersionVector at = doc->oplog_vv();
  docs_.emplace(id, Kept{*doc, std::move(saved), std::move(at)});
  return std::move(*doc);
}

void Notes::let_go() {
  std::lock_guard held(docs_lock_);
  for (auto it = docs_.begin(); it != docs_.end();) {
    it->second.doc.reset();
    // A document made here and never saved is no note yet.
    if (it->second.saved.empty()) {
      it = docs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<Bytes> Notes::saved_bytes(const std::string& key) {
  std::lock_guard held(docs_lock_);
  auto found = docs_.find(key);
  if (found == docs_.end() || found->second.saved.empty()) return std::nullopt;
  const Kept& kept = found->second;
  if (kept.doc && (kept.doc->is_detached() || !(kept.doc->oplog_vv() == kept.saved_at))) return std::nullopt;
  return kept.saved;
}

support::Status Notes::save(std::string_view id, VeskDoc doc) {
  const std::string key = lower(id);
  Bytes bytes;
  VersionVector wanted;
  {
    // Once its bytes are made, this operation's document goes before they
    // are read back: the two together were the largest part of an edit's
    // memory, and they grow with the note's history.
    VeskDoc working = std::move(doc);
    auto blob = working.export_(ExportMode::snapshot());
    if (!blob) return support::fail(blob.error().message());
    bytes = std::move(*blob);
    wanted = working.oplog_vv();
    std::lock_guard held(docs_lock_);
    if (auto found = docs_.find(key); found != docs_.end()) found->second.doc.reset();
  }
  // The file is replaced only by bytes that load again as this note: a
  // document that writes what it cannot read back would be gone at the
  // next start.
  auto again = VeskDoc::from_snapshot(bytes);
  if (!again) return support::fail(support::Error(again.error().message()).context("the note doesn't load again"));
  VersionVector saved_at = again->oplog_vv();
  if (!(saved_at == wanted)) return support::fail("the note doesn't load again as it was");
  std::error_code ec;
  fs::create_directories(folder_, ec);  // a failure shows in the write
  QIV_TRY_VOID(qiv_p2p_base::store::write_whole(folder_ / (key + std::string(kSuffix)), bytes, 0600));
  // The working document keeps every change it parsed and the version of
  // each one's past; the one read back from the saved bytes holds their
  // blocks and parses only what a later step of the operation reaches. It
  // is the note as its file has it.
  again->start_auto_commit();
  std::lock_guard held(docs_lock_);
  docs_.insert_or_assign(key, Kept{std::move(*again), std::move(bytes), std::move(saved_at)});
  return {};
}

void Notes::forget(std::string_view id) {
  std::lock_guard held(docs_lock_);
  docs_.erase(lower(id));
}

support::Result<std::string> Notes::create(std::string_view title) {
  const Operation op(*this);
  std::uint8_t random[16];
  support::random_bytes(random);
  const std::string id = support::hex_encode(random);
  QIV_TRY(VeskDoc doc, this->doc(id, true));
  const std::string name = first_chars(qiv_p2p_base::trim_white_space(title), kNameChars);
  if (auto set = vesk_internal::try_get_map(doc, "meta")->insert("name", VeskValue::String(name)); !set)
    return support::fail(engine_error(set.error()));
  doc.commit_then_renew();
  QIV_TRY_VOID(save(id, std::move(doc)));
  (void)sync_.try_send(id);
  return id;
}

support::Status Notes::create_empty(std::string_view id) {
  const Operation op(*this);
  QIV_TRY(VeskDoc doc, this->doc(id, true));
  return save(id, std::move(doc));
}

json Notes::list() {
  const Operation op(*this);
  json out = json::array();
  for (const auto& id : ids()) {
    auto doc = this->doc(id, false);
    if (!doc) continue;
    std::string name;
    if (auto value = vesk_internal::try_get_map(*doc, "meta")->get("name")) {
      if (const auto* s = value->as_string()) name = std::string(s->as_str());
    }
    auto text = vesk_internal::try_get_text(*doc, "text");
    const std::string body = text->to_string();
    out.push_back({{"chars", text->len_unicode()},
                   {"name", name.empty() ? std::string("A note") : name},
                   {"note", id},
                   {"preview", first_chars(body, kPreviewChars)}});
  }
  return out;
}

support::Result<Bytes> Notes::snapshot(std::string_view id) {
  const Operation op(*this);
  if (!is_note_id(id)) return support::fail("not a note id");
  if (auto saved = saved_bytes(lower(id))) return std::move(*saved);
  QIV_TRY(VeskDoc doc, this->doc(id, false));
  if (auto saved = saved_bytes(lower(id))) return std::move(*saved);
  auto blob = doc.export_(ExportMode::snapshot());
  if (!blob) return support::fail(blob.error().message());
  return std::move(*blob);
}

support::Result<Bytes> Notes::version(std::string_view id) {
  const Operation op(*this);
  if (!is_note_id(id)) return support::fail("not a note id");
  {
    std::lock_guard held(docs_lock_);
    auto found = docs_.find(lower(id));
    if (found != docs_.end() && !found->second.doc && !found->second.saved.empty())
      return found->second.saved_at.encode();
  }
  QIV_TRY(VeskDoc doc, this->doc(id, false));
  return doc.oplog_vv().encode();
}

support::Result<Bytes> Notes::since(std::string_view id, std::span<const std::uint8_t> vv_bytes) {
  const Operation op(*this);
  QIV_TRY(VeskDoc doc, this->doc(id, false));
  VersionVector vv;
  if (!vv_bytes.empty()) {
    auto decoded = VersionVector::decode(vv_bytes);
    if (!decoded) return support::fail(vesk_common::VeskError::DecodeVersionVectorError().message());
    vv = std::move(*decoded);
  }
  auto blob = doc.export_(ExportMode::updates(std::move(vv)));
  if (!blob) return support::fail(blob.error().message());
  return std::move(*blob);
}

support::Result<bool> Notes::import(std::string_view id, std::span<const std::uint8_t> bytes, bool tell,
                                    bool create) {
  if (bytes.empty()) return false;
  const Operation op(*this);
  QIV_TRY(VeskDoc doc, this->doc(id, create));
  const VersionVector before = doc.oplog_vv();
  vesk_common::VeskResult<vesk_internal::ImportStatus> imported;
  try {
    imported = doc.import_with_history_mode(bytes, InternalString(), 0);
  } catch (const std::bad_alloc&) {
    // The document may be part way through: it is read from its file again.
    forget(id);
    return support::fail("not a note's update: out of memory");
  }
  if (!imported) return support::fail("not a note's update: " + imported.error().message());
  if (imported->pending) {
    // An honest device sends the updates since the version this one gave
    // it, so none waits for a change it never sent; kept, they would wait
    // in memory for good. Refused as a whole, as the file holds the note.
    forget(id);
    return support::fail("not a note's update: it waits for changes that were never sent");
  }
  if (doc.oplog_vv() == before) return false;
  if (auto saved = save(id, std::move(doc)); !saved) {
    // Refused as a whole: the note is read from its file again, as it was
    // before this import.
    forget(id);
    return support::fail(support::Error("saving the note").caused_by(std::move(saved.error())));
  }
  const std::string key = lower(id);
  (void)changes_.send(key);
  if (tell) {
    (void)sync_.try_send(key);
    {
      std::lock_guard due_held(due_lock_);
      due_[key] = now_();
    }
    typed();
  }
  return true;
}

support::Result<bool> Notes::import_from_peer(std::string_view id, std::span<const std::uint8_t> bytes,
                                              bool create) {
  if (bytes.empty()) return false;
  auto header = vesk_internal::parse_header_and_body(bytes);
  if (!header) return support::fail("not a note's update: " + header.error().message());
  if (header->mode != vesk_internal::EncodeMode::FastUpdates)
    return support::fail("not a note's update: a peer sends updates, not a snapshot");
  return import(id, bytes, false, create);
}

support::Status Notes::changed_here(std::string_view id, VeskDoc& doc) {
  QIV_TRY_VOID(save(id, doc));
  const std::string key = lower(id);
  (void)changes_.send(key);
  (void)sync_.try_send(key);
  return {};
}

std::vector<std::string> Notes::due() {
  const auto now = now_();
  std::vector<std::string> out;
  std::lock_guard held(due_lock_);
  for (auto it = due_.begin(); it != due_.end();) {
    if (now >= it->second && now - it->second >= kQuietBeforeVersion) {
      out.push_back(it->first);
      it = due_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<Clock::time_point> Notes::next_due() {
  std::lock_guard held(due_lock_);
  if (due_.empty()) return std::nullopt;
  auto earliest = std::min_element(due_.begin(), due_.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                  })->second;
  // A time this close to the end of the clock never falls due.
  if (earliest > Clock::time_point::max() - kQuietBeforeVersion) return Clock::time_point::max();
  return earliest + kQuietBeforeVersion;
}

void Notes::on_typed(std::function<void()> wake) {
  bool kept;
  {
    std::lock_guard held(typed_lock_);
    wake_ = wake;
    kept = woken_;
    woken_ = false;
  }
  if (kept && wake) wake();
}

void Notes::typed() {
  std::function<void()> wake;
  {
    std::lock_guard held(typed_lock_);
    if (!wake_) {
      woken_ = true;
      return;
    }
    wake = wake_;
  }
  wake();
}

namespace {

struct Slot {
  std::mutex lock;
  std::shared_ptr<Notes> notes;
};

// Never freed: the documents may be in use by threads still running while
// the process exits.
Slot& slot() {
  static Slot* kept = new Slot;
  return *kept;
}

}  // namespace

std::shared_ptr<Notes> notes() {
  std::lock_guard held(slot().lock);
  return slot().notes;
}

support::async::Receiver<std::string> open() {
  auto [sender, receiver] = support::async::channel<std::string>(std::numeric_limits<std::size_t>::max());
  const fs::path folder = qiv_p2p_base::store::home() / "notes";
  std::error_code ec;
  fs::create_directories(folder, ec);  // later loads and saves report their own errors
  auto made = std::make_shared<Notes>(folder, std::move(sender));
  std::lock_guard held(slot().lock);
  if (!slot().notes) slot().notes = std::move(made);
  return std::move(receiver);
}

}  // namespace qiv_p2p_notes
