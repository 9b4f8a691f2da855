/*
 * Builds diagnostic text by appending to a string. Nested values arrive already rendered, and the
 * pretty layouts push their later lines in by four blanks, so depth adds up as each outer layer
 * wraps the inner one.
 */
#include "vesk-common/debug_text.h"

#include <fmt/format.h>

namespace vesk_common {
namespace {

// Appends `text` with every line after the first indented by four blanks.
void append_indented(std::string& out, std::string_view text) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // As a signed char, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character; unsigned, it is copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append(fmt::format("\\u{{{:x}}}", c));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

DebugStruct::DebugStruct(std::string_view name, bool pretty) : out_(name), pretty_(pretty) {}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value) {
  if (pretty_) {
    // The first field opens the brace, and later ones only separate. A struct without fields
    // therefore prints as its bare name.
    out_.append(any_ ? "\n    " : " {\n    ");
    out_.append(name);
    out_.append(": ");
    append_indented(out_, value);
    out_.push_back(',');
  } else {
    out_.append(any_ ? ", " : " { ");
    out_.append(name);
    out_.append(": ");
    out_.append(value);
  }
  any_ = true;
  return *this;
}

std::string DebugStruct::finish() {
  if (any_) out_.append(pretty_ ? "\n}" : " }");
  // Moves the text out, so finish is the last call on the object.
  return std::move(out_);
}

std::string debug_tuple(std::string_view name, std::string_view value, bool pretty) {
  std::string out(name);
  if (pretty) {
    out.append("(\n    ");
    append_indented(out, value);
    out.append(",\n)");
  } else {
    out.push_back('(');
    out.append(value);
    out.push_back(')');
  }
  return out;
}

}  // namespace vesk_common
