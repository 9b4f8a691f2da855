/*
 * Chooses the words for an event in two stages: show_at picks a branch by the event's "ev" word,
 * and a "done" goes on to show_done, where the members present tell one command's result from
 * another's. What show_done doesn't recognise goes to show_people_result, which writes nothing
 * when no shape fits. In these chains the first match wins, so the order of the branches is part
 * of the behaviour. Absent or wrongly typed members turn into blanks, "?", zeros or null in the
 * text instead of stopping the output.
 */
#include "main/show.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/store.h"
#include "main/fields.h"
#include "main/json_text.h"
#include "main/via.h"

namespace qiv_p2p {

namespace {

using nlohmann::json;

// An event without a path still gets a text: via turns null into "-".
std::string path_text(const json& ev) {
  return via(member(ev, "path"));
}

// "files" is exactly the integer 1, or anything else.
std::string plural(const json& entry) {
  const json& files = member(entry, "files");
  // The type test comes first because get would turn 1.0 into 1, and would throw on a value that
  // isn't a number. So 1.0 reads "1.0 files", and an absent count "null files".
  return files.is_number_integer() && files.get<std::int64_t>() == 1 ? "" : "s";
}

// A part that is absent or not text becomes "?" on its own, so {"model":7} gives "? ?, ?".
std::string about_text(const json& record) {
  auto part = [&](const char* name) {
    const json& m = member(record, name);
    return m.is_string() ? clean(m.get_ref<const std::string&>()) : std::string("?");
  };
  return fmt::format("{} {}, {}", part("make"), part("model"), part("system"));
}

// Ages round down: 59 min 59.999 s is "59 min" and 90 min is "1 h". Hours run up to two days, so
// 47 h stays "47 h" and 48 h becomes "2 d". A time ahead of `now`, as from a clock that runs fast,
// counts as age 0; the unsigned subtraction would otherwise wrap to a huge age.
std::string age_text(std::uint64_t now, std::uint64_t seen) {
  std::uint64_t age = seen > now ? 0 : now - seen;
  if (age < 3'600'000) return fmt::format("{} min", age / 60'000);
  if (age < 172'800'000) return fmt::format("{} h", age / 3'600'000);
  return fmt::format("{} d", age / 86'400'000);
}

// The array test matters because size() is 1 for a lone string or number, which would read as one
// member.
std::size_t count_of(const json& value) {
  return value.is_array() ? value.size() : 0;
}

// Two commands answer with a "devices" array, and this tells them apart. An "about" that is null
// still counts as present. With no devices at all the loop decides nothing, and "me" settles it:
// without an "id" it is the about listing.
bool about_listing(const json& ev) {
  const json& devices = member(ev, "devices");
  for (const auto& d : devices) {
    if (!has(d, "about")) return false;
  }
  return has(ev, "me") && !has(member(ev, "me"), "id");
}

void show_about_listing(const json& ev, std::ostream& out) {
  const json& me = member(ev, "me");
  out << "This device: "
      << (has(me, "model") ? about_text(me) : "not said yet (Rozevor Era writes it)") << "\n";
  for (const auto& d : member(ev, "devices")) {
    const json& about = member(d, "about");
    const json& fresh = member(d, "fresh");
    // Only a literal true drops the remark; an absent "fresh", or the number 1, leaves "(last
    // known)" in place.
    out << "  " << padded(text(d, "name"), 20) << " "
        << (about.is_null() ? "not said yet" : about_text(about))
        << (fresh.is_boolean() && fresh.get<bool>() ? "" : " (last known)") << "\n";
  }
}

// Names and kinds are padded but not cut, so a name over 20 characters pushes its own row to the
// right and stays whole.
void show_devices_listing(const json& ev, std::ostream& out, std::uint64_t now) {
  const json& me = member(ev, "me");
  out << fmt::format("This device: {} {} [{}]\n", text(me, "name"), text(me, "id"),
                     text(me, "build"));
  const json& devices = member(ev, "devices");
  if (devices.empty()) {
    out << "No other devices yet: qiv-p2p invite\n";
    return;
  }
  for (const auto& d : devices) {
    const json& online = member(d, "online");
    std::string status;
    if (online.is_boolean() && online.get<bool>()) {
      // The trailing space makes this as wide as "offline". Being online wins over "seen", which
      // is looked at only for the other devices.
      status = "online ";
    } else if (auto seen = unsigned_number(d, "seen")) {
      status = "offline " + age_text(now, *seen);
    } else {
      status = "offline, never seen here";
    }
    const json& build = member(d, "build");
    // Tested by type instead of read with text(), so that a device without a build shows no empty
    // brackets.
    std::string build_part =
        build.is_string() ? fmt::format("  [{}]", clean(build.get_ref<const std::string&>())) : "";
    out << fmt::format("  {} {} {}  {}{}\n", padded(text(d, "name"), 20),
                       padded(text(d, "kind"), 8), status, path_text(d), build_part);
    const json& hint = member(d, "hint");
    if (hint.is_object())
      out << "    " << text(hint, "why") << "\n    " << text(hint, "step") << "\n";
  }
}

void show_circle(const json& ev, std::ostream& out) {
  const json& state = member(ev, "state");
  out << fmt::format("{} ({} entries)\n", text(state, "name"), json_text(member(ev, "entries")));
  const json& members = member(state, "members");
  // A null state ends here, after a heading such as " (null entries)".
  if (!members.is_object()) return;
  // The object type keeps its members sorted by name, byte by byte.
  for (const auto& [id, m] : members.items()) {
    std::string by = text(m, "by");
    std::string brought;
    const json& by_raw = member(m, "by");
    // The lookup uses the raw id, since a cleaned one might no longer equal the key; `by` is the
    // cleaned form for display. As json() is a temporary, the conditional yields a new value, and
    // binding it to the const reference keeps it alive through the loop body.
    const json& bringer =
        by_raw.is_string() ? member(members, by_raw.get_ref<const std::string&>()) : json();
    // Three cases: a bringer still among the members is shown by name, an id that isn't among them
    // is shown in full, and an empty or absent "by" marks the one who started the circle.
    if (member(bringer, "name").is_string()) {
      brought = text(bringer, "name");
    } else if (!by.empty()) {
      brought = by;
    } else {
      brought = "started it";
    }
    // The id is an object key and so doesn't pass through text(), which is why it is cleaned here.
    out << fmt::format("  {} {} {}  by {}\n", padded(text(m, "name"), 20),
                       padded(text(m, "kind"), 9), first_eight(clean(id)), brought);
  }
}

// Text of several lines (the QR code this device's own node draws, an
// engine's answer): the newlines stay, everything else that could steer the
// terminal goes.
std::string multi_line(const json& ev, const char* name) {
  const json& m = member(ev, name);
  if (!m.is_string()) return {};
  std::string_view rest = m.get_ref<const std::string&>();
  std::string out;
  for (;;) {
    auto nl = rest.find('\n');
    // Splitting has to come before cleaning, because clean drops newlines too. With no newline
    // left, nl is npos and substr takes the whole rest, so "two\nlines" comes out as two lines and
    // text that ends in a newline keeps it.
    out += clean(rest.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    out += '\n';
    rest.remove_prefix(nl + 1);
  }
}

// The texts of the people and engine commands' results, each naming every
// value its result carries.
void show_people_result(const json& ev, std::ostream& out, std::uint64_t now) {
  auto is_text = [&](const char* name) { return member(ev, name).is_string(); };
  if (member(ev, "people").is_array()) {
    const json& people = member(ev, "people");
    if (people.empty()) out << "No people yet: qiv-p2p person-invite\n";
    for (const auto& p : people) {
      const json& online = member(p, "online");
      out << fmt::format("  {} {} {}  {}\n", padded(text(p, "name"), 20), padded(text(p, "kind"), 9),
                         online.is_boolean() && online.get<bool>() ? "online " : "offline",
                         first_eight(text(p, "id")));
    }
  } else if (member(ev, "asks").is_array()) {
    const json& asks = member(ev, "asks");
    if (asks.empty()) out << "No asks waiting\n";
    for (const auto& a : asks) {
      std::string age = "?";
      // " ago" is added only to a real age, so an ask without a time ends in a plain "?".
      if (auto at = unsigned_number(a, "at")) age = age_text(now, *at) + " ago";
      out << fmt::format("  {} ({}) asks for {}: {} {} \"{}\", {}\n", text(a, "name"),
                         first_eight(text(a, "from")), text(a, "app"), text(a, "kind"),
                         first_eight(text(a, "id")), text(a, "what"), age);
    }
  } else if (is_text("allowed")) {
    // An optional without a value is unequal to 1u, so an absent "came" takes the plural, as 0
    // does.
    out << fmt::format("Allowed {} for {}: {} waiting ask{} let in\n", text(ev, "allowed"),
                       text(ev, "from"), json_text(member(ev, "came")),
                       unsigned_number(ev, "came") == 1u ? "" : "s");
  } else if (unsigned_number(ev, "denied")) {
    out << fmt::format("Denied: {} waiting ask{} dropped\n", json_text(member(ev, "denied")),
                       unsigned_number(ev, "denied") == 1u ? "" : "s");
  } else if (is_text("note") && is_text("with")) {
    out << fmt::format("Note {} shared with {}\n", text(ev, "note"), text(ev, "with"));
  } else if (member(ev, "answered").is_boolean()) {
    out << "Answering the guest at the door (if one is ringing)\n";
  } else if (is_text("line") && is_text("for")) {
    std::string until = "?";
    // Up to the last second of the year 9999, which the calendar form holds.
    if (auto ms = unsigned_number(ev, "until"); ms && *ms <= 253'402'300'799'999)
      until = fmt::format("{:%Y-%m-%d %H:%M} UTC", fmt::gmtime(static_cast<std::time_t>(*ms / 1000)));
    out << fmt::format("For {}, until {}:\n  qiv-p2p person-join {}\n", text(ev, "for"), until,
                       text(ev, "line"));
  } else if (is_text("asked") && is_text("answer")) {
    // The answer goes through multi_line because text() would run its lines together.
    out << fmt::format("{} (thread {}):\n{}\n", text(ev, "asked"), text(ev, "thread"),
                       multi_line(ev, "answer"));
  }
}

// One page of a talk's lines; the talk's name heads the first.
void show_talk_page(const json& ev, std::ostream& out) {
  // A result without "from" counts as the first page and gets the heading. Later pages, which
  // start above 0, continue the list without repeating the name.
  if (unsigned_number(ev, "from").value_or(0) == 0) out << text(ev, "name") << "\n";
  for (const auto& line : member(ev, "lines")) {
    out << "  " << padded(text(line, "from"), 12) << " " << text(line, "text") << "\n";
  }
}

// Shapes overlap, so the more specific test stands first. "talk" alone doesn't decide: with "seq"
// a line was said, with "members" a talk was started. "hash" with "saved" is a fetched file, and
// "hash" alone a shared one. New shapes need a place ahead of any branch whose members they also
// carry.
void show_done(const json& ev, std::ostream& out, std::uint64_t now) {
  auto is_text = [&](const char* name) { return member(ev, name).is_string(); };
  if (member(ev, "lines").is_array()) {
    show_talk_page(ev, out);
  } else if (member(ev, "talks").is_array()) {
    const json& talks = member(ev, "talks");
    if (talks.empty()) out << "No talks yet: qiv-p2p talk-new NAME DEVICE\n";
    for (const auto& t : talks) {
      out << fmt::format("  {} {} lines, {} members  {}\n", padded(text(t, "name"), 20),
                         json_text(member(t, "lines")), count_of(member(t, "members")),
                         first_eight(text(t, "talk")));
    }
  } else if (is_text("talk") && member(ev, "seq").is_number()) {
    out << fmt::format("said (line {})\n", json_text(member(ev, "seq")));
  } else if (is_text("talk") && member(ev, "members").is_array()) {
    out << fmt::format("talk {} started ({}), {} members\n", text(ev, "name"),
                       first_eight(text(ev, "talk")), member(ev, "members").size());
  } else if (member(ev, "files").is_array()) {
    const json& files = member(ev, "files");
    if (files.empty()) out << "Nothing shared or got yet: qiv-p2p share FILE\n";
    for (const auto& f : files) {
      out << fmt::format("{}  {} ({} file{})\n", text(f, "hash"), text(f, "name"),
                         json_text(member(f, "files")), plural(f));
    }
  } else if (unsigned_number(ev, "bytes")) {
    // Before the fetched-file shape: a send's result names the hash and
    // where the far device saved it too.
    out << fmt::format("Sent to {}: {} bytes in {} s ({} Mbit/s), {}\n  saved there as {}\n",
                       text(ev, "to"), json_text(member(ev, "bytes")), fixed(number(ev, "secs"), 2),
                       shortest(number(ev, "mbit_s")), path_text(ev), text(ev, "saved"));
  } else if (is_text("hash") && is_text("saved")) {
    out << fmt::format("Got it from {}: {}\n", text(ev, "from"), text(ev, "saved"));
  } else if (is_text("hash")) {
    out << fmt::format(
        "{}\n{} ({} file{}, {} bytes): get it on another of your computers with\n  qiv-p2p get "
        "{}\n",
        text(ev, "hash"), text(ev, "name"), json_text(member(ev, "files")), plural(ev),
        json_text(member(ev, "size")), text(ev, "hash"));
  } else if (is_text("pass")) {
    out << text(ev, "pass") << "\n";
  } else if (is_text("forgot")) {
    const json& was_there = member(ev, "was_there");
    // An absent or non-boolean "was_there" counts as not linked.
    bool linked = was_there.is_boolean() && was_there.get<bool>();
    out << fmt::format("Forgot {}{}\n", text(ev, "forgot"), linked ? "" : " (it wasn't linked)");
  } else if (member(ev, "devices").is_array()) {
    if (about_listing(ev)) {
      show_about_listing(ev, out);
    } else {
      show_devices_listing(ev, out, now);
    }
  } else if (is_text("joined")) {
    if (is_text("by")) {
      out << fmt::format("In {}, brought in by {} ({} members)\n", text(ev, "joined"),
                         text(ev, "by"), json_text(member(ev, "members")));
    } else {
      out << fmt::format("Joined: {}\n", text(ev, "joined"));
    }
    // A join that took an older pairing's place says whose, so that no
    // device is forgotten without a word.
    if (const json& replaced = member(ev, "replaced"); replaced.is_object()) {
      out << fmt::format("replaced {} ({})\n", text(replaced, "name"),
                         first_eight(text(replaced, "id")));
    }
  } else if (has(ev, "state")) {
    show_circle(ev, out);
  } else if (is_text("id")) {
    out << fmt::format("{} {}\n{}\n", text(ev, "name"), text(ev, "id"),
                       json_text(member(ev, "addr")));
  } else {
    show_people_result(ev, out, now);
  }
}

}  // namespace

void show(const json& event, std::ostream& out) {
  // The clock is read here and nowhere else, which lets show_at give the same text for the same
  // arguments.
  show_at(event, out, qiv_p2p_base::store::now_ms());
}

void show_at(const json& ev, std::ostream& out, std::uint64_t now) {
  const json& name = member(ev, "ev");
  // This also catches events that aren't objects: [1,"x"] has no "ev" and is written as it stands.
  if (!name.is_string()) {
    out << json_text(ev) << "\n";
    return;
  }
  const std::string& e = name.get_ref<const std::string&>();
  if (e == "connected") {
    out << "connected: " << path_text(ev) << "\n";
  } else if (e == "pong") {
    out << fmt::format("pong {}: {} ms, {}\n", json_text(member(ev, "n")),
                       fixed(number(ev, "ms"), 1), path_text(ev));
  } else if (e == "give") {
    out << fmt::format(
        "{}\nOn the friend's phone, scan this, or open\n  {}\nIt invites them to {}. Ctrl-C stops "
        "giving.\n",
        multi_line(ev, "qr"), text(ev, "url"), text(ev, "circle"));
  } else if (e == "ended") {
    out << "Ended: " << text(ev, "why") << "\n";
  } else if (e == "asked") {
    out << "  " << text(ev, "what") << "\n";
  } else if (e == "error") {
    // The client ends with the error; its exit prints the message.
  } else if (e == "invite") {
    out << fmt::format("On the other device:\n  qiv-p2p join {} {}\n(the code is {})\n",
                       text(ev, "ticket"), text(ev, "code"), text(ev, "code"));
  } else if (e == "failed") {
    out << "A join failed: " << text(ev, "why") << "\n";
  } else if (e == "joined") {
    out << text(ev, "name") << " came into the Circle\n";
  } else if (e == "sending") {
    // Whole units of 1,048,576 bytes, rounded down: 5242880 gives 5. An absent, negative or
    // fractional count gives 0.
    auto mb = [&](const char* m) { return unsigned_number(ev, m).value_or(0) / 1'048'576; };
    // The carriage return with no newline makes each report overwrite the one before. The flush is
    // needed since a line without an end could otherwise sit in the buffer.
    out << fmt::format("\rsent {} of {} MB", mb("sent"), mb("total"));
    out.flush();
  } else if (e == "pictures") {
    std::string words;
    const json& pictures = member(ev, "pictures");
    // The conditional yields a temporary, which the range-for keeps alive for the whole loop.
    // Anything but an array becomes an empty list, and elements that aren't text are skipped
    // without leaving a stray comma.
    for (const auto& p : pictures.is_array() ? pictures : json::array()) {
      if (!p.is_string()) continue;
      if (!words.empty()) words += ", ";
      words += clean(p.get_ref<const std::string&>());
    }
    out << "Pictures: " << words << "\n";
  } else if (e == "forwarding") {
    out << fmt::format("{} is reachable at {} (Ctrl-C stops)\n", text(ev, "to"), text(ev, "url"));
  } else if (e == "cut") {
    out << fmt::format("A connection was cut: {}\n", text(ev, "why"));
  } else if (e == "lines" && member(ev, "lines").is_array()) {
    show_talk_page(ev, out);
  } else if (e == "done") {
    show_done(ev, out, now);
  } else {
    out << json_text(ev) << "\n";
  }
}

}  // namespace qiv_p2p
