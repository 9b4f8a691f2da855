// The giver page: a small plain-HTTP page on the local network through which
// a person hands the phone app (checked in the phone's browser against the
// release's signed list) and a Circle invitation to a friend standing by.
//
// This header holds what needs no networking: the shared `Gift`, the page
// text, the two QR renderings of the page's link and the choice of the local
// address written into that link. The server itself is in give_serve.h.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"
#include "varrow/addr/socket_addr.h"

namespace qiv_p2p_base::give {

// What one page server hands out; shared read-only by all its connections.
struct Gift {
  std::string path;    // the unguessable path segment every route lies under
  std::string giver;   // the giving person's display name
  std::string circle;  // the Circle the invitation is for
  std::string invite;  // the invitation as JSON, served as "invite.json"
  std::filesystem::path folder;  // holds "manifest.txt", "manifest.sig" and `file`
  std::string file;    // the name inside `folder` of the file handed over
  // The release key block the page checks against (release_key_block's
  // form); empty for the built-in one.
  std::string key_block;
};

// The release key the page checks the release list against: a text block
// whose second line is the Base64 DER public key and whose fourth line is
// the SHA-256 of that DER in lower-case hexadecimal.
std::string_view release_key_block();
// The release key block of this run: the file QIV_P2P_RELEASE_KEY names
// (a release made with a key of its own, as tools/release/sign makes), else
// the built-in one. Errors: "the release key {path} doesn't read" (cause:
// the system's), "the release key {path} isn't a key block".
support::Result<std::string> release_key_setting();

// The page's HTML, with the Gift's texts escaped for HTML.
std::string page(const Gift& gift);

// The text as a QR code (level M, smallest version) in one-line SVG markup,
// at least 240 pixels wide; the encoder's error when the text does not fit.
support::Result<std::string> qr_svg(std::string_view text);

// The same code as half-block characters for a dark terminal, two module
// rows a line, lines joined by line feeds.
support::Result<std::string> qr_text(std::string_view text);

// The address for the page's link among this device's IP socket addresses,
// in their order: the first private-range IPv4 address, else the first IPv4
// address outside 127/8, else none. IPv6 is never chosen.
std::optional<varrow::IpAddr> lan_ip(std::span<const varrow::SocketAddr> addrs);

}  // namespace qiv_p2p_base::give
