/*
 * Turns the words after the program name into work done in this process or into one JSON request
 * for the running node, and then into an exit status. Once all words have passed as UTF-8 text,
 * run() handles version, service, serve, versions and pipe itself and gives the other words to
 * request_for(), whose request goes on to ask(). A word that request_for() does not know comes
 * back as no request, which run() answers with the usage text and status 2. Failures on either
 * path leave through error_report() with status 1.
 */
#include "main/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/service.h"
#include "main/ask.h"
#include "main/pipe_cli.h"
#include "main/versions_cli.h"
#include "serve/run.h"
#include "support/utf8.h"

namespace qiv_p2p {

namespace {

using nlohmann::json;

constexpr std::string_view kUsage =
    "qiv-p2p serve | id | invite | join TICKET CODE | devices | watch | send DEVICE FILE | ping "
    "DEVICE [COUNT] | "
    "forward DEVICE [PORT] | ask DEVICE TEXT | service install|remove|status | about | forget "
    "DEVICE | "
    "talk-new NAME DEVICE[,DEVICE] | say TALK TEXT | talks | talk TALK | relay-pass RELAY_URL "
    "[HOURS] | "
    "share FILE|FOLDER | get HASH [DEVICE] | files | give DIR FILE [MIN] | take URL | circle | "
    "person-invite [FOR] [MIN] | person-join LINE | people | asks | allow PERSON APP | deny PERSON "
    "APP | "
    "note-share NOTE PERSON | answer | versions keep|list|save|changes|lines|back|take|name|kept "
    "FOLDER \u2026\n";

// Operand `n` (1 is the first word after the command word), "" when absent.
class Operands {
 public:
  // Keeps a view and not a copy, so the words must outlive this object.
  explicit Operands(std::span<const std::string> words) : words_(words) {}
  const std::string& operator[](std::size_t n) const {
    // Static, so that the reference returned for an absent operand stays valid after the call.
    static const std::string empty;
    return n < words_.size() ? words_[n] : empty;
  }
  // Counts the command word too, so operands run from 1 to size() - 1.
  std::size_t size() const { return words_.size(); }
  // Operands `from` onwards joined with single blanks.
  std::string joined_from(std::size_t from) const {
    std::string out;
    for (std::size_t n = from; n < words_.size(); ++n) {
      if (n > from) out += ' ';
      out += words_[n];
    }
    return out;
  }

 private:
  std::span<const std::string> words_;
};

// A decimal number of type T with an optional leading "+", as a whole.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  // std::from_chars takes no leading "+", so it is removed here: "+7" gives 7.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits followed by other text, and values too large for T, count as no number. For a
  // std::uint16_t, "80x" and "70000" both give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Bad input is not an error here: "many", "-1" and 18446744073709551616, one above the largest
// 64-bit value, all give the fallback.
std::uint64_t count_or(const std::string& operand, std::uint64_t fallback) {
  return whole_number<std::uint64_t>(operand).value_or(fallback);
}

// The absolute path with every link, "." and ".." resolved. realpath
// itself, since it reports an empty operand as missing.
support::Result<std::string> canonical(const std::string& operand, std::string_view what) {
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(operand.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    // errno is read before fmt::format runs, so formatting cannot change it.
    return std::unexpected(
        support::Error::from_errno(errno).context(fmt::format("{} {}", what, operand)));
  }
  std::string path = resolved.get();
  // The words were checked before, but a resolved link or the current folder can bring in names
  // that were not among them.
  if (!support::is_utf8(path))
    return support::fail(fmt::format("{} {}: its path is not UTF-8 text", what, operand));
  return path;
}

}  // namespace

std::string_view usage() {
  return kUsage;
}

support::Result<std::optional<json>> request_for(std::span<const std::string> words) {
  if (words.empty()) return std::nullopt;
  const std::string& cmd = words[0];
  Operands op(words);
  json r = json::object();
  r["cmd"] = cmd;
  // An absent operand is sent as "" and not refused here, so "join" alone still makes a request
  // with an empty ticket and code.
  auto text = [&](const char* name, std::size_t n) { r[name] = op[n]; };

  // These commands carry nothing but "cmd"; the empty branch keeps them from the unknown word case
  // below, and extra operands are ignored.
  if (cmd == "id" || cmd == "invite" || cmd == "devices" || cmd == "watch" || cmd == "about" ||
      cmd == "talks" || cmd == "files" || cmd == "circle" || cmd == "people" || cmd == "asks" ||
      cmd == "answer") {
  } else if (cmd == "join") {
    text("ticket", 1);
    text("code", 2);
  } else if (cmd == "send") {
    text("to", 1);
    // A path that does not resolve ends request_for() here, so run() reports it without connecting
    // to the node.
    QIV_TRY(r["path"], canonical(op[2], "no file"));
  } else if (cmd == "ping") {
    text("to", 1);
    r["count"] = count_or(op[2], 5);
  } else if (cmd == "forward") {
    text("to", 1);
    // The first operand after the device that fits 16 bits becomes the port: "70000 x +22" gives
    // 22. With none, 0 is sent.
    std::uint16_t port = 0;
    for (std::size_t n = 2; n < op.size(); ++n) {
      if (auto p = whole_number<std::uint16_t>(op[n])) {
        port = *p;
        break;
      }
    }
    r["port"] = port;
    bool home = false;
    for (std::size_t n = 1; n < op.size(); ++n) home = home || op[n] == "--home";
    r["home"] = home;
    std::string share;
    for (std::size_t n = 1; n < op.size(); ++n) {
      if (op[n] == "--share") {
        // When "--share" is the last word, the operand after it is absent and the share is sent as
        // "".
        share = op[n + 1];
        break;
      }
    }
    r["share"] = share;
  } else if (cmd == "ask") {
    text("to", 1);
    r["text"] = op.joined_from(2);
  } else if (cmd == "forget") {
    text("who", 1);
  } else if (cmd == "talk-new") {
    text("name", 1);
    text("with", 2);
  } else if (cmd == "say") {
    text("talk", 1);
    r["text"] = op.joined_from(2);
  } else if (cmd == "talk") {
    text("talk", 1);
  } else if (cmd == "relay-pass") {
    text("relay", 1);
    r["hours"] = count_or(op[2], 24);
  } else if (cmd == "share") {
    QIV_TRY(r["path"], canonical(op[1], "no file or folder"));
  } else if (cmd == "get") {
    text("hash", 1);
    text("from", 2);
  } else if (cmd == "give") {
    QIV_TRY(r["dir"], canonical(op[1], "no folder"));
    text("file", 2);
    r["minutes"] = count_or(op[3], 60);
  } else if (cmd == "take") {
    text("url", 1);
  } else if (cmd == "person-invite") {
    text("for", 1);
    r["minutes"] = count_or(op[2], 60);
  } else if (cmd == "person-join") {
    text("line", 1);
  } else if (cmd == "allow" || cmd == "deny") {
    text("from", 1);
    text("app", 2);
  } else if (cmd == "note-share") {
    text("note", 1);
    text("with", 2);
  } else {
    // No value, as opposed to an error, tells run() to print the usage text and return 2.
    return std::nullopt;
  }
  return r;
}

// A single cause is indented by four blanks without a number; several are numbered from 0, the
// outermost first.
std::string error_report(const support::Error& error) {
  std::string out = "Error: " + error.message() + "\n";
  auto causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  bool numbered = causes.size() > 1;
  // Seven blanks match the width of the number column, five places plus ": ", so further lines of
  // a message align with its first.
  std::string_view continuation = numbered ? "       " : "    ";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += numbered ? fmt::format("{:>5}: ", i) : std::string("    ");
    std::string_view msg = causes[i].message;
    for (bool first = true;; first = false) {
      auto nl = msg.find('\n');
      if (!first) out += continuation;
      out += msg.substr(0, nl);
      out += '\n';
      // The piece after the last newline is written before the loop ends, so an empty message
      // still gives a line.
      if (nl == std::string_view::npos) break;
      msg.remove_prefix(nl + 1);
    }
  }
  return out;
}

int run(std::span<const std::string> words, Terminal& terminal) {
  if (words.empty()) {
    terminal.err << kUsage << std::flush;
    return 2;
  }
  auto fail_with = [&](const support::Error& e) {
    // Output already shown goes out before the error report, which keeps their order when both
    // streams reach the same place.
    terminal.out.flush();
    terminal.err << error_report(e) << std::flush;
    return 1;
  };
  // All words are checked before any command is chosen, so even "version" fails when a later word
  // is not UTF-8.
  for (const auto& w : words) {
    if (!support::is_utf8(w))
      return fail_with(support::Error("the command line is not UTF-8 text"));
  }
  const std::string& cmd = words[0];
  if (cmd == "version" || cmd == "--version") {
    terminal.out << "qiv-p2p " << kVersion << "\n" << std::flush;
    return 0;
  }
  if (cmd == "service") {
    // With no word after "service" an empty one is passed on, and service::main decides what that
    // means.
    auto done = qiv_p2p_base::service::main(
        words.size() > 1 ? std::string_view(words[1]) : std::string_view(), terminal.out);
    if (!done) return fail_with(done.error());
    terminal.out.flush();
    return 0;
  }
  if (cmd == "serve") {
    if (std::find(words.begin() + 1, words.end(), "--background") != words.end()) {
      // The child loads the settings file itself when its serve starts.
      if (auto started = qiv_p2p_base::service::background(); !started)
        return fail_with(started.error());
      return 0;
    }
    qiv_p2p_base::service::load_settings();
    auto served = serve::run();
    // A node that stops is a failure even when serve::run() reports none, so a foreground serve
    // that returns ends with status 1.
    return fail_with(served ? support::Error("the node stopped without a reason") : served.error());
  }
  if (cmd == "versions") {
    // versions_cli gets its words without the leading "versions".
    auto done = versions_cli(std::span(words).subspan(1), terminal.out);
    if (!done) return fail_with(done.error());
    return 0;
  }
  if (cmd == "pipe") {
    Operands op(words);
    auto bridged = pipe_cli(op[1], op[2], terminal);
    // As with serve, a plain return from the bridge gives status 1.
    return fail_with(bridged ? support::Error("the bridge ended without a status") : bridged.error());
  }
  auto request = request_for(words);
  if (!request) return fail_with(request.error());
  if (!*request) {
    terminal.err << kUsage << std::flush;
    return 2;
  }
  if (auto done = ask(**request, terminal); !done) return fail_with(done.error());
  terminal.out.flush();
  return 0;
}

}  // namespace qiv_p2p
