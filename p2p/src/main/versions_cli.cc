/*
 * Turns the command's words into one JSON request, has it carried out and prints the result as
 * text. versions_request checks the words, ask_node sends the request and reads events until one
 * ends the exchange, and versions_text picks a layout by the result's keys. Asked::reached joins
 * the two ways of running it: only when it is false, and no node holds the lock, does versions_cli
 * pass the same request to the in-process action.
 */
#include "main/versions_cli.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/store.h"
#include "main/ask.h"
#include "main/control.h"
#include "main/fields.h"
#include "p2p-versions/act.h"
#include "support/utf8.h"

namespace qiv_p2p {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 9> kOps = {"keep", "list", "save", "changes", "lines",
                                                  "back", "take", "name", "kept"};

// A word left out becomes an empty string, so an optional FROM still goes into the request, as "".
std::string operand(std::span<const std::string> words, std::size_t n) {
  return n < words.size() ? words[n] : std::string();
}

std::string joined_from(std::span<const std::string> words, std::size_t from) {
  std::string out;
  for (std::size_t n = from; n < words.size(); ++n) {
    if (n > from) out += ' ';
    out += words[n];
  }
  return out;
}

// What the node's answer gave: its result, or its error; none when the
// exchange with the node could not even start (nobody listens).
struct Asked {
  bool reached = false;
  support::Result<json> result;
};

Asked ask_node(const json& request) {
  auto connected = control();
  if (!connected) return Asked{false, std::unexpected(std::move(connected.error()))};
  // Counts as reached before anything is written: after a failed write the node may still have got
  // the request, so it must not run here too.
  Asked asked{true, json()};
  json control_request = {{"cmd", "versions"}, {"req", request}};
  if (auto wrote = connected->writer.write_all(control_request.dump() + "\n"); !wrote) {
    asked.result = std::unexpected(std::move(wrote.error()).context("can't ask the node"));
    return asked;
  }
  for (;;) {
    auto line = connected->reader.next_line();
    // A node killed mid-answer may reset the socket rather than close it:
    // either way it went away before it answered.
    const bool reset = !line && line.error().code() == std::errc::connection_reset;
    if (!line && !reset) {
      asked.result =
          std::unexpected(std::move(line.error()).context("can't read the node's answer"));
      return asked;
    }
    // Errors other than a reset have returned above, so `*line` is looked at only when there is a
    // result; an empty one means the stream ended.
    if (reset || !*line) {
      asked.result = support::fail(std::string(kClosedEarly));
      return asked;
    }
    if (!support::is_utf8(**line)) {
      asked.result = support::fail("the node's answer is not UTF-8 text");
      return asked;
    }
    // With exceptions turned off, bad JSON comes back as a discarded value.
    json event = json::parse(**line, nullptr, false);
    if (event.is_discarded()) {
      asked.result = support::fail("the node's answer is not JSON");
      return asked;
    }
    const json& ev = member(event, "ev");
    if (ev == "error") {
      const json& why = member(event, "why");
      asked.result = support::fail(why.is_string() ? why.get<std::string>() : "failed");
      return asked;
    }
    // Any other event, such as {"ev":"progress"}, falls through and the loop reads the next line.
    if (ev == "done") {
      asked.result = member(event, "result");
      return asked;
    }
  }
}

// A node that holds its lock but does not answer is starting or stuck; the
// store is its to change then, not this process's.
support::Status no_node_holds_the_folder() {
  auto path = qiv_p2p_base::store::home() / "serve.lock";
  // Opened without O_CREAT, so asking leaves no lock file behind.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // A shared, non-blocking lock fails with EWOULDBLOCK only against an exclusive holder, so two
  // commands asking at once don't take each other for a node. Closing the descriptor drops the
  // lock again.
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (held) {
    return support::fail(fmt::format(
        "a qiv-p2p serve holds {} but doesn't answer on its control socket: try again once it does",
        qiv_p2p_base::store::home().string()));
  }
  return {};
}

std::string version_line(const json& v) {
  std::int64_t when = 0;
  const json& w = member(v, "when");
  // is_number_integer is also true for unsigned values, which may not fit an int64.
  // 18446744073709551615 would turn into -1; here it leaves `when` at 0.
  if (w.is_number_integer() &&
      (!w.is_number_unsigned() ||
       w.get<std::uint64_t>() <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    when = w.get<std::int64_t>();
  std::string line =
      fmt::format("{}  {}  {}: {}", text(v, "id"), when, text(v, "who"), text(v, "what"));
  if (member(v, "name").is_string()) line += fmt::format("  \u00ab{}\u00bb", text(v, "name"));
  // What the version left out, so nobody takes it for kept.
  if (member(v, "not_kept").is_array()) {
    std::string left;
    for (const auto& path : v["not_kept"])
      if (path.is_string()) left += (left.empty() ? "" : "; ") + path.get<std::string>();
    if (!left.empty()) line += "  Not kept: " + left;
  }
  return line + "\n";
}

}  // namespace

// The operation is checked before the folder, so a wrong word gives the usage text even when the
// folder doesn't exist. All operations but "kept" need a folder that exists.
support::Result<json> versions_request(std::span<const std::string> words) {
  const std::string op = operand(words, 0);
  if (std::find(kOps.begin(), kOps.end(), op) == kOps.end())
    return support::fail(std::string(kVersionsUsage));
  json r = {{"op", op}};
  if (op == "kept") return r;
  const std::string typed = operand(words, 1);
  // Resolved here because a relative path means this process's working directory, not the node's.
  // It also makes docs/../docs and docs the same folder. realpath allocates the buffer, hence
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(typed.c_str(), nullptr),
                                                       &std::free);
  if (!resolved)
    return support::fail(
        support::Error("no folder " + typed).caused_by(support::Error::from_errno(errno)));
  r["folder"] = support::utf8_lossy(resolved.get());
  if (op == "save") {
    r["what"] = joined_from(words, 2);
  } else if (op == "changes") {
    r["to"] = operand(words, 2);
    r["from"] = operand(words, 3);
  } else if (op == "lines") {
    r["to"] = operand(words, 2);
    r["path"] = operand(words, 3);
    r["from"] = operand(words, 4);
  } else if (op == "back") {
    r["to"] = operand(words, 2);
  } else if (op == "take") {
    r["at"] = operand(words, 2);
    r["path"] = operand(words, 3);
  } else if (op == "name") {
    r["at"] = operand(words, 2);
    // The name starts a word later than save's text, since the version comes first: name FOLDER
    // abc Tax 2025 gives "Tax 2025".
    r["name"] = joined_from(words, 3);
  }
  return r;
}

// The first key that matches decides the layout. An empty array prints nothing, while a result
// with none of these keys prints "Done."
std::string versions_text(const json& result) {
  std::string out;
  if (member(result, "versions").is_array()) {
    for (const auto& v : result["versions"]) out += version_line(v);
    return out;
  }
  // Asks whether the key is there, not what it holds: a null "version" means nothing was saved,
  // which differs from having no "version" at all.
  if (has(result, "version")) {
    const json& v = result["version"];
    return v.is_null() ? "Nothing changed since the last version.\n" : version_line(v);
  }
  if (member(result, "changes").is_array()) {
    // Pads to eight columns but cuts nothing: "changed" gets one space more, "somethinglong" stays
    // whole.
    for (const auto& c : result["changes"])
      out += fmt::format("{:<8} {}\n", text(c, "how"), text(c, "path"));
    return out;
  }
  if (member(result, "lines").is_array()) {
    for (const auto& l : result["lines"]) {
      const json& how = member(l, "how");
      const char* sign = how == "removed" ? "-" : how == "added" ? "+" : " ";
      out += fmt::format("{} {}\n", sign, text(l, "text"));
    }
    return out;
  }
  if (member(result, "kept").is_array()) {
    for (const auto& k : result["kept"])
      out += fmt::format("{}  ({} versions)\n", text(k, "folder"), member(k, "versions").dump());
    return out;
  }
  return "Done.\n";
}

support::Status versions_cli(std::span<const std::string> operands, std::ostream& out) {
  QIV_TRY(auto request, versions_request(operands));
  Asked asked = ask_node(request);
  if (!asked.reached) {
    // Must come before the action: a node that is starting holds the lock before it listens, and
    // its store must not be changed beside it.
    QIV_TRY_VOID(no_node_holds_the_folder());
    asked.result = qiv_p2p_versions::act(request);
  }
  if (!asked.result) return std::unexpected(std::move(asked.result.error()));
  out << versions_text(*asked.result) << std::flush;
  return {};
}

}  // namespace qiv_p2p
