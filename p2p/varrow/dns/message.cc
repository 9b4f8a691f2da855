#include "varrow/dns/message.h"

#include <fmt/format.h>

#include <map>

#include "support/encoding.h"

namespace varrow::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

std::string_view without_final_dot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

support::Status put_name(std::vector<std::uint8_t>& out, std::string_view name,
                         std::map<std::string, std::uint16_t>& written) {
  name = without_final_dot(name);
  if (name.size() > kMaxName)
    return support::fail(fmt::format("DNS name longer than {} bytes", kMaxName));
  std::string key = support::ascii_lower(name);
  if (auto it = written.find(key); it != written.end()) {
    put16(out, static_cast<std::uint16_t>(0xC000 | it->second));
    return {};
  }
  // Pointers reach 14 bits; a message this small never goes past them.
  if (out.size() < 0x3FFF) written.emplace(std::move(key), static_cast<std::uint16_t>(out.size()));
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty()) return support::fail("DNS name with an empty label");
    if (label.size() > kMaxLabel)
      return support::fail(fmt::format("DNS label longer than {} bytes", kMaxLabel));
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  return {};
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> m) : m_(m) {}

  support::Result<std::uint16_t> u16(std::size_t& at) const {
    if (at + 2 > m_.size()) return truncated();
    std::uint16_t v = static_cast<std::uint16_t>((m_[at] << 8) | m_[at + 1]);
    at += 2;
    return v;
  }
  support::Result<std::uint32_t> u32(std::size_t& at) const {
    QIV_TRY(auto hi, u16(at));
    QIV_TRY(auto lo, u16(at));
    return (static_cast<std::uint32_t>(hi) << 16) | lo;
  }

  // Reads the name at `at`, leaving `at` just after its in-place part.
  support::Result<std::string> name(std::size_t& at) const {
    std::string out;
    std::size_t pos = at;
    bool jumped = false;
    for (;;) {
      if (pos >= m_.size()) return truncated();
      std::uint8_t len = m_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 2 > m_.size()) return truncated();
        std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | m_[pos + 1]);
        // Only backwards: every jump lands strictly earlier, so there is no loop.
        if (target >= pos) return support::fail("DNS name pointer that does not point back");
        if (!jumped) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if (len & 0xC0) return support::fail("DNS label of an unknown kind");
      if (len == 0) {
        if (!jumped) at = pos + 1;
        return out;
      }
      if (pos + 1 + len > m_.size()) return truncated();
      auto label = support::as_text(m_.subspan(pos + 1, len));
      if (label.find('.') != std::string_view::npos)
        return support::fail("DNS label holding a dot");
      if (!out.empty()) out.push_back('.');
      out.append(label);
      if (out.size() > kMaxName) return support::fail("DNS name too long");
      pos += 1 + len;
    }
  }

  std::span<const std::uint8_t> bytes() const { return m_; }

 private:
  static std::unexpected<support::Error> truncated() {
    return support::fail("truncated DNS message");
  }
  std::span<const std::uint8_t> m_;
};

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  return support::ascii_iequal(without_final_dot(a), without_final_dot(b));
}

support::Result<std::vector<std::uint8_t>> encode_txt_answers(std::span<const TxtRecord> records) {
  if (records.size() > 0xFFFF) return support::fail("too many DNS records");
  std::vector<std::uint8_t> out;
  put16(out, 0);       // id
  put16(out, 0x8400);  // a response, authoritative
  put16(out, 0);       // questions
  put16(out, static_cast<std::uint16_t>(records.size()));
  put16(out, 0);
  put16(out, 0);
  std::map<std::string, std::uint16_t> written;
  for (const auto& r : records) {
    QIV_TRY_VOID(put_name(out, r.name, written));
    put16(out, kTypeTxt);
    put16(out, kClassIn);
    put32(out, r.ttl);
    std::vector<std::uint8_t> data;
    std::string_view rest = r.text;
    do {
      auto piece = rest.substr(0, 255);
      data.push_back(static_cast<std::uint8_t>(piece.size()));
      data.insert(data.end(), piece.begin(), piece.end());
      rest.remove_prefix(piece.size());
    } while (!rest.empty());
    if (data.size() > 0xFFFF) return support::fail("TXT record too long");
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

support::Result<std::vector<TxtRecord>> decode_txt_answers(std::span<const std::uint8_t> message) {
  Reader r(message);
  if (message.size() < kHeaderSize) return support::fail("truncated DNS message");
  std::size_t at = 4;
  QIV_TRY(auto questions, r.u16(at));
  QIV_TRY(auto answers, r.u16(at));
  at = kHeaderSize;
  for (std::uint16_t i = 0; i < questions; ++i) {
    QIV_TRY_VOID(r.name(at));
    at += 4;
    if (at > message.size()) return support::fail("truncated DNS message");
  }
  std::vector<TxtRecord> out;
  for (std::uint16_t i = 0; i < answers; ++i) {
    QIV_TRY(auto name, r.name(at));
    QIV_TRY(auto type, r.u16(at));
    QIV_TRY(auto cls, r.u16(at));
    QIV_TRY(auto ttl, r.u32(at));
    QIV_TRY(auto length, r.u16(at));
    if (at + length > message.size()) return support::fail("DNS record data runs past the message");
    auto data = message.subspan(at, length);
    at += length;
    if (type != kTypeTxt || cls != kClassIn) continue;
    TxtRecord rec{std::move(name), ttl, {}};
    std::size_t p = 0;
    while (p < data.size()) {
      std::size_t n = data[p];
      if (p + 1 + n > data.size())
        return support::fail("TXT character string runs past its record");
      rec.text.append(support::as_text(data.subspan(p + 1, n)));
      p += 1 + n;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace varrow::dns
