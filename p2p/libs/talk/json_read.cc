/*
 * Parses JSON text with nlohmann's event callback, keeping a stack of open containers so that
 * depth and repeated names are caught while the text is still being read. The caller's shape sets
 * the role of the outermost container, and each inner one gets its role from its parent; the role
 * decides which member names may come only once. Faults leave the callback as thrown private
 * types, and `parse` turns them into error results. The other functions check the depth of values
 * already built and word type errors.
 */
#include "talk/json_read.h"

#include <array>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qiv_p2p_talk::json_read {

namespace {

using nlohmann::json;

// What a container is, found from its parent while the parser runs.
enum class Role { Line, Lines, Talk, Feeds, Feed, Other };

constexpr std::array<std::string_view, 9> kLineMembers = {"v",    "talk", "author", "seq", "prev",
                                                          "at",   "kind", "body",   "sig"};
constexpr std::array<std::string_view, 2> kTalkMembers = {"id", "feeds"};

struct Frame {
  Role role;
  bool object;
  std::size_t index = 0;  // elements seen so far, for arrays
  std::string key;        // the member being read, for objects
  std::set<std::string> seen;
};

// Thrown from the callback to stop the parser at once. It isn't a json::exception, so `parse` can
// tell it from a syntax error.
struct Duplicate {
  std::string key;
};
struct TooDeep {};

// In the array form [id, feeds] the second element is known by its position: once the id has been
// read, index is 1.
Role child_role(const Frame& parent) {
  switch (parent.role) {
    case Role::Lines: return Role::Line;
    case Role::Talk:
      if (parent.object) return parent.key == "feeds" ? Role::Feeds : Role::Other;
      return parent.index == 1 ? Role::Feeds : Role::Other;
    case Role::Feeds: return Role::Feed;
    case Role::Feed: return Role::Line;
    default: return Role::Other;
  }
}

template <std::size_t N>
bool watched(const std::array<std::string_view, N>& names, const std::string& key) {
  for (auto n : names)
    if (n == key) return true;
  return false;
}

// The number is how many containers stand above a line object. In a talk file these are the talk,
// its feeds and one feed, so a line there may nest as deep as one that stands alone.
std::pair<Role, int> top_of(Shape shape) {
  switch (shape) {
    case Shape::Line: return {Role::Line, 0};
    case Shape::Lines: return {Role::Lines, 1};
    case Shape::Talk: return {Role::Talk, 3};
    case Shape::Plain: break;
  }
  return {Role::Other, 0};
}

// nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
std::string reader_text(const char* what) {
  std::string_view text(what);
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

support::Error too_deep_error(int max_level) {
  return support::Error(fmt::format("nested more than {} levels deep", max_level));
}

support::Result<json> parse(std::string_view text, Shape shape) {
  auto [top, extra] = top_of(shape);
  const int limit = kMaxLineLevel + extra;
  std::vector<Frame> stack;

  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        // Before the push, the stack size is the level of the container being opened. With
        // Shape::Line the limit is 128: a container at level 128 passes, and one at 129 stops here
        // before its contents are read.
        if (static_cast<int>(stack.size()) > limit) throw TooDeep{};
        Role role = stack.empty() ? top : child_role(stack.back());
        stack.push_back(Frame{role, event == E::object_start});
        break;
      }
      case E::key: {
        Frame& f = stack.back();
        f.key = parsed.get<std::string>();
        bool counts = (f.role == Role::Line && watched(kLineMembers, f.key)) ||
                      (f.role == Role::Talk && watched(kTalkMembers, f.key));
        // The set belongs to one frame, so the same name in the next line of an array doesn't
        // clash.
        if (counts && !f.seen.insert(f.key).second) throw Duplicate{f.key};
        break;
      }
      case E::object_end:
      case E::array_end:
        stack.pop_back();
        if (!stack.empty()) ++stack.back().index;
        break;
      case E::value:
        if (!stack.empty()) ++stack.back().index;
        break;
    }
    return true;
  };
  try {
    return json::parse(text, callback);
  } catch (const Duplicate& d) {
    return support::fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const TooDeep&) {
    return support::fail(too_deep_error(limit));
  } catch (const json::exception& e) {
    return support::fail(reader_text(e.what()));
  }
}

// Only containers count: with max_level 1, [[5]] passes but [[[]]] doesn't, as its innermost array
// is at level 2.
bool nests_deeper(const json& value, int max_level) {
  std::vector<std::pair<const json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, level] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (level > max_level) return true;
    for (const auto& child : *v) stack.emplace_back(&child, level + 1);
  }
  return false;
}

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // Without the replace handler, dump throws on text that isn't UTF-8.
    case json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "bytes";
  }
}

support::Error invalid_type(const json& value, std::string_view what) {
  return support::Error(fmt::format("invalid type: {}, expected {}", describe(value), what));
}

}  // namespace qiv_p2p_talk::json_read
