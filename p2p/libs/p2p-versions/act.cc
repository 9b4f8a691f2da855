/*
 * Answers JSON requests about the kept versions of folders and notes. `act` reads the op, sends a
 * request that names a note to `note_op`, and handles the rest while holding the `busy()` lock. A
 * folder's path is resolved and judged by `allowed` before the store looks it up, and `folder_op`
 * then runs the op on what was found. `file` goes the same way to fetch one file's bytes from a
 * version. Failures return early through QIV_TRY, so later steps can rely on the earlier ones.
 */
#include "p2p-versions/act.h"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "base/store.h"
#include "notes/notes.h"
#include "p2p-versions/signals.h"
#include "support/utf8.h"

namespace qiv_p2p_versions {

namespace fs = std::filesystem;
using nlohmann::json;
using support::Error;
using support::Result;

namespace {

// Component-wise: `inner` lies strictly below `outer`.
bool strictly_below(const fs::path& inner, const fs::path& outer) {
  // Goes by component because a text prefix would accept "/home/ab" as lying below "/home/a".
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  // Something real has to be left over: "/home/a/" against "/home/a" leaves only an empty
  // component, which names no child.
  return i != inner.end() && !i->empty();
}

// Compares components as spelled, so both paths have to be resolved beforehand.
bool within(const fs::path& inner, const fs::path& outer) {
  return inner == outer || strictly_below(inner, outer);
}

// USERPROFILE is asked only when HOME is unset; a HOME set to nothing still wins.
std::optional<std::string> home_text() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* v = std::getenv(name)) return std::string(v);
  }
  return std::nullopt;
}

// The data folder as the system resolves it, also before it exists, so that
// a link or a ".." in QIV_P2P_HOME cannot slip a folder past the check.
fs::path data_folder() {
  fs::path data = qiv_p2p_base::store::home();
  std::error_code ec;
  fs::path absolute = fs::absolute(data, ec);
  if (ec) return data;
  // Unlike `canonical`, this accepts a path whose last parts don't exist: it resolves the part
  // that does and normalises the rest.
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

// The checks of `allowed` after the path has been resolved.
support::Status judge(const fs::path& path, const fs::path& home) {
  // Both paths have to come in resolved. The home folder itself is refused too, since it doesn't
  // lie below itself.
  if (!strictly_below(path, home)) return support::fail("only a folder inside your home folder");
  // Only the parts below home are looked at. With home "/home/a", the path "/home/a/docs/.git"
  // leaves "docs/.git" and is refused at its second part, while a dot in home's own path doesn't
  // matter.
  auto below = path.lexically_relative(home);
  for (const auto& part : below) {
    if (part.native().starts_with('.')) return support::fail("not a hidden folder");
  }
  fs::path data = data_folder();
  // Tested both ways because the version store lives in the data folder: a kept parent would
  // contain the store itself. With data in "/home/a/x/data", both "/home/a/x" and
  // "/home/a/x/data/y" are refused.
  if (within(path, data) || within(data, path)) return support::fail("not Brannoc's own data");
  return {};
}

json versions_json(const std::vector<qiv_versions::Version>& list, bool yours) {
  json out = json::array();
  const std::string me = yours ? qiv_p2p_base::store::my_name() : std::string();
  for (const auto& v : list) {
    json record = version_json(v);
    // Only the answer says "you"; the version in the list keeps the real name.
    if (yours && record["who"] == me) record["who"] = "you";
    out.push_back(std::move(record));
  }
  return out;
}

json optional_version(const std::optional<qiv_versions::Version>& v) {
  return v ? version_json(*v) : json(nullptr);
}

Result<json> kept_answer(const qiv_versions::Versions& versions) {
  json kept = json::array();
  for (const auto& path_text : versions.kept()) {
    auto found = versions.find(path_text);
    // A folder that can't be looked up is left out, so one bad entry doesn't fail the whole
    // answer.
    if (!found || !*found) continue;
    auto list = (*found)->list();
    std::vector<qiv_versions::Version> none;
    // Binds to one of two named vectors without copying, so `list` and `none` both have to outlive
    // it. A failed listing shows as 0 versions and a null newest.
    const auto& versions_of = list ? *list : none;
    fs::path path(path_text);
    json entry;
    entry["folder"] = path_text;
    auto name = path.filename();
    entry["name"] = name.empty() ? json(nullptr) : json(support::utf8_lossy(name.native()));
    entry["versions"] = versions_of.size();
    // Relies on `list()` putting the newest version first.
    entry["newest"] = versions_of.empty() ? json(nullptr) : version_json(versions_of.front());
    kept.push_back(std::move(entry));
  }
  return json{{"kept", std::move(kept)}};
}

}  // namespace

json version_json(const qiv_versions::Version& v) {
  return json{{"id", v.id},
              {"when", v.when},
              {"who", v.who},
              {"what", v.what},
              {"name", v.name ? json(*v.name) : json(nullptr)},
              {"not_kept", v.not_kept}};
}

// Absent, not a string, empty, or a request that is no object all count as not given. `{"who":
// ""}` and `{"who": 5}` therefore act like `{}`, and callers need no type checks of their own.
std::optional<std::string> given(const json& request, std::string_view key) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

Result<std::string> need(const json& request, std::string_view key) {
  if (auto text = given(request, key)) return std::move(*text);
  return support::fail("missing " + std::string(key));
}

std::string who(const json& request) {
  if (auto text = given(request, "who")) return std::move(*text);
  return qiv_p2p_base::store::my_name();
}

// A "when" sent as a number counts as absent, as `given` accepts only strings.
std::optional<std::string> s(const json& request) {
  return given(request, "when");
}

Result<fs::path> home() {
  auto text = home_text();
  if (!text) return support::fail("no home folder");
  std::error_code ec;
  // Links are resolved here because `judge` compares this with resolved paths; a home reached
  // through a link would otherwise match nothing below it.
  fs::path canon = fs::canonical(*text, ec);
  if (ec) return support::fail(Error::from_errno(ec.value()));
  return canon;
}

Result<fs::path> allowed(std::string_view text) {
  auto home_given = home_text();
  if (!home_given) return support::fail("no home folder");
  fs::path given_path(text);
  fs::path spelled = given_path;
  auto first = given_path.begin();
  // Only a whole first component "~" stands for home: "~/docs" is expanded, "~b/docs" stays as
  // spelled.
  if (first != given_path.end() && first->native() == "~") {
    spelled = fs::path(*home_given);
    for (auto it = std::next(first); it != given_path.end(); ++it) spelled /= *it;
  }
  std::error_code ec;
  // Fails when the folder doesn't exist. Judging the resolved path means a link inside home that
  // leads elsewhere is judged by its target, and returning that same path makes callers use what
  // was judged.
  fs::path canon = fs::canonical(spelled, ec);
  if (ec) {
    return support::fail(
        Error("no folder " + spelled.string()).caused_by(Error::from_errno(ec.value())));
  }
  QIV_TRY(auto home_canon, home());
  QIV_TRY_VOID(judge(canon, home_canon));
  return canon;
}

support::Status place_allowed(const fs::path& place) {
  QIV_TRY(auto home_canon, home());
  std::error_code ec;
  // The place may not exist yet, which `allowed` would refuse. A leading "~" isn't expanded here.
  fs::path resolved = fs::weakly_canonical(place, ec);
  if (ec) return support::fail(Error::from_errno(ec.value()));
  return judge(resolved, home_canon);
}

// Builds a new object over the same folder at each call; `act` and `file` take the `busy()` lock
// first.
qiv_versions::Versions store() {
  return qiv_versions::Versions(qiv_p2p_base::store::home() / "versions");
}

Result<json> folder_op(std::string_view op, const qiv_versions::Folder& folder,
                       const json& request) {
  if (op == "list") {
    QIV_TRY(auto list, folder.list());
    return json{{"versions", versions_json(list, true)}};
  }
  if (op == "changes") {
    // "from" may be left out and is passed on as an empty optional, while "to" is required.
    auto from = given(request, "from");
    QIV_TRY(auto to, need(request, "to"));
    QIV_TRY(auto changes, folder.changes(from, to));
    json out = json::array();
    for (const auto& c : changes) out.push_back(json{{"path", c.path}, {"how", c.how}});
    return json{{"changes", std::move(out)}};
  }
  if (op == "lines") {
    auto from = given(request, "from");
    QIV_TRY(auto to, need(request, "to"));
    QIV_TRY(auto path, need(request, "path"));
    QIV_TRY(auto lines, folder.lines(from, to, path));
    json out = json::array();
    for (const auto& l : lines) out.push_back(json{{"how", l.how}, {"text", l.text}});
    return json{{"lines", std::move(out)}};
  }
  if (op == "save") {
    std::string what = given(request, "what").value_or("Saved");
    QIV_TRY(auto saved, folder.save(who(request), what));
    // A save may succeed without giving a version; the answer then holds null.
    return json{{"version", optional_version(saved)}};
  }
  if (op == "back") {
    QIV_TRY(auto to, need(request, "to"));
    auto when = s(request);
    QIV_TRY(auto v, folder.go_back(to, who(request), when));
    return json{{"version", version_json(v)}};
  }
  if (op == "take") {
    QIV_TRY(auto at, need(request, "at"));
    QIV_TRY(auto path, need(request, "path"));
    QIV_TRY(auto v, folder.take_back(at, path, who(request)));
    return json{{"version", version_json(v)}};
  }
  if (op == "name") {
    QIV_TRY(auto at, need(request, "at"));
    // Read without `given`, which would treat an empty name as absent. An empty, missing or
    // non-string name reaches `folder.name` as "".
    std::string name;
    if (auto it = request.find("name"); it != request.end() && it->is_string())
      name = it->get<std::string>();
    QIV_TRY_VOID(folder.name(at, name));
    return json::object();
  }
  return support::fail("no such op " + std::string(op));
}

namespace {

Result<json> note_op(std::string_view op, const std::string& note, const json& request) {
  auto notes = qiv_p2p_notes::notes();
  // Null until the notes are open in this process, so each note op fails here before touching its
  // arguments.
  if (!notes) return support::fail("notes aren't open (qiv-p2p serve)");
  if (op == "list") {
    QIV_TRY(json list, notes->versions(note));
    const std::string me = qiv_p2p_base::store::my_name();
    for (auto& record : list) {
      // The object check comes first because indexing a JSON array or string by key throws.
      if (record.is_object() && record["who"] == me) record["who"] = "you";
    }
    return json{{"versions", std::move(list)}};
  }
  if (op == "save") {
    std::string what = given(request, "what").value_or("Saved");
    QIV_TRY(auto saved, notes->save_version(note, who(request), what));
    return json{{"version", saved ? std::move(*saved) : json(nullptr)}};
  }
  if (op == "text") {
    QIV_TRY(auto at, need(request, "at"));
    QIV_TRY(auto text, notes->text_at(note, at));
    return json{{"text", std::move(text)}};
  }
  if (op == "lines") {
    auto from = given(request, "from");
    QIV_TRY(auto to, need(request, "to"));
    QIV_TRY(auto lines, notes->lines(note, from, to));
    json out = json::array();
    for (const auto& l : lines) out.push_back(json{{"how", l.how}, {"text", l.text}});
    return json{{"lines", std::move(out)}};
  }
  if (op == "back") {
    QIV_TRY(auto to, need(request, "to"));
    auto when = s(request);
    QIV_TRY(auto v, notes->go_back(note, to, who(request), when));
    return json{{"version", std::move(v)}};
  }
  if (op == "name") {
    QIV_TRY(auto at, need(request, "at"));
    // As with folders, an empty name is passed on and not reported as missing.
    std::string name;
    if (auto it = request.find("name"); it != request.end() && it->is_string())
      name = it->get<std::string>();
    QIV_TRY_VOID(notes->name_version(note, at, name));
    return json::object();
  }
  // Ops that only folders have, such as "changes" and "take", end here as well.
  return support::fail("a note's versions don't do " + std::string(op));
}

}  // namespace

Result<json> act(const json& request) {
  QIV_TRY(auto op, need(request, "op"));
  // The notes keep their own locks: no store lock for them.
  if (auto note = given(request, "note")) return note_op(op, *note, request);
  // Held until the return, so the lookup, the op and `tell` run as one step against other holders.
  std::lock_guard guard(busy());
  auto versions = store();
  // Answered before "folder" is required, since this op covers all kept folders and names none.
  if (op == "kept") return kept_answer(versions);
  QIV_TRY(auto folder_text, need(request, "folder"));
  QIV_TRY(auto path, allowed(folder_text));
  // Has to come before the lookup below, which turns away a folder that isn't kept yet.
  if (op == "keep") {
    QIV_TRY(auto folder, versions.keep(path));
    QIV_TRY(auto saved, folder.save(who(request), "Started keeping versions"));
    tell(folder);
    return json{{"folder", folder.path().string()}, {"version", optional_version(saved)}};
  }
  QIV_TRY(auto found, versions.find(path));
  if (!found) return support::fail("versions of this folder aren't kept yet");
  QIV_TRY(auto answer, folder_op(op, *found, request));
  // Only ops that write are told; "list", "changes" and "lines" just read. A failed op has already
  // returned above, so it isn't told.
  if (op == "save" || op == "back" || op == "take" || op == "name") tell(*found);
  return answer;
}

Result<std::string> file(std::string_view folder, std::string_view at, std::string_view path) {
  std::lock_guard guard(busy());
  QIV_TRY(auto canon, allowed(folder));
  QIV_TRY(auto found, store().find(canon));
  if (!found) return support::fail("versions of this folder aren't kept");
  QIV_TRY(auto bytes, found->read(at, path));
  // A successful read can still find nothing at that path, which is reported apart from a read
  // error.
  if (!bytes) return support::fail("not in that version");
  return std::move(*bytes);
}

}  // namespace qiv_p2p_versions
