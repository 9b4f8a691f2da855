// A certificate authority for tests: a fresh P-256 root and, issued by it,
// server certificates for 127.0.0.1, ::1 and localhost (plus any names
// given). Clients that trust the root's certificate (as extra roots) accept
// the servers; nothing else does. Everything is PEM text.
//
// Plain values; made on the calling thread.
#pragma once

#include <string>
#include <vector>

namespace varrow::socket::transports::relay::testing {

struct IssuedCertificate {
  std::string cert_pem;  // the server's certificate
  std::string key_pem;   // its private key
};

class TestCa {
 public:
  TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  ~TestCa();

  // The root's certificate: what clients add to their roots.
  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for the loopback names and `extra_names` (IP
  // addresses or DNS names), valid from an hour ago for two days.
  IssuedCertificate issue(const std::vector<std::string>& extra_names = {}) const;

 private:
  struct Keys;
  Keys* keys_;
  std::string cert_pem_;
};

}  // namespace varrow::socket::transports::relay::testing
