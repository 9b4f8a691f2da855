#include "levels/file.h"

namespace level {

namespace {

// A level file nests to about six levels; far deeper input is not a level,
// and would cost stack on every later walk of the value.
constexpr int kMaxDepth = 64;

}  // namespace

std::expected<facts::Json, std::string> parse(std::string_view bytes) {
  bool too_deep = false;
  facts::Json::parser_callback_t guard = [&too_deep](int depth, facts::Json::parse_event_t, facts::Json&) {
    if (depth > kMaxDepth) too_deep = true;
    return !too_deep;
  };
  try {
    facts::Json v = facts::Json::parse(bytes.begin(), bytes.end(), guard);
    if (too_deep) return std::unexpected(std::string("nested more than 64 deep"));
    return v;
  } catch (const facts::Json::exception& e) {
    if (too_deep) return std::unexpected(std::string("nested more than 64 deep"));
    return std::unexpected(std::string(e.what()));
  }
}

std::string version_of(const facts::Json& level) {
  if (!level.is_object()) return {};
  const auto it = level.find("version");
  if (it == level.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool not_older(const facts::Json& a, const facts::Json& b) {
  // std::string's ordering is byte order with a proper prefix first.
  return version_of(a) >= version_of(b);
}

bool same_id(const facts::Json& a, const facts::Json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  const auto ia = a.find("id");
  const auto ib = b.find("id");
  return ia != a.end() && ib != b.end() && *ia == *ib;
}

}  // namespace level
