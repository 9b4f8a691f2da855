// Shared files between real `qiv-p2p serve` processes, driven only through
// the client program: a file and a folder shared on one device, listed, and
// fetched by the other into its downloads folder; a fetch cut by a kill
// that asks afterwards only for what is missing; a stranger who gets
// nothing; a node whose store cannot open.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "base/devices.h"
#include "base/store.h"
#include "serve/features/testing/files.h"
#include "serve/testing/nodes.h"
#include "support/testing/xorshift.h"
#include "varrow-blobs/hash.h"
#include "varrow-blobs/store/fs/meta/tables.h"
#include "varrow/addr/endpoint_addr.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using SharedFiles = NodesTest;

// A folder of the test's own under /tmp, removed at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    char pattern[] = "/tmp/qiv-shared-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string bytes(std::size_t size, std::uint32_t seed) {
  return support::testing::xorshift_bytes<std::string>(size, 2463534242u + seed);
}

std::string hash_of(const std::string& content) {
  return varrow_blobs::Hash::of(
             std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()))
      .to_hex();
}

// The byte counts of the node's "files: {hash} from {device} (N bytes)"
// lines for `hash`, in order.
// Whether the store's database under `home` has an entry for `hash`, read
// as a second process would, beside the node that writes it.
bool store_has_entry(const fs::path& home, const varrow_blobs::Hash& hash) {
  namespace meta = varrow_blobs::store::fs::meta;
  const fs::path db = home / "files" / "blobs.db";
  std::error_code ec;
  if (!fs::exists(db, ec)) return false;
  auto env = meta::Env::open(db.string(), std::size_t{1} << 30);
  if (!env) return false;
  auto txn = meta::Txn::begin_read(*env);
  if (!txn) return false;
  auto table = meta::open_table(txn->get(), meta::kBlobsTable, false);
  if (!table) return false;
  MDB_val key{32, const_cast<std::uint8_t*>(hash.as_bytes().data())};
  MDB_val value;
  return mdb_get(txn->get(), *table, &key, &value) == 0;
}

std::vector<std::uint64_t> fetched_bytes(const Node& node, const std::string& hash,
                                         const std::string& from) {
  const std::regex line(" files: " + hash.substr(0, 8) + " from " + from + " \\((\\d+) bytes\\)\n");
  std::vector<std::uint64_t> out;
  const std::string log = node.stderr_text();
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    out.push_back(std::stoull((*it)[1].str()));
  return out;
}

json shared(const Node& node, const fs::path& path) {
  return node.run_json({"share", path.string()}).event("done");
}

TEST_F(SharedFiles, AFileAndAFolderSharedOnOneDeviceAreFetchedByTheOther) {
  Scratch dir;
  Node a("desk"), b("laptop", {{"QIV_P2P_DOWNLOADS", (dir.path / "laptop-downloads").string()}});
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));

  const std::string notes = bytes(300000, 1);
  write_file(dir.path / "share" / "notes.txt", notes);
  write_file(dir.path / "share" / "Photos" / "a.jpg", bytes(20000, 2));
  write_file(dir.path / "share" / "Photos" / "sub" / "c.jpg", "c");
  write_file(dir.path / "share" / "Photos" / ".hidden", "not shared");

  json file = shared(a, dir.path / "share" / "notes.txt");
  ASSERT_TRUE(file.is_object()) << a.stderr_text();
  EXPECT_EQ(file.value("name", ""), "notes.txt");
  EXPECT_EQ(file.value("files", 0), 1);
  EXPECT_EQ(file.value("size", 0u), notes.size());
  json folder = shared(a, dir.path / "share" / "Photos");
  ASSERT_TRUE(folder.is_object()) << a.stderr_text();
  EXPECT_EQ(folder.value("name", ""), "Photos");
  EXPECT_EQ(folder.value("files", 0), 2);
  EXPECT_EQ(folder.value("size", 0u), 20001u);
  const std::string h1 = file.value("hash", ""), h2 = folder.value("hash", "");

  json listed = a.run_json({"files"}).event("done");
  std::vector<json> want = {{{"files", 1}, {"hash", h1}, {"name", "notes.txt"}},
                            {{"files", 2}, {"hash", h2}, {"name", "Photos"}}};
  if (h2 < h1) std::swap(want[0], want[1]);  // in tag order
  EXPECT_EQ(listed["files"], json(want));
  EXPECT_EQ(b.run_json({"files"}).event("done")["files"], json::array());

  Ran got = b.run_json({"get", h1});
  json done = got.event("done");
  ASSERT_TRUE(done.is_object()) << got << b.stderr_text();
  EXPECT_EQ(done.value("from", ""), "desk");
  EXPECT_EQ(done.value("hash", ""), h1);
  const fs::path downloads = dir.path / "laptop-downloads";
  EXPECT_EQ(done.value("saved", ""), (downloads / "notes.txt").string());
  EXPECT_EQ(read_file(downloads / "notes.txt"), notes);
  EXPECT_EQ(fetched_bytes(b, h1, "desk").size(), 1u) << b.stderr_text();

  // A name without regard to case picks the device.
  Ran got_folder = b.run_json({"get", h2, "DESK"});
  ASSERT_TRUE(got_folder.event("done").is_object()) << got_folder << b.stderr_text();
  EXPECT_EQ(got_folder.event("done").value("saved", ""), (downloads / "Photos").string());
  EXPECT_EQ(read_file(downloads / "Photos" / "a.jpg"), bytes(20000, 2));
  EXPECT_EQ(read_file(downloads / "Photos" / "sub" / "c.jpg"), "c");
  EXPECT_FALSE(fs::exists(downloads / "Photos" / ".hidden"));

  // Complete here now: no device is asked, and the copy gets a free name.
  Ran again = b.run_json({"get", h1});
  ASSERT_TRUE(again.event("done").is_object()) << again;
  EXPECT_EQ(again.event("done").value("from", ""), "here");
  EXPECT_EQ(again.event("done").value("saved", ""), (downloads / "notes (1).txt").string());
  EXPECT_EQ(read_file(downloads / "notes (1).txt"), notes);
  EXPECT_EQ(fetched_bytes(b, h1, "desk").size(), 1u);

  // What was fetched is shared here too.
  EXPECT_EQ(b.run_json({"files"}).event("done")["files"], json(want));

  Ran nobody = b.run_json({"get", hash_of("held nowhere"), "phone"});
  ASSERT_TRUE(nobody.event("error").is_object()) << nobody;
  EXPECT_EQ(nobody.event("error").value("why", ""), "no device \"phone\"");
  Ran not_hash = b.run_json({"get", "zz"});
  ASSERT_TRUE(not_hash.event("error").is_object()) << not_hash;
  EXPECT_EQ(not_hash.event("error").value("why", "").rfind("not a hash", 0), 0u) << not_hash;
}

TEST_F(SharedFiles, AGetCutByAKillFetchesOnlyWhatIsMissingAfterTheRestart) {
  Scratch dir;
  Node a("desk"), b("laptop", {{"QIV_P2P_DOWNLOADS", (dir.path / "laptop-downloads").string()}});
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));

  const std::size_t size = 32u << 20;
  const std::string big = bytes(size, 7);
  write_file(dir.path / "big.bin", big);
  json file = shared(a, dir.path / "big.bin");
  ASSERT_TRUE(file.is_object()) << a.stderr_text();
  const std::string hash = file.value("hash", "");

  // The content arrives into a data file of its own in the laptop's store;
  // the laptop is killed once a quarter of it is there, by which time the
  // store has the partial blob's entry (the collection that names the blob
  // is held in the same database sooner, so its bytes there prove nothing).
  const fs::path part = b.home() / "files" / "data" / (hash_of(big) + ".data");
  const auto blob = varrow_blobs::Hash::from_str(hash_of(big)).value();
  {
    Running get = b.start_client({"get", hash}, {{"QIV_P2P_JSON", ""}});
    ASSERT_TRUE(wait_until(
        [&] {
          std::error_code ec;
          return fs::file_size(part, ec) >= size / 4 && !ec;
        },
        120s, 1ms))
        << b.stderr_text();
    b.kill9();
  }
  ASSERT_TRUE(store_has_entry(b.home(), blob)) << "data without an entry";
  ASSERT_TRUE(fetched_bytes(b, hash, "desk").empty()) << "the fetch ended before the kill";

  ASSERT_TRUE(b.restart());
  Ran got = b.run_json({"get", hash}, {}, 120s);
  ASSERT_TRUE(got.event("done").is_object()) << got << b.stderr_text();
  EXPECT_EQ(got.event("done").value("from", ""), "desk");
  EXPECT_EQ(read_file(dir.path / "laptop-downloads" / "big.bin"), big);
  auto counts = fetched_bytes(b, hash, "desk");
  ASSERT_EQ(counts.size(), 1u) << b.stderr_text();
  // What was there before the kill (a quarter, less what the last moments
  // had not made whole) is not asked for again.
  EXPECT_LE(counts[0], size - size / 8) << "received again: " << counts[0];
  EXPECT_GT(counts[0], 0u);
}

// A get that fails midway (the giver stops) drops the partial blob it left:
// no tag keeps it, and the store runs without a collector to free it.
TEST_F(SharedFiles, AFailedGetLeavesNoPartialBlob) {
  Scratch dir;
  Node a("desk"), b("laptop", {{"QIV_P2P_DOWNLOADS", (dir.path / "laptop-downloads").string()}});
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  const std::size_t size = 32u << 20;
  const std::string big = bytes(size, 8);
  write_file(dir.path / "big.bin", big);
  json file = shared(a, dir.path / "big.bin");
  ASSERT_TRUE(file.is_object()) << a.stderr_text();
  const std::string hash = file.value("hash", "");

  const fs::path part = b.home() / "files" / "data" / (hash_of(big) + ".data");
  const auto blob = varrow_blobs::Hash::from_str(hash_of(big)).value();
  Running get = b.start_client({"get", hash}, {{"QIV_P2P_JSON", ""}});
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(part, ec) >= size / 4 && !ec;
      },
      120s, 1ms))
      << b.stderr_text();
  // Stopped, not killed: its connections close, so the get fails at once.
  ASSERT_EQ(a.sigterm(), 0);
  Ran failed = get.wait(120s);
  ASSERT_NE(failed.status, 0) << failed;
  ASSERT_TRUE(failed.event("done").is_null()) << failed;
  EXPECT_TRUE(wait_until([&] { return !fs::exists(part) && !store_has_entry(b.home(), blob); }, 30s))
      << "partial blob kept: data " << fs::exists(part) << ", entry " << store_has_entry(b.home(), blob) << b.stderr_text();
  EXPECT_FALSE(fs::exists(dir.path / "laptop-downloads" / "big.bin"));
}

// Names as long as the file system takes (255 bytes) are fetched, a file's
// and a folder's, and a second copy gets a free name cut to fit; no part
// file stays behind.
TEST_F(SharedFiles, NamesAsLongAsTheFileSystemTakesAreFetched) {
  Scratch dir;
  Node a("desk"), b("laptop", {{"QIV_P2P_DOWNLOADS", (dir.path / "laptop-downloads").string()}});
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));

  const std::string file_name = std::string(251, 'f') + ".bin";
  const std::string folder_name = std::string(246, 'd');
  write_file(dir.path / file_name, "long");
  write_file(dir.path / folder_name / "inside.txt", "in");
  const std::string h1 = shared(a, dir.path / file_name).value("hash", "");
  const std::string h2 = shared(a, dir.path / folder_name).value("hash", "");
  ASSERT_FALSE(h1.empty()) << a.stderr_text();
  ASSERT_FALSE(h2.empty()) << a.stderr_text();

  const fs::path downloads = dir.path / "laptop-downloads";
  Ran got = b.run_json({"get", h1});
  ASSERT_TRUE(got.event("done").is_object()) << got << b.stderr_text();
  EXPECT_EQ(got.event("done").value("saved", ""), (downloads / file_name).string());
  EXPECT_EQ(read_file(downloads / file_name), "long");
  Ran again = b.run_json({"get", h1});
  ASSERT_TRUE(again.event("done").is_object()) << again << b.stderr_text();
  const std::string second = std::string(247, 'f') + " (1).bin";
  EXPECT_EQ(again.event("done").value("saved", ""), (downloads / second).string());
  EXPECT_EQ(read_file(downloads / second), "long");

  Ran folder = b.run_json({"get", h2});
  ASSERT_TRUE(folder.event("done").is_object()) << folder << b.stderr_text();
  EXPECT_EQ(read_file(downloads / folder_name / "inside.txt"), "in");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(downloads))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{folder_name, second, file_name}));
}

// Two names of one folder that differ only in bytes that aren't UTF-8
// are one text: the share keeps one and says which it could not keep, and
// the other device saves every file the share holds.
TEST_F(SharedFiles, NamesThatAreOneTextAreToldNotLost) {
  Scratch dir;
  Node a("desk"), b("laptop", {{"QIV_P2P_DOWNLOADS", (dir.path / "laptop-downloads").string()}});
  Paired p;
  ASSERT_TRUE(start_paired(a, b, p));
  write_file(dir.path / "Odd" / "a\xfe.txt", "one");
  write_file(dir.path / "Odd" / "a\xff.txt", "two");
  write_file(dir.path / "Odd" / "b.txt", "three");

  json folder = shared(a, dir.path / "Odd");
  ASSERT_TRUE(folder.is_object()) << a.stderr_text();
  EXPECT_EQ(folder.value("files", 0), 2);
  EXPECT_EQ(folder["not_kept"], json::array({"Odd/a\uFFFD.txt (a name that isn't UTF-8)"}));

  Ran got = b.run_json({"get", folder.value("hash", "")});
  ASSERT_TRUE(got.event("done").is_object()) << got << b.stderr_text();
  const fs::path saved = dir.path / "laptop-downloads" / "Odd";
  EXPECT_EQ(read_file(saved / "a\uFFFD.txt"), "one");
  EXPECT_EQ(read_file(saved / "b.txt"), "three");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(saved)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a\uFFFD.txt", "b.txt"}));
}

TEST_F(SharedFiles, AStrangerGetsNothing) {
  Scratch dir;
  Node a("desk");
  ASSERT_TRUE(a.start());
  write_file(dir.path / "secret.txt", "only for my own devices");
  json file = shared(a, dir.path / "secret.txt");
  ASSERT_TRUE(file.is_object()) << a.stderr_text();

  // The stranger takes the desk for one of its own devices; the desk has
  // never heard of it.
  Node c("intruder", {{"QIV_P2P_DOWNLOADS", (dir.path / "intruder-downloads").string()}});
  ASSERT_TRUE(claim_as_own_device(c, a, "desk"));
  ASSERT_TRUE(c.start());

  Ran got = c.run_json({"get", file.value("hash", "")});
  EXPECT_NE(got.status, 0) << got;
  json error = got.event("error");
  ASSERT_TRUE(error.is_object()) << got;
  EXPECT_EQ(error.value("why", "").rfind("no device gave it: desk: ", 0), 0u) << got;
  EXPECT_NE(error.value("why", "").find("not yours"), std::string::npos) << got;
  EXPECT_FALSE(fs::exists(dir.path / "intruder-downloads" / "secret.txt"));
  EXPECT_EQ(c.run_json({"files"}).event("done")["files"], json::array());
}

TEST_F(SharedFiles, ANodeWhoseStoreCannotOpenRunsWithoutSharedFiles) {
  Node a("desk");
  fs::create_directories(a.home());
  write_file(a.home() / "files", "a file where the store's folder would go");
  ASSERT_TRUE(a.start());
  EXPECT_NE(a.stderr_text().find(" files: "), std::string::npos) << a.stderr_text();
  EXPECT_EQ(a.run_json({"id"}).status, 0);

  Ran listed = a.run_json({"files"});
  ASSERT_TRUE(listed.event("error").is_object()) << listed;
  EXPECT_EQ(listed.event("error").value("why", ""), "no file store");
  Ran share = a.run_json({"share", a.home().string()});
  ASSERT_TRUE(share.event("error").is_object()) << share;
  EXPECT_EQ(share.event("error").value("why", ""), "the file store isn't open (see the log)");
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
