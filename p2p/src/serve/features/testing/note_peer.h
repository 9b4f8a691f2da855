// Test helper: a device of the test's own speaking note sync
// ("brannoc/note/1") to a real node as a peer that crafts what it sends: a
// bare endpoint with a key the node knows (an own device's, or one written
// into its device list), one exchange per `send`, the bytes of message 3
// given by the caller. Runs its endpoint on a runtime thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"
#include "varrow/key.h"

namespace qiv_p2p::serve::testing {

class NotePeer {
 public:
  // The peer with `key`, bound on loopback. Errors: the endpoint's.
  static support::Result<std::unique_ptr<NotePeer>> bind(varrow::SecretKey key);
  ~NotePeer();
  NotePeer(const NotePeer&) = delete;
  NotePeer& operator=(const NotePeer&) = delete;

  // What the node answered message 3 with: its refusal text, or none when
  // it ended the stream without one.
  struct Sent {
    std::optional<std::string> refusal;
  };
  // One exchange about `note` with the node `node_id` at 127.0.0.1:`port`
  // (dialled once and kept): message 1 with no version, the node's reply,
  // then `updates` as message 3. Errors: the dial's, the stream's, the
  // node's first refusal, a reply that does not read.
  support::Result<Sent> send(const std::string& node_id, std::uint16_t port, const std::string& note,
                             const std::vector<std::uint8_t>& updates);

  std::string id() const;
  // Streams still in use on the kept connection (0 before the first send).
  std::size_t open_streams();

 private:
  struct Inner;
  explicit NotePeer(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

// The 32-byte secret key in a node's data folder ("key"). Errors: a file
// that is missing or of another size.
support::Result<varrow::SecretKey> node_key(const std::string& home);

// Makes `key`'s device ("crafter", a laptop) the one device in the device
// list of the data folder `home`, and the notes folder there, so that every
// note the node keeps is that device's to sync. Errors: the folder's or the
// list's write.
support::Status own_crafter(const std::filesystem::path& home, const varrow::SecretKey& key);

}  // namespace qiv_p2p::serve::testing
