// A stand-in for a signed-record (pkarr) relay, for tests: HTTP/1.1 on
// 127.0.0.1 at a free port, PUT and GET of signed records under
// /pkarr/<z-base-32 key>. It checks what a real relay checks: every PUT's
// record must verify under the key of its URL (else 400), and an older
// record does not replace a newer one (409). It runs on a thread of its
// own from `start` until it goes.
//
// Modes let tests see the client's side of failures: `FailPuts` answers
// every PUT with 500, `Hang` reads each request and never answers.
//
// Test-only. Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "varrow/addr/relay_url.h"
#include "varrow/address_lookup/signed_packet.h"
#include "varrow/key.h"

namespace varrow::address_lookup::testing {

class RecordRelay {
 public:
  enum class Mode : std::uint8_t { Serve, FailPuts, Hang };
  struct Put {
    std::chrono::steady_clock::time_point at;
    std::string target;
    unsigned status = 0;
    std::vector<std::uint8_t> body;
  };

  static std::unique_ptr<RecordRelay> start();
  ~RecordRelay();

  // http://127.0.0.1:PORT/pkarr
  RelayUrl url() const;
  void set_mode(Mode mode);
  // Every PUT so far, in arrival order, with the status it was answered.
  std::vector<Put> puts() const;
  std::size_t gets() const;
  // The record stored for `key`.
  std::optional<SignedPacket> record(const PublicKey& key) const;
  // Serves `payload` for `key` without checking it.
  void store_unchecked(const PublicKey& key, std::vector<std::uint8_t> payload);

  struct Impl;

 private:
  explicit RecordRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varrow::address_lookup::testing
