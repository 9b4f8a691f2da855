// What remote help tells a helper about this computer, and the phone link:
// the facts object (the system, the processors and the install-readiness
// checker's own report, run as a child program and cut down to fit one
// signal message), percent-encoding, cutting text by characters, and the
// link that points a phone at the help pages with this computer's id,
// relay and name.
//
// `facts` blocks for as long as the checker runs (at most about a minute):
// run it on the blocking pool. The rest is pure. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qiv_p2p::help {

// The facts object's longest compact form while "check" holds the
// checker's output.
inline constexpr std::size_t kFactsLimit = 48 * 1024;
// How long the checker may run before it is killed.
inline constexpr std::chrono::seconds kCheckLimit{60};

// {"arch","check","computer","cpus","system"}; "check" is the checker's
// JSON output, else {"facts": its "facts" member or null} when that is too
// big, else "too big to send"; null when there is no checker or it gave
// nothing that reads as JSON. Never fails.
nlohmann::json facts();

// The checker program `facts` runs: QIV_CHECK as it stands; else
// "qiv-check" beside the running program; else the first PATH folder that
// holds it (empty entries, which would mean the working folder, are
// skipped). Only regular files count in the last two.
std::optional<std::filesystem::path> checker();

// The "check" member: `program`'s output as `facts` takes it, with
// `limit` in place of kCheckLimit and `around` as the rest of the facts
// object the size rule measures.
nlohmann::json check_with(const std::filesystem::path& program, std::chrono::seconds limit,
                          const nlohmann::json& around);

// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string enc(std::string_view text);

// The first `n` characters (code points) of UTF-8 text.
std::string cut(std::string_view text, std::size_t n);

// QIV_VISIT_BASE when set, UTF-8 and not empty; else the product's own
// address of the visit pages.
std::string visit_base();

// visit_base() + "#host=" + host + "&relay=" + enc(relay) + "&name=" +
// enc(name), then "&pass=" + enc(pass) when there is a pass.
std::string phone_link(std::string_view host, std::string_view relay, std::string_view name,
                       const std::optional<std::string>& pass);

}  // namespace qiv_p2p::help
