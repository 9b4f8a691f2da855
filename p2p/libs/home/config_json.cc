/*
 * Reads a configuration by recursive descent over one string view with a single index that only
 * moves forward. The top-level method walks an object's members, turns each key into its position
 * in a constant array and switches on that position to a typed method. That method consumes
 * exactly one value and leaves the index just past it, which the object and array loops rely on
 * when they look for a comma or a closing bracket. A fault at any depth is thrown with its
 * finished text, and the entry function turns it into the error result.
 */
#include "home/config_json.h"

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "support/utf8.h"

// A reader written for this one shape rather than a general JSON value
// first: it knows what every member must be, so it can name the member and
// the place of each fault, it refuses a repeated member at any level, and it
// never builds values it would throw away (the shape is fixed, so nothing
// nests deeper than the routes' objects).

namespace qiv_home::config::detail {
namespace {

struct Fault {
  std::string text;
};

// The position of a name is its case label in config(), and position 2 is also the one checked as
// required. Reordering or adding names means changing that switch, the size of `seen` and the
// check together.
constexpr std::string_view kConfigFields[] = {"names", "public_names", "routes"};
// Positions match the case labels in route(). The last name has no label of its own and lands in
// `default`, as would a tenth name without a new case.
constexpr std::string_view kRouteFields[] = {"path",  "host", "home", "folder", "port",
                                             "title", "open", "list", "reach"};
// A word's position is cast straight to Reach, so this order must follow the enum's values.
constexpr std::string_view kReaches[] = {"computer", "own", "house", "world"};

template <std::size_t N>
std::string one_of(const std::string_view (&names)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Holds a view, not a copy, so the text must outlive the reader. One reader serves one text, since
// the index is never set back.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Config config() {
    ws();
    if (at_end()) fault("EOF while parsing a value");
    // Checked here because object() would only say that a `{` was expected, without telling what
    // stands there instead.
    if (peek() != '{')
      fault("invalid type: " + kind_here() + ", expected a home door configuration");
    // Kept for the missing member, which is only known once the index is past the closing brace:
    // `{}` is reported at column 1.
    std::size_t start = i_;
    Config out;
    bool seen[3] = {};
    object([&](std::string_view key, std::size_t key_at) {
      int k = field(key, key_at, kConfigFields);
      // Tested before the value is read, so the fault points at the second key and the first value
      // is never overwritten.
      if (seen[k]) fault_at(key_at, fmt::format("duplicate field `{}`", key));
      seen[k] = true;
      switch (k) {
        case 0:
          out.names = strings();
          break;
        case 1:
          out.public_names = strings();
          break;
        default:
          routes(out.routes);
          break;
      }
    });
    if (!seen[2]) fault_at(start, "missing field `routes`");
    ws();
    if (!at_end()) fault("trailing characters");
    return out;
  }

  [[noreturn]] void fault(std::string text) { fault_at(i_, std::move(text)); }

  [[noreturn]] void fault_at(std::size_t pos, std::string text) {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < pos && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw Fault{fmt::format("{} at line {} column {}", text, line, column)};
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // No bounds check: callers must have ruled out at_end() first.
  char peek() const { return s_[i_]; }

  void ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  void expect(char c, std::string_view what) {
    ws();
    if (at_end()) fault(fmt::format("EOF while parsing {}", what));
    if (peek() != c) fault(fmt::format("expected `{}`", c));
    ++i_;
  }

  // What the value starting here is, for "invalid type" faults.
  std::string kind_here() const {
    if (at_end()) return "nothing";
    switch (peek()) {
      case '{':
        return "map";
      case '[':
        return "sequence";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "boolean";
      case 'n':
        return "null";
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return "number";
        return "something that is not a JSON value";
    }
  }

  // Moves the index only on a match. It compares a prefix, so `truex` passes as `true` and the
  // leftover `x` is refused by the enclosing loop, which wants a comma or a closing bracket.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Consumes `null` when it stands here.
  bool null() {
    ws();
    return !at_end() && peek() == 'n' && literal("null");
  }

  // Calls `member` with the key and the offset of its opening quote; the key view dies with the
  // loop pass. After a comma the loop demands another key, so `{"a": 1,}` faults at the brace.
  template <class F>
  void object(F&& member) {
    expect('{', "an object");
    ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      return;
    }
    for (;;) {
      ws();
      if (at_end()) fault("EOF while parsing an object");
      if (peek() != '"') fault("key must be a string");
      std::size_t key_at = i_;
      std::string key = raw_string();
      expect(':', "an object");
      member(std::string_view(key), key_at);
      ws();
      if (at_end()) fault("EOF while parsing an object");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return;
      }
      fault("expected `,` or `}`");
    }
  }

  // `element` runs straight after a comma without a look for `]`, so it is the element's reader
  // that refuses a trailing comma.
  template <class F>
  void array(F&& element) {
    expect('[', "a list");
    ws();
    if (!at_end() && peek() == ']') {
      ++i_;
      return;
    }
    for (;;) {
      element();
      ws();
      if (at_end()) fault("EOF while parsing a list");
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return;
      }
      fault("expected `,` or `]`");
    }
  }

  // Returns the position of an exact, case-sensitive match. No return follows the loop because
  // fault_at() never comes back.
  template <std::size_t N>
  int field(std::string_view key, std::size_t key_at, const std::string_view (&names)[N]) {
    for (std::size_t k = 0; k < N; ++k)
      if (names[k] == key) return static_cast<int>(k);
    fault_at(key_at, fmt::format("unknown field `{}`, expected one of {}", key, one_of(names)));
  }

  // Skips whitespace but leaves `first` unread, since the method that reads the value expects to
  // find it.
  void want(char first, std::string_view expected) {
    ws();
    if (at_end()) fault("EOF while parsing a value");
    if (peek() != first) fault(fmt::format("invalid type: {}, expected {}", kind_here(), expected));
  }

  std::string string() {
    want('"', "a string");
    return raw_string();
  }

  std::optional<std::string> optional_string() {
    if (null()) return std::nullopt;
    return string();
  }

  // Takes no `null`, unlike the optional members: a boolean is either given as `true` or `false`
  // or left out.
  bool boolean() {
    ws();
    if (!at_end() && (literal("true"))) return true;
    if (!at_end() && (literal("false"))) return false;
    if (at_end()) fault("EOF while parsing a value");
    fault(fmt::format("invalid type: {}, expected a boolean", kind_here()));
  }

  std::vector<std::string> strings() {
    want('[', "a list of strings");
    std::vector<std::string> out;
    array([&] { out.push_back(string()); });
    return out;
  }

  // Walks the JSON number grammar first and judges the range after, so a fault can quote the whole
  // number as written.
  std::optional<std::uint16_t> optional_port() {
    if (null()) return std::nullopt;
    ws();
    if (at_end()) fault("EOF while parsing a value");
    std::size_t start = i_;
    if (kind_here() != "number")
      fault(fmt::format("invalid type: {}, expected a port number", kind_here()));
    bool negative = false, fraction = false;
    if (peek() == '-') {
      negative = true;
      ++i_;
    }
    auto digits = [&] {
      std::size_t from = i_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
      return i_ - from;
    };
    std::size_t int_at = i_;
    std::size_t n = digits();
    if (n == 0) fault("invalid number");
    // A leading zero is refused at the digit after it: `08` starting at column 22 faults at column
    // 23.
    if (n > 1 && s_[int_at] == '0') fault_at(int_at + 1, "invalid number");
    if (!at_end() && peek() == '.') {
      ++i_;
      if (digits() == 0) fault("invalid number");
      // Set by the notation, not the value, so `80.0` and `8e1` are refused too.
      fraction = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (digits() == 0) fault("invalid number");
      fraction = true;
    }
    std::string_view number = s_.substr(start, i_ - start);
    if (fraction)
      fault_at(start,
               fmt::format("invalid type: floating point `{}`, expected a port number", number));
    std::uint32_t value = 0;
    // With leading zeros already refused, more than five digits cannot be in range. Skipping the
    // sum for them keeps `value` at 99999 or less, so it cannot overflow.
    bool big = n > 5;
    for (std::size_t k = int_at; !big && k < int_at + n; ++k) value = value * 10 + (s_[k] - '0');
    // `-0` is a valid JSON number and counts as port 0; `-1` goes on to the refusal.
    if (negative && value == 0 && !big) return 0;
    if (negative || big || value > 65535)
      fault_at(start,
               fmt::format("invalid value: integer `{}`, expected a port number from 0 to 65535",
                           number));
    return static_cast<std::uint16_t>(value);
  }

  std::optional<Reach> optional_reach() {
    if (null()) return std::nullopt;
    ws();
    // Taken after the whitespace and before string() moves on, so an unknown word is reported at
    // its opening quote.
    std::size_t at = i_;
    std::string word = string();
    for (std::size_t k = 0; k < std::size(kReaches); ++k)
      if (word == kReaches[k]) return static_cast<Reach>(k);
    fault_at(at, fmt::format("unknown variant `{}`, expected one of {}", word, one_of(kReaches)));
  }

  void routes(std::vector<Route>& out) {
    want('[', "a list of routes");
    array([&] {
      want('{', "a route");
      out.push_back(route());
    });
  }

  Route route() {
    Route r;
    // Tracked apart from the values, because a member given as `null` leaves its optional empty
    // and would not show as a repeat.
    bool seen[std::size(kRouteFields)] = {};
    object([&](std::string_view key, std::size_t key_at) {
      int k = field(key, key_at, kRouteFields);
      if (seen[k]) fault_at(key_at, fmt::format("duplicate field `{}`", key));
      seen[k] = true;
      switch (k) {
        case 0:
          r.path = string();
          break;
        case 1:
          r.host = optional_string();
          break;
        case 2:
          r.home = boolean();
          break;
        case 3:
          r.folder = optional_string();
          break;
        case 4:
          r.port = optional_port();
          break;
        case 5:
          r.title = optional_string();
          break;
        case 6:
          r.open = boolean();
          break;
        case 7:
          r.list = boolean();
          break;
        default:
          r.reach = optional_reach();
          break;
      }
    });
    return r;
  }

  unsigned hex4() {
    // The subtraction cannot wrap, as the index never passes the end of the text.
    if (s_.size() - i_ < 4) fault("EOF while parsing a string");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        fault_at(i_ - 1, "invalid escape");
    }
    return v;
  }

  // Writes one to four bytes by size of the code point: 0xE9 is below 0x800 and gives 0xC0|3 and
  // 0x80|0x29, which is C3 A9. raw_string() never passes a surrogate.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string starting at the opening quote here.
  std::string raw_string() {
    // Steps over the opening quote unchecked; callers have already seen it. Its offset is kept for
    // the encoding fault at the end.
    std::size_t open = i_++;
    std::string out;
    for (;;) {
      if (at_end()) fault("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be taken
      // for control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) fault("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // The index is past the `u` here, so two back is the backslash.
          std::size_t esc = i_ - 2;
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fault_at(esc, "lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) fault_at(esc, "lone leading surrogate in hex escape");
            std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fault_at(esc, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          fault_at(i_ - 1, "invalid escape");
      }
    }
    // Raw bytes are copied one at a time, so a multi-byte character can only be judged once the
    // string is whole.
    if (!support::is_utf8(out)) fault_at(open, "invalid unicode code point in a string");
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::expected<Config, std::string> read_json(std::string_view text) {
  Reader reader(text);
  // Only Fault becomes an error result; anything else, such as a failed allocation, passes through
  // to the caller.
  try {
    return reader.config();
  } catch (Fault& f) {
    return std::unexpected(std::move(f.text));
  }
}

}  // namespace qiv_home::config::detail
