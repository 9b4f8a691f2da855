#include "talk/json_write.h"

#include <vector>

#include "identity/json_text.h"
#include "support/utf8.h"

namespace qiv_p2p_talk::json_write {

using nlohmann::json;

void append_string(std::string& out, std::string_view text) {
  if (support::is_utf8(text)) {
    qiv_identity::append_json_string(out, text);
  } else {
    qiv_identity::append_json_string(out, support::utf8_lossy(text));
  }
}

namespace {

struct Frame {
  const json* value;
  json::const_iterator next;
};

// Writes a scalar, or opens a container and pushes it.
void open(std::string& out, std::vector<Frame>& stack, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      out += '{';
      stack.push_back({&v, v.cbegin()});
      return;
    case json::value_t::array:
      out += '[';
      stack.push_back({&v, v.cbegin()});
      return;
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    default:
      // Floats take the reader's shortest round-trip form; both the signer
      // and the checker write them here, so they agree.
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
      return;
  }
}

}  // namespace

void append_value(std::string& out, const json& value) {
  std::vector<Frame> stack;
  open(out, stack, value);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const json& container = *f.value;
    if (f.next == container.cend()) {
      out += container.is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (f.next != container.cbegin()) out += ',';
    if (container.is_object()) {
      append_string(out, f.next.key());
      out += ':';
    }
    const json& child = *f.next;
    ++f.next;
    open(out, stack, child);  // may grow the stack: `f` is not used after
  }
}

std::string compact(const json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace qiv_p2p_talk::json_write
