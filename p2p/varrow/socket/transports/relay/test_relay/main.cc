// test-relay: a relay server for tests (a stand-in for a relay service).
//
//   test-relay make-ca DIR [NAME]...
//       makes a test certificate authority and a server certificate for the
//       loopback names and the NAMEs (IP addresses or host names):
//       DIR/ca.pem (what clients trust), DIR/cert.pem and DIR/key.pem (what
//       the relay serves).
//   test-relay [--cert FILE --key FILE] [--address IP] [--port N]
//              [--access URL] [--name HOST:PORT]... [--qad-port N]
//              [--portal-port N]
//       serves the relay protocol (TLS with the given certificate, plain
//       TCP without) and the HTTPS latency probe's "/ping", asking the
//       access service at URL about every login when one is given; with
//       --qad-port QUIC address discovery on that UDP port (needs the
//       certificate), with --portal-port the captive portal answer on that
//       TCP port. Prints its relay URL on standard output, then serves until
//       SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "varrow/socket/transports/relay/test_relay/probe_listeners.h"
#include "varrow/socket/transports/relay/testing/test_ca.h"
#include "varrow/socket/transports/relay/testing/test_relay_server.h"

namespace {

using varrow::socket::transports::relay::testing::IssuedCertificate;
using varrow::socket::transports::relay::testing::ProbeListeners;
using varrow::socket::transports::relay::testing::TestCa;
using varrow::socket::transports::relay::testing::TestRelayServer;

int usage() {
  std::cerr << "usage: test-relay make-ca DIR [NAME]...\n"
               "       test-relay [--cert FILE --key FILE] [--address IP] [--port N] [--access URL] "
               "[--name HOST:PORT]... [--qad-port N] [--portal-port N]\n";
  return 2;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

int make_ca(const std::string& dir, const std::vector<std::string>& names) {
  TestCa ca;
  auto issued = ca.issue(names);
  if (!write_file(dir + "/ca.pem", ca.cert_pem()) || !write_file(dir + "/cert.pem", issued.cert_pem) ||
      !write_file(dir + "/key.pem", issued.key_pem)) {
    std::cerr << "test-relay: cannot write into " << dir << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "make-ca") {
    if (args.size() < 2) return usage();
    return make_ca(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }

  TestRelayServer::Options options;
  ProbeListeners::Options probes;
  std::optional<std::string> cert, key;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    const std::string& flag = args[i];
    const std::string& value = args[++i];
    if (flag == "--cert") {
      cert = value;
    } else if (flag == "--key") {
      key = value;
    } else if (flag == "--address") {
      options.address = value;
    } else if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (flag == "--access") {
      auto url = varrow::RelayUrl::parse(value);
      if (!url) {
        std::cerr << "test-relay: --access " << value << ": " << url.error().to_string() << "\n";
        return 2;
      }
      options.access = *url;
    } else if (flag == "--qad-port") {
      probes.qad_port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (flag == "--portal-port") {
      probes.portal_port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (flag == "--name") {
      options.names.push_back(value);
    } else {
      return usage();
    }
  }
  if (cert.has_value() != key.has_value()) return usage();
  if (cert) {
    auto cert_pem = read_file(*cert), key_pem = read_file(*key);
    if (!cert_pem || !key_pem) {
      std::cerr << "test-relay: cannot read the certificate or its key\n";
      return 1;
    }
    options.certificate = IssuedCertificate{*cert_pem, *key_pem};
  }

  // Block the stop signals before the server's thread exists, so that only
  // sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  probes.address = options.address;
  const auto certificate = options.certificate;
  std::optional<TestRelayServer> server;
  try {
    server.emplace(std::move(options));
  } catch (const std::exception& e) {
    // The server's listener reports a failed bind by throwing.
    std::cerr << "test-relay: cannot listen: " << e.what() << "\n";
    return 1;
  }
  auto listeners = ProbeListeners::start(probes, certificate);
  if (!listeners) {
    std::cerr << "test-relay: cannot listen: " << listeners.error().to_string() << "\n";
    return 1;
  }
  std::cout << server->url().as_str() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
