// The QR renderings of the giver page's link (and of the remote-help phone
// link). libqrencode gives the module matrix; both renderings add a quiet
// zone of four modules.
#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/give.h"

namespace qiv_p2p_base::give {

namespace {

constexpr int kQuiet = 4;
constexpr int kMinSvgWidth = 240;

// The matrix without the quiet zone: `side` × `side` modules, true = dark.
struct Modules {
  int side = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * side + x]; }
};

support::Result<Modules> encode(std::string_view text) {
  // The automatic mode split works on C strings; a text with a NUL inside
  // goes whole as bytes instead of being cut short there.
  std::string owned(text);
  errno = 0;
  QRcode* raw = owned.find('\0') == std::string::npos
                    ? QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                    : QRcode_encodeData(static_cast<int>(owned.size()),
                                        reinterpret_cast<const unsigned char*>(owned.data()), 0,
                                        QR_ECLEVEL_M);
  if (raw == nullptr) {
    int e = errno;
    if (e == ERANGE) return support::fail("data too long");
    return std::unexpected(support::Error::from_errno(e == 0 ? EINVAL : e).context("QR encoding failed"));
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(raw, QRcode_free);
  Modules m;
  m.side = code->width;
  m.dark.resize(static_cast<std::size_t>(m.side) * m.side);
  for (std::size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

}  // namespace

support::Result<std::string> qr_svg(std::string_view text) {
  QIV_TRY(auto m, encode(text));
  const int cells = m.side + 2 * kQuiet;
  const int unit = (kMinSvgWidth + cells - 1) / cells;
  const int size = unit * cells;
  std::string out = fmt::format(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges"><rect x="0" y="0" width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
      size);
  for (int y = 0; y < m.side; ++y) {
    for (int x = 0; x < m.side; ++x) {
      if (!m.at(x, y)) continue;
      int px = (x + kQuiet) * unit;
      int py = (y + kQuiet) * unit;
      fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}H{}V{}", px, py, unit, unit, px, py);
    }
  }
  out += R"("/></svg>)";
  return out;
}

support::Result<std::string> qr_text(std::string_view text) {
  QIV_TRY(auto m, encode(text));
  const int cells = m.side + 2 * kQuiet;
  // Inverted for a dark terminal: light modules and the quiet zone are ink.
  auto ink = [&](int x, int y) {
    if (y >= cells) return false;
    int mx = x - kQuiet, my = y - kQuiet;
    if (mx < 0 || my < 0 || mx >= m.side || my >= m.side) return true;
    return !m.at(mx, my);
  };
  std::string out;
  for (int y = 0; y < cells; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < cells; ++x) {
      bool up = ink(x, y), down = ink(x, y + 1);
      out += up && down ? "\u2588" : up ? "\u2580" : down ? "\u2584" : " ";
    }
  }
  return out;
}

}  // namespace qiv_p2p_base::give
