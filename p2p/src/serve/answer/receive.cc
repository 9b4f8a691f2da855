#include "serve/answer/receive.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "base/devices.h"
#include "base/join.h"
#include "base/stamp.h"
#include "base/store.h"
#include "identity/json_strict.h"
#include "serve/answer/conn_streams.h"
#include "serve/answer/file_name.h"
#include "serve/answer/part_file.h"
#include "serve/answer/size_words.h"
#include "support/async/piece_ring.h"
#include "support/async/timeout.h"
#include "support/blake3.h"
#include "support/encoding.h"
#include "support/log.h"
#include "support/utf8.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The body is read from the stream a piece at a time, each piece in one
// hop onto the endpoint's strand, and hashed and written on the pool in a
// hop of its own. Up to kPieces pieces wait for the pool, so a slow write
// (the disk catching up with the part file's write-behind) stalls the
// stream only once all of them are full.
constexpr std::size_t kPiece = 1 << 20;
constexpr std::size_t kPieces = 8;
// How long the answer waits for the sender to close once it has its answer.
constexpr auto kCloseWait = 5s;
// The code of a body this side stopped reading because it can't keep it.
constexpr std::uint64_t kCantKeep = 1;

std::string text_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only a whole non-negative number equal to the count, and exactly the
// lower-case hex of the hash, match.
bool as_announced(const json& header, std::uint64_t count, const std::string& hash) {
  if (!header.is_object()) return false;
  auto size = header.find("size");
  auto said = header.find("hash");
  if (size == header.end() || said == header.end() || !said->is_string()) return false;
  bool size_matches = size->is_number_unsigned() && size->get<std::uint64_t>() == count;
  return size_matches && said->get_ref<const std::string&>() == hash;
}

// The header's size, when it is one; else what arrived.
std::uint64_t announced_size(const json& header, std::uint64_t count) {
  auto size = header.find("size");
  if (size != header.end() && size->is_number_unsigned()) return size->get<std::uint64_t>();
  return count;
}

// A full disk or a full quota somewhere in the chain.
bool out_of_room(const support::Error& error) {
  for (const auto& link : error.chain()) {
    const auto condition = link.code.default_error_condition();
    if (condition.category() != std::generic_category()) continue;
    if (condition.value() == ENOSPC || condition.value() == EDQUOT) return true;
  }
  return false;
}

// The answer to a receipt this side could not keep: with kind "NoRoom" when
// the disk is full (the sender may try again once room is made), else with
// the local error.
json refusal(const support::Error& error, const std::string& name, std::uint64_t size) {
  if (out_of_room(error)) {
    return {{"kind", "NoRoom"},
            {"ok", false},
            {"why", fmt::format("no room for {} ({})", name, size_in_words(size))}};
  }
  return {{"ok", false}, {"why", "couldn't keep it: " + error.to_string()}};
}

// What a receipt's body goes through: its part file and the hash so far.
// The writes hold it, so a receipt that ends early never frees what a write
// still uses.
struct Intake {
  explicit Intake(PartFile file) : part(std::move(file)) {}
  PartFile part;
  support::Blake3 hasher;
};

}  // namespace

std::string received_name(const json& header) {
  if (!header.is_object()) return "file";
  auto name = header.find("name");
  if (name == header.end() || !name->is_string()) return "file";
  return plain_name(name->get_ref<const std::string&>()).value_or("file");
}

Task<support::Status> receive(std::shared_ptr<Service> node,
                              varrow::endpoint::Connection connection, std::string peer) {
  std::optional<qiv_p2p_base::store::Device> device;
  for (auto& d : qiv_p2p_base::store::devices()) {
    if (d.id == peer) {
      device = std::move(d);
      break;
    }
  }
  const std::string label =
      device ? device->name : fmt::format("an unknown device ({})", peer.substr(0, 8));

  auto stream = co_await connection.accept_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  ConnRecv recv(connection, *stream);
  ConnSend send(connection, *stream);

  auto frame = co_await qiv_p2p_base::join::read_frame(recv, kMaxHeader);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  json header;
  try {
    header = json::parse(frame->begin(), frame->end());
  } catch (const json::exception& e) {
    co_return support::fail(e.what());
  }
  QIV_CO_TRY_VOID(qiv_identity::within_depth(header));
  const std::string name = received_name(header);

  const std::filesystem::path folder = qiv_p2p_base::store::downloads();
  auto part = co_await node->blocking(
      [](const std::filesystem::path& folder,
         const std::string& name) -> support::Result<PartFile> {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return support::fail(support::Error(ec));
        return PartFile::create(folder, name);
      },
      folder, name);

  json answer;
  // Set when this side can't keep the file: the sender is told why, and
  // the rest of the body is not read.
  std::optional<support::Error> failed;
  std::uint64_t count = 0;
  std::string hash;
  std::shared_ptr<Intake> intake;
  if (!part) {
    failed = std::move(part.error());
  } else {
    intake = std::make_shared<Intake>(std::move(*part));
    support::async::PoolWriter writer(node->executor, node->blocking_pool().get_executor(), kPieces,
                                      kPiece, [intake](std::span<const std::uint8_t> bytes) {
                                        intake->hasher.update(bytes);
                                        return intake->part.write(bytes);
                                      });
    while (true) {
      // None only once the writer is gone, whose own result tells why.
      auto room = co_await writer.room();
      if (!room) break;
      auto got = co_await connection.read_full(*stream, *room);
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (*got == 0) break;
      count += *got;
      if (!co_await writer.hand_on(*got)) break;
    }
    auto written = co_await writer.finish();
    if (!written) failed = std::move(written.error());
  }
  if (!failed) {
    hash = support::hex_encode(intake->hasher.finalize());
    if (!as_announced(header, count, hash)) {
      intake->part.discard();
      answer = {{"ok", false},
                {"why", fmt::format("got {} bytes, hash {}: not what was sent", count, hash)}};
    } else {
      auto kept = co_await node->blocking(
          [](const std::shared_ptr<Intake>& intake) { return intake->part.keep(); }, intake);
      if (!kept) {
        failed = std::move(kept.error());
      } else {
        const std::string saved = kept->string();
        support::log::print_err("{} received {} ({} bytes) from {}\n", qiv_p2p_base::stamp::stamp(),
                   support::debug_quoted(saved), count, label);
        node->broadcast_event({{"bytes", count},
                               {"ev", "received"},
                               {"from", label},
                               {"from_id", peer},
                               {"name", name},
                               {"path", saved}});
        answer = {{"known", device.has_value()}, {"ok", true}, {"saved", saved}};
      }
    }
  }
  if (failed) {
    if (intake) {
      co_await node->blocking(
          [](const std::shared_ptr<Intake>& intake) {
            intake->part.discard();
            return true;
          },
          intake);
    }
    answer = refusal(*failed, name, announced_size(header, count));
    support::log::print_err("{} refused {} from {}: {}\n", qiv_p2p_base::stamp::stamp(),
               support::debug_quoted(name), label, failed->to_string());
    // Whatever else of the body comes is dropped; the sender reads the
    // answer once its writes stop.
    (void)co_await connection.stop(*stream, kCantKeep);
  }

  auto wrote = co_await qiv_p2p_base::join::write_frame(send, text_of(answer));
  if (!wrote) co_return wrote;
  auto finished = co_await send.finish();
  if (!finished) co_return finished;
  auto closed = co_await support::async::timeout(kCloseWait, connection.closed());
  (void)closed;
  co_return support::Status{};
}

}  // namespace qiv_p2p::serve
