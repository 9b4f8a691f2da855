/*
 * Keeps collections in a store on disk: puts content in, lists and reads it back, fetches
 * collections over a connection and serves them on incoming ones. Content goes in first under a
 * temporary tag, then the collection that names it is stored, and a "qiv/" tag set last takes over
 * the protection. Those tags are also the index, since the listing finds collections by their
 * prefix, so one that is stored but not tagged doesn't show up. A fetch sets its tag after the
 * transfer completes; a failed one tries to clear the partial blobs it left.
 */
#include "files/files.h"

#include <fmt/format.h>

#include <system_error>
#include <variant>
#include <vector>

#include "base/stamp.h"
#include "files/safe.h"
#include "varrow-blobs/api/remote.h"
#include "varrow-blobs/format/collection.h"
#include "varrow-blobs/store/fs/options.h"
#include "varrow-blobs/store/fs/store.h"
#include "varrow-blobs/store/gc.h"

namespace qiv_p2p_files {

namespace {

using nlohmann::json;
using varrow_blobs::BlobFormat;
using varrow_blobs::HashAndFormat;
using varrow_blobs::format::collection::Collection;
using varrow_blobs::format::collection::LocalStore;
namespace api = varrow_blobs::api;
namespace store_fs = varrow_blobs::store::fs;

// Shared by tag_name, which writes it, and Files::all, which lists by it; a change here hides the
// collections already tagged in a store.
constexpr std::string_view kTagPrefix = "qiv/";

json summary(const Hash& collection, std::string name, std::uint64_t size, std::uint64_t files) {
  json record = json::object();
  record["files"] = files;
  record["hash"] = collection.to_hex();
  record["name"] = std::move(name);
  record["size"] = size;
  return record;
}

// The name a collection is listed by: its first entry's up to the first
// "/".
std::string top_name(const std::vector<Entry>& entries) {
  // "photos/a.jpg" gives "photos"; for "a.txt" find returns npos, so substr keeps the whole name.
  if (entries.empty()) return "";
  const std::string& first = entries.front().first;
  return first.substr(0, first.find('/'));
}

// Creates or replaces the collection's "qiv/" tag. Named locals only: a
// temporary inside a co_await is destroyed twice by g++ 12.
Task<support::Status> set_tag(const api::Store& store, const Hash& collection) {
  const auto tags = store.tags();
  const std::string name = tag_name(collection);
  const HashAndFormat value = HashAndFormat::hash_seq(collection);
  auto set = co_await tags.set(name, value);
  co_return set;
}

}  // namespace

// The name depends on the hash alone, so tagging the same collection again replaces its tag and
// never adds a second one.
std::string tag_name(const Hash& collection) {
  return std::string(kTagPrefix) + collection.to_hex();
}

store_fs::options::Options store_options(const std::filesystem::path& folder) {
  store_fs::options::Options options;
  options.path = store_fs::PathOptions{folder / "data", folder / "temp"};
  options.inline_limits = {16384, 16384};
  options.batch.max_read_batch = 10000;
  options.batch.max_read_duration = std::chrono::seconds(1);
  options.batch.max_write_batch = 1000;
  options.batch.max_write_duration = std::chrono::milliseconds(500);
  // With no collector configured here, unfinished blobs of a failed fetch are dealt with by
  // drop_partial.
  options.gc.reset();
  options.sync = false;
  return options;
}

// The protocol is built from store_, as the parameter has been moved from by then; this needs
// store_ declared before protocol_ in the class, because members are initialised in declaration
// order.
Files::Files(api::Store store, varrow_blobs::provider::Limits limits)
    : store_(std::move(store)),
      protocol_(varrow_blobs::net_protocol::BlobsProtocol::create(store_.sender(), std::nullopt, limits)),
      walks_(std::make_unique<boost::asio::thread_pool>(1)) {}

Files::~Files() {
  // Blocks until the work already handed to the pool has run. Without it the pool's own destructor
  // would stop the pool and abandon what is still queued.
  walks_->join();
}

Task<support::Result<std::shared_ptr<Files>>> Files::open(const std::filesystem::path& folder,
                                                         varrow_blobs::provider::Limits limits) {
  std::error_code ec;
  // A folder that already exists is no error, so the same call serves the first start and later
  // ones.
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return support::fail(support::Error::from_errno(ec.value()));
  auto options = store_options(folder);
  auto store = co_await store_fs::FsStore::load_with_opts(folder / "blobs.db", std::move(options));
  if (!store)
    co_return support::fail(std::move(store).error().context(
        fmt::format("can't open the file store in {}", folder.string())));
  co_return std::make_shared<Files>(api::Store(*store), limits);
}

Task<support::Result<json>> Files::add_bytes(std::vector<std::uint8_t> content,
                                             std::string_view name) const {
  // The name used when safe refuses the given one; a bad name doesn't fail the call.
  std::string stored = "file";
  if (auto clean = safe(name)) {
    // Only the last component is kept: a cleaned "docs/a.txt" is stored as "a.txt", so the entry
    // name and the record's name are the same.
    const auto slash = clean->rfind('/');
    stored = slash == std::string::npos ? *clean : clean->substr(slash + 1);
  }
  // Read before the content is moved into the request, which would leave the vector without its
  // bytes.
  const std::uint64_t size = content.size();
  api::blobs::ImportBytes request{support::SharedBytes(std::move(content)), BlobFormat::Raw,
                                  api::proto::Scope::global()};
  const auto blobs = store_.blobs();
  auto progress = blobs.add_bytes_impl(std::move(request));
  auto content_tag = co_await std::move(progress).temp_tag();
  if (!content_tag) co_return std::unexpected(std::move(content_tag).error());
  std::vector<Entry> entries;
  entries.emplace_back(stored, content_tag->hash());
  auto record = co_await finish(stored, std::move(entries), size, 1);
  co_return record;  // the content's temporary tag goes after the tag is set
}

// Passes on an Added with no parts, so the caller must hold the temporary tags of the entries'
// blobs until this returns, as add_bytes does.
Task<support::Result<json>> Files::finish(std::string name, std::vector<Entry> entries,
                                          std::uint64_t size, std::uint64_t files) const {
  const Collection collection(std::move(entries));
  auto root = co_await collection.store(store_);
  if (!root) co_return std::unexpected(std::move(root).error());
  Added added{std::move(*root), {}, std::move(name), size, files};
  auto record = co_await finish(std::move(added));
  co_return record;
}

Task<support::Result<json>> Files::finish(Added added) const {
  // Copied out first because it is still needed for the record after the fields of added are moved
  // away. If tagging fails, added goes with its temporary tags and the content is left without
  // their protection.
  const Hash collection = added.collection.hash();
  auto set = co_await set_tag(store_, collection);
  if (!set) co_return std::unexpected(std::move(set).error());
  json record = summary(collection, std::move(added.name), added.size, added.files);
  if (!added.not_kept.empty()) record["not_kept"] = std::move(added.not_kept);
  // The tag protects everything now: the collection's temporary tag goes
  // first, then its files'.
  { TempTag gone = std::move(added.collection); }
  added.parts.clear();
  co_return record;
}

Task<support::Result<json>> Files::all() const {
  const auto tag_view = store_.tags();
  auto request = api::tags::ListTagsRequest::prefix(kTagPrefix);
  auto stream = co_await tag_view.list_with_opts(std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream).error());
  std::vector<varrow_blobs::store::fs::meta::TagInfo> tags;
  while (true) {
    auto item = co_await stream->next();
    // Two layers: an empty item is the end of the stream, while an item holding an error fails the
    // whole listing.
    if (!item) break;
    if (!*item) co_return std::unexpected(std::move(*item).error());
    tags.push_back(std::move(**item));
  }
  json out = json::array();
  for (const auto& tag : tags) {
    auto entries = co_await list(tag.hash);
    // A tagged collection that can't be loaded is left out, so one bad entry doesn't hide the
    // others.
    if (!entries) continue;
    json record = json::object();
    record["files"] = entries->size();
    record["hash"] = tag.hash.to_hex();
    record["name"] = top_name(*entries);
    out.push_back(std::move(record));
  }
  co_return out;
}

Task<support::Result<std::vector<Entry>>> Files::list(const Hash& collection) const {
  LocalStore local(store_);
  auto loaded = co_await Collection::load(collection, local);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  co_return loaded->entries();
}

Task<support::Result<std::pair<std::string, support::SharedBytes>>> Files::bytes(
    const Hash& collection, std::string_view name) const {
  auto entries = co_await list(collection);
  if (!entries) co_return std::unexpected(std::move(entries).error());
  const Entry* picked = nullptr;
  for (const auto& entry : *entries) {
    // An empty name takes the first entry, and of several entries with the same name the first
    // wins. An empty collection leaves picked null whatever the name.
    if (name.empty() || entry.first == name) {
      picked = &entry;
      break;
    }
  }
  if (picked == nullptr) co_return support::fail("no such file in it");
  const Entry chosen = *picked;
  const auto blobs = store_.blobs();
  auto content = co_await blobs.get_bytes(chosen.second);
  if (!content) co_return std::unexpected(std::move(content).error());
  co_return std::pair{chosen.first, std::move(*content)};
}

// A failed lookup also gives false, so false doesn't prove that the content is absent.
Task<bool> Files::has(const Hash& collection) const {
  const auto remote = store_.remote();
  const HashAndFormat content = HashAndFormat::hash_seq(collection);
  auto info = co_await remote.local_for_request(content);
  co_return info && info->is_complete();
}

Task<support::Result<std::uint64_t>> Files::fetch(
    std::shared_ptr<varrow_blobs::get::GetStreamPair> connection, const Hash& collection) const {
  const auto remote = store_.remote();
  auto progress = remote.fetch(std::move(connection), HashAndFormat::hash_seq(collection));
  auto stats = co_await std::move(progress).complete();
  if (!stats) {
    // The cleanup's outcome isn't reported; the caller gets the transfer's own error, which stats
    // still holds across this wait.
    co_await drop_partial(collection);
    co_return std::unexpected(std::move(stats).error());
  }
  auto set = co_await tag(collection);
  if (!set) co_return std::unexpected(std::move(set).error());
  co_return stats->counters.payload_bytes_read;
}

Task<void> Files::drop_partial(const Hash& collection) const {
  // As a collector's run: what any fetch writes from now on is kept.
  if (!co_await varrow_blobs::store::gc::clear_protected(store_)) co_return;
  const auto remote = store_.remote();
  auto info = co_await remote.local_for_request(HashAndFormat::hash_seq(collection));
  if (!info) co_return;
  auto partial = [](const api::proto::Bitfield& bits) {
    // Partial means some ranges are present but not the full blob. A blob with nothing stored has
    // no data to drop, and a complete one is kept for a later fetch.
    return !bits.is_complete() && !bits.ranges().is_empty();
  };
  std::vector<Hash> dropped;
  if (partial(info->bitfield)) dropped.push_back(collection);
  // The children may be unknown, for instance when too little of the collection has arrived; then
  // just the collection's own blob is considered.
  if (info->children) {
    for (const auto& [hash, bits] : info->children->child_bitfields) {
      if (partial(bits)) dropped.push_back(hash);
    }
  }
  if (dropped.empty()) co_return;
  // What a tag keeps stays, read from a whole picture only.
  varrow_blobs::store::gc::LiveSet live;
  // A failure while marking may leave hashes out of live, and deleting on that basis could remove
  // a blob that a tag keeps, so nothing is deleted then.
  bool whole = true;
  co_await varrow_blobs::store::gc::gc_mark(store_, live, [&](varrow_blobs::store::gc::GcMarkEvent event) {
    if (std::holds_alternative<varrow_blobs::store::gc::Failure>(event)) whole = false;
  });
  if (!whole) co_return;
  // A partial blob can also belong to another, tagged collection; being live, it stays.
  std::erase_if(dropped, [&](const Hash& hash) { return live.contains(hash); });
  if (dropped.empty()) co_return;
  // Counted before the list is moved into the delete call, for the log line below.
  const std::size_t count = dropped.size();
  auto deleted = co_await store_.blobs().delete_(std::move(dropped));
  qiv_p2p_base::stamp::say(fmt::format("files: {} dropped {} partial blobs after a failed fetch{}",
                                       collection.to_hex().substr(0, 8), count,
                                       deleted ? std::string() : ": " + deleted.error().to_string()));
}

Task<support::Status> Files::tag(const Hash& collection) const {
  auto set = co_await set_tag(store_, collection);
  co_return set;
}

// Finishes when the protocol is done with this connection, so the caller must keep this object
// alive until then.
Task<void> Files::answer(varrow::endpoint::Connection connection) const {
  auto serving = protocol_.handle(std::move(connection));
  co_await std::move(serving);
}

}  // namespace qiv_p2p_files
