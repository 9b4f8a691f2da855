/*
 * Answers the three paths of pairing over one shared state, door.home->pairing. GET "/pair" starts
 * a code and gives the browser a token cookie; the page's script then asks "/pair/status" with
 * that cookie until the code is approved or gone. Approval comes by POST from a visitor standing
 * at Computer or Own, and a later status answer hands over the "qivhome" pass cookie. What matches
 * no branch ends at the 404.
 */
#include "host/door/pair_pages.h"

#include <fmt/format.h>

#include <array>

#include "home/page.h"
#include "home/pair.h"
#include "support/utf8.h"

namespace qiv_p2p_host::door {

namespace {

using qiv_home::config::Reach;

constexpr std::size_t kMaxCodeBody = 1024;

// Every two seconds the page reads the bare word from "/pair/status": "waiting" does nothing,
// "approved" opens the home page, and "gone" reloads the page, which starts a new code. A failed
// fetch is swallowed and the next tick tries again.
constexpr std::string_view kPoll =
    "<script>setInterval(async()=>{try{const r=await(await fetch('/pair/status',{cache:'no-store'})).text();"
    "if(r==='approved')location.href='/';if(r==='gone')location.reload()}catch(e){}},2000)</script>\n";

constexpr std::string_view kForm =
    "<form class=\"row\" method=\"post\" action=\"/pair/approve\"><input name=\"code\" autocomplete=\"off\" "
    "autocapitalize=\"characters\" maxlength=\"12\" autofocus aria-label=\"The code\" style=\"font:inherit;"
    "font-size:calc(40 * var(--t));letter-spacing:.2em;width:9em;padding:calc(10 * var(--u)) calc(16 * var(--u));"
    "background:var(--well, var(--deep));color:var(--ink);border:var(--hair) solid var(--line);"
    "border-radius:var(--radius)\"><button style=\"font:inherit;font-size:calc(24 * var(--t));"
    "padding:calc(12 * var(--u)) calc(28 * var(--u));background:var(--accent);color:var(--accent-ink);border:0;"
    "border-radius:var(--radius);cursor:pointer\">Let them in</button></form>\n";

constexpr std::string_view kBack = "<a href=\"/\">Back to this computer's home page</a>";
constexpr std::string_view kApproveLead =
    "Type the code on your visitor's screen. Their browser is then let in for twelve hours, as far as the "
    "house's pages and no further.";

// Adds no line feed, unlike plain(): the script compares the text with ===, so "approved\n" would
// not match.
Response word(std::string_view text) {
  Response r;
  r.fields.add("content-type", "text/plain; charset=utf-8");
  r.whole = std::string(text);
  return r;
}

// A cookie's text must be a header value; tokens and passes always are.
bool header_safe(std::string_view text) {
  // A carriage return or line feed would end the header line early, so only tab and 0x20 to 0x7e
  // pass.
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

Response approval_page(std::string_view lead) {
  // "GET" is passed even when this answers a POST, so that html() keeps the body.
  return html(qiv_home::page::fill("Let a visitor in", lead, kForm, kBack), "GET");
}

// The typed code out of a form body: after "code=" in the first piece that
// begins so; blanks for "%20" and "+"; nothing when another escape is left.
std::string typed_code(std::string_view body) {
  std::string text = support::utf8_lossy(body);
  std::string code;
  std::string_view rest = text;
  for (;;) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("code=")) {
      code = std::string(piece.substr(5));
      break;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  std::string out;
  // compare() stops at the end of the string, so a trailing "%2" is a mismatch and not an overrun.
  // "code=AB+C%20D&x=1" gives "AB C D"; "code=A%42" still holds a "%" after this and gives the
  // empty string.
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code.compare(i, 3, "%20") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += code[i];
    }
  }
  for (char& c : out)
    if (c == '+') c = ' ';
  if (out.find('%') != std::string::npos) return "";
  return out;
}

// At most `limit` bytes of the body; none when it is longer or unreadable.
Task<std::optional<std::string>> read_small(Body& body, std::size_t limit) {
  std::string out;
  // One byte more than kMaxCodeBody, so a single read can already show that the body is too long.
  std::array<char, 1025> room;
  for (;;) {
    auto n = co_await body.read(room);
    if (!n) co_return std::nullopt;
    if (*n == 0) co_return out;
    out.append(room.data(), *n);
    // Checked after each piece, so with a limit of 1024 at most 2049 bytes are ever held.
    if (out.size() > limit) co_return std::nullopt;
  }
}

}  // namespace

Task<Response> pair_pages(const Door& door, Request& request, const PairAsk& ask) {
  auto& pairing = door.home->pairing;
  const std::string_view secure = ask.secure ? "; Secure" : "";
  const std::string_view method = request.method;

  if (ask.path == "/pair" && method == "GET") {
    auto started = pairing.start();
    if (!started)
      co_return html(qiv_home::page::fill("Not now", "Too many codes are waiting. Try again in a few minutes.", "", ""),
                     method);
    Response r = html(qiv_home::page::fill(started->code,
                                           "Read this code to the person whose house this is. They type it on "
                                           "their own computer, and this page lets you in.",
                                           kPoll, "The code works once and is gone after five minutes."),
                      method);
    // The cookie lives 300 seconds, the five minutes the page names, and Path=/pair keeps it off
    // requests for other pages.
    r.fields.add("set-cookie",
                 fmt::format("{}={}; Path=/pair; Max-Age=300; HttpOnly; SameSite=Strict{}", "qivpair", started->token,
                             secure));
    co_return r;
  }

  if (ask.path == "/pair/status" && method == "GET") {
    auto token = qiv_home::pair::cookie(ask.cookies, "qivpair");
    // Without the token there is no code to ask about; "gone" makes the page reload and start
    // afresh.
    if (!token) co_return word("gone");
    auto status = pairing.status(*token, ask.host_name);
    if (std::holds_alternative<qiv_home::pair::Pending>(status)) co_return word("waiting");
    if (auto* approved = std::get_if<qiv_home::pair::Approved>(&status)) {
      Response r = word("approved");
      // Path=/ sends the pass along with requests for the door's other pages, where standing_of()
      // looks for it.
      std::string value = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax{}", "qivhome",
                                      approved->pass, qiv_home::pair::kPassLife, secure);
      if (header_safe(value)) r.fields.add("set-cookie", std::move(value));
      co_return r;
    }
    co_return word("gone");
  }

  // Any other standing falls through to the 404, as if the page did not exist; so does a method
  // other than GET and POST.
  if (ask.path == "/pair/approve" && (ask.standing == Reach::Computer || ask.standing == Reach::Own)) {
    if (method == "GET") co_return approval_page(kApproveLead);
    if (method == "POST") {
      if (auto origin = request.fields.visible("origin")) {
        if (*origin != fmt::format("http://{}", ask.host) && *origin != fmt::format("https://{}", ask.host))
          co_return plain(403, "Only this door's own page may send that.");
      }
      auto body = co_await read_small(*request.body, kMaxCodeBody);
      if (!body) co_return plain(413, "Too long for a code.");
      bool approved = pairing.approve(typed_code(*body));
      co_return approval_page(approved ? "Done. Their browser is let in now."
                                       : "That code is not waiting. It may have run out: ask them to open the page "
                                         "again for a new one.");
    }
  }
  co_return plain(404, "Not here.");
}

}  // namespace qiv_p2p_host::door
