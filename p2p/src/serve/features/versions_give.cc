/*
 * Gives a folder's missing objects to another device over a single stream. give fetches the offer
 * and opens the stream only if there is a head; exchange writes the offer and reads the have line.
 * Then a separate thread puts objects on a shared queue while the coroutine takes them off and
 * writes them. A zero byte ends the objects, and only after it is the final answer read.
 */
#include "serve/features/versions_give.h"

#include <chrono>
#include <functional>
#include <span>

#include "identity/json_strict.h"
#include "p2p-versions/exchange.h"
#include "p2p-versions/own_thread.h"
#include "serve/answer/stream_reader.h"
#include "support/async/timeout.h"
#include "support/encoding.h"

namespace qiv_p2p::serve {

namespace {

using nlohmann::json;
using support::Error;
using varrow::endpoint::Connection;
namespace pv = qiv_p2p_versions;
using namespace std::chrono_literals;

// Limits only the wait for the have line; the read of the last answer has no time limit of its
// own.
constexpr auto kHaveWait = 8s;
// Small objects go out together, so a folder of many small files costs few
// writes.
constexpr std::size_t kBatch = 256 * 1024;

// The reader thread is told to stop whichever way the stream task leaves.
struct Leaving {
  std::shared_ptr<pv::GivenQueue> queue;
  ~Leaving() { queue->leave(); }
};

// The device's error line as an error of exactly its text, or none.
std::optional<Error> said_error(const json& line) {
  // Only a string counts: {"error":5} gives none.
  if (!line.is_object()) return std::nullopt;
  auto it = line.find("error");
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return Error(it->get<std::string>());
}

Task<support::Result<json>> exchange(const Connection& connection, std::int64_t stream,
                                     const std::string& root, const json& offer) {
  auto wrote = co_await connection.write_all(stream, support::as_bytes(pv::line_of(offer)));
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  StreamReader reader(connection, stream);

  auto first = co_await support::async::timeout(kHaveWait, reader.line(pv::kLongestLine));
  if (!first) {
    if (first.error().is(support::CommonError::TimedOut))
      co_return support::fail("no answer on the connection");
    co_return std::unexpected(std::move(first.error()));
  }
  // Parsing without exceptions gives a discarded value for bad JSON, and an ended stream is given
  // the same value, so one check covers both and only the cause tells them apart.
  json have_line = *first ? json::parse(**first, nullptr, false) : json(json::value_t::discarded);
  if (have_line.is_discarded() || qiv_identity::too_deep(have_line)) {
    co_return support::fail(
        Error("no answer").caused_by(Error(*first ? "not JSON" : "the stream ended")));
  }
  if (auto refused = said_error(have_line)) co_return std::unexpected(std::move(*refused));

  auto queue = pv::given_queue();
  Leaving leaving{queue};
  // Everything is captured by value, so the thread does not refer to the coroutine's frame.
  pv::OwnThread<bool> reader_thread([root, have = pv::have_list(have_line), queue]() mutable {
    pv::give_on(root, std::move(have), queue);
    return true;
  });
  std::uint64_t sent = 0;
  std::string batch;
  auto flush = [&]() -> Task<support::Status> {
    if (batch.empty()) co_return support::Status();
    auto out = co_await connection.write_all(stream, support::as_bytes(batch));
    batch.clear();
    co_return out;
  };
  for (;;) {
    // An empty item means no more objects; an item holding an error is the reader's failure, which
    // leaves before the end byte, so the device is not told that the objects are complete.
    auto item = co_await queue->take_async();
    if (!item) break;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const qiv_versions::Object& object = **item;
    batch += pv::frame_head(object.kind, object.bytes.size());
    // The batch is below 256 KiB here. A 200 KiB object after 100 KiB waiting is added, and the
    // check below then flushes both. A 300 KiB object is not copied: its head goes out with the
    // waiting batch first, then its content directly.
    if (object.bytes.size() < kBatch) {
      batch += object.bytes;
    } else {
      auto flushed = co_await flush();
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
      auto content = co_await connection.write_all(stream, support::as_bytes(object.bytes));
      if (!content) co_return std::unexpected(std::move(content.error()));
    }
    ++sent;
    if (batch.size() >= kBatch) {
      auto flushed = co_await flush();
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    }
  }
  (void)co_await reader_thread.finished();
  // The end byte shares a write with the small objects still waiting; when the device lacks
  // nothing, it is all that follows the offer.
  batch.push_back('\0');
  auto ended = co_await flush();
  if (!ended) co_return std::unexpected(std::move(ended.error()));

  auto last = co_await reader.line(pv::kLongestLine);
  if (!last) co_return std::unexpected(std::move(last.error()));
  json answer = *last ? json::parse(**last, nullptr, false) : json(json::value_t::discarded);
  // The answer must be an object, because a named field is added to it below.
  if (answer.is_discarded() || !answer.is_object() || qiv_identity::too_deep(answer)) {
    co_return support::fail(
        Error("no answer after the objects")
            .caused_by(Error(*last ? "not a JSON object" : "the stream ended")));
  }
  if (auto refused = said_error(answer)) co_return std::unexpected(std::move(*refused));
  answer["sent"] = sent;
  co_return answer;
}

}  // namespace

Task<support::Result<json>> give(std::shared_ptr<Service> node, Connection connection,
                                 std::string root) {
  auto offer = co_await node->blocking(pv::offer, root);
  if (!offer) co_return std::unexpected(std::move(offer.error()));
  auto head = offer->find("head");
  if (head == offer->end() || head->is_null()) co_return json{{"how", "nothing yet"}};
  auto stream = co_await connection.open_bi();
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The result is not checked yet, so the stream is finished after a failed exchange too.
  auto answer = co_await exchange(connection, *stream, root, *offer);
  (void)co_await connection.finish(*stream);
  co_return answer;
}

}  // namespace qiv_p2p::serve
