// Test stand-in for the outside TURN service: an HTTPS server on 127.0.0.1
// (a port of its own choosing) that answers the credentials request with a
// status and body the test sets, and keeps what each request carried. It
// runs on a thread of its own until destroyed; the test gives it the
// certificate and key to present (issued by the test's own authority).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qiv_p2p::host::testing {

struct TurnRequest {
  std::string method, target, authorization, content_type, body;
};

class TurnService {
 public:
  TurnService(const std::string& cert_pem, const std::string& key_pem);
  ~TurnService();
  TurnService(const TurnService&) = delete;
  TurnService& operator=(const TurnService&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:PORT"
  std::string base() const;

  // What the next requests get.
  void answer(unsigned status, std::string body);
  std::vector<TurnRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace qiv_p2p::host::testing
