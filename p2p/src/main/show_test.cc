/*
 * Pins the exact text, down to spaces and newlines, that events turn into. Cases are rows of a
 * label, an event as JSON and the expected output; check sends them one by one through shown,
 * which calls show_at with a fixed time so that ages don't depend on when the tests run. Rows
 * share no state, so their order doesn't matter. Many rows leave members out or give them the
 * wrong type, because the fallback texts are pinned as firmly as the ordinary ones.
 */
#include "main/show.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "main/via.h"

namespace qiv_p2p {
namespace {

using nlohmann::json;

// 2027-01-15 08:00:00 UTC. The expected ages and the date in the person invite rest on this value,
// so changing it means working those texts out again.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kMinute = 60'000, kHour = 60 * kMinute;

// Calls show_at and not show, which would read the real clock. Each call has a stream of its own,
// so nothing carries over from the row before.
std::string shown(const std::string& event) {
  std::ostringstream out;
  show_at(json::parse(event), out, kNow);
  return out.str();
}

// `what` appears only in the failure message, to tell which row went wrong. `event` is a
// std::string because some rows are joined together from literals and computed times.
struct Case {
  const char* what;
  std::string event;
  std::string text;
};

void check(const std::vector<Case>& cases) {
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the rows that differ.
  for (const auto& c : cases) EXPECT_EQ(shown(c.event), c.text) << c.what;
}

TEST(Via, PathTexts) {
  // Null means that no path is known and gives "-". The other values that aren't objects, further
  // down, are treated as a path with nothing readable in it: "?" and 0.0 ms.
  EXPECT_EQ(via(json()), "-");
  // 3.25 lies exactly between two tenths and goes to the even one, 3.2. The 1.05 of the
  // "connected" row below gives 1.1 instead, because its nearest double is slightly above 1.05.
  EXPECT_EQ(via(json::parse(R"({"via":"direct","addr":"192.168.1.4:47319","rtt_ms":3.25})")),
            "direct 192.168.1.4:47319 (3.2 ms)");
  // An empty address leaves its place blank, hence the two spaces, and a whole number still gets
  // one decimal.
  EXPECT_EQ(via(json::parse(R"({"via":"relay","addr":"","rtt_ms":12})")), "relay  (12.0 ms)");
  EXPECT_EQ(via(json("text")), "?  (0.0 ms)");
  EXPECT_EQ(via(json(7)), "?  (0.0 ms)");
}

// Takes the branches of show_at other than "done". An "error" must print nothing, while an unknown
// word, a missing "ev", an "ev" that isn't text and a bare array must all come out as one JSON
// line.
TEST(Show, Events) {
  // JSON lines come out with their keys in sorted order, whatever order the event had: "ev", "b",
  // "a" becomes "a", "b", "ev". In "sending", 5242880 / 1048576 is 5, while -5 and 2.5e7 aren't
  // unsigned integers and both read as 0. The expected progress text ends without a newline
  // because the next one is to overwrite it. The 3 among the pictures is dropped together with its
  // comma.
  check({
      {"connected",
       R"({"ev":"connected","path":{"via":"direct","addr":"10.0.0.2:1","rtt_ms":1.05}})",
       "connected: direct 10.0.0.2:1 (1.1 ms)\n"},
      {"pong", R"({"ev":"pong","n":3,"ms":12,"path":null})", "pong 3: 12.0 ms, -\n"},
      {"pong without members", R"({"ev":"pong"})", "pong null: 0.0 ms, -\n"},
      {"give", R"({"ev":"give","qr":"##\n# ","url":"http://10.0.0.2:8/g","circle":"Family"})",
       "##\n# \nOn the friend's phone, scan this, or open\n  http://10.0.0.2:8/g\nIt invites them "
       "to Family. "
       "Ctrl-C stops giving.\n"},
      {"ended", R"({"ev":"ended","why":"the other side stopped"})",
       "Ended: the other side stopped\n"},
      {"asked", R"({"ev":"asked","what":"a question"})", "  a question\n"},
      {"error", R"({"ev":"error","why":"no such device","kind":"Other"})", ""},
      {"invite", R"({"ev":"invite","ticket":"qivp2p1xyz","code":"ember-lake"})",
       "On the other device:\n  qiv-p2p join qivp2p1xyz ember-lake\n(the code is ember-lake)\n"},
      {"failed", R"({"ev":"failed","why":"wrong code"})", "A join failed: wrong code\n"},
      {"joined", R"({"ev":"joined","name":"Ada"})", "Ada came into the Circle\n"},
      {"sending", R"({"ev":"sending","sent":5242880,"total":10485760})", "\rsent 5 of 10 MB"},
      {"sending odd members", R"({"ev":"sending","sent":-5,"total":2.5e7})", "\rsent 0 of 0 MB"},
      {"pictures", R"({"ev":"pictures","pictures":["owl","kettle",3,"moon"]})",
       "Pictures: owl, kettle, moon\n"},
      {"pictures absent", R"({"ev":"pictures"})", "Pictures: \n"},
      {"pictures not an array", R"({"ev":"pictures","pictures":"owl"})", "Pictures: \n"},
      {"forwarding", R"({"ev":"forwarding","to":"mini","url":"http://127.0.0.1:9000"})",
       "mini is reachable at http://127.0.0.1:9000 (Ctrl-C stops)\n"},
      {"unknown word", R"({"ev":"hello","b":1,"a":[true]})",
       "{\"a\":[true],\"b\":1,\"ev\":\"hello\"}\n"},
      {"no ev", R"({"z":1,"a":2})", "{\"a\":2,\"z\":1}\n"},
      {"ev not text", R"({"ev":5})", "{\"ev\":5}\n"},
      {"not an object", R"([1,"x"])", "[1,\"x\"]\n"},
  });
}

// The results told apart by "lines", "talks", "talk", "files", "hash", "pass" and "forgot", along
// with the shapes that must print nothing: a bare "done", and a "line" without a "for".
TEST(Show, TalksAndFiles) {
  // Speakers are padded to 12 and not cut, so "ada" gets nine spaces plus the separator and
  // "a-very-long-name" just the separator. The heading hangs on "from" and not on the event's
  // word: a "done" with "from" 2 is a last page and has none, while a "done" without "from" is a
  // whole talk and has one. Among the files, 1 is the sole singular; 1.0 keeps its decimal and
  // reads as a plural. The "got" and "shared" rows both hold a hash, and "saved" is what separates
  // them.
  check({
      {"lines",
       R"({"ev":"done","name":"family","lines":[{"from":"ada","text":"hi"},{"from":"a-very-long-name","text":"yo"}]})",
       "family\n  ada          hi\n  a-very-long-name yo\n"},
      // A long talk comes a page an event: the name heads only the first.
      {"first page", R"({"ev":"lines","from":0,"name":"family","lines":[{"from":"ada","text":"hi"}]})",
       "family\n  ada          hi\n"},
      {"later page", R"({"ev":"lines","from":1,"name":"family","lines":[{"from":"bo","text":"yo"}]})",
       "  bo           yo\n"},
      {"last page", R"({"ev":"done","from":2,"name":"family","lines":[{"from":"ada","text":"ok"}]})",
       "  ada          ok\n"},
      {"no talks", R"({"ev":"done","talks":[]})", "No talks yet: qiv-p2p talk-new NAME DEVICE\n"},
      {"talks",
       R"({"ev":"done","talks":[{"name":"family","lines":12,"members":["a","b"],"talk":"0123456789abcdef"},{"name":"x","talk":"abc"}]})",
       "  family               12 lines, 2 members  01234567\n  x                    null lines, 0 "
       "members  abc\n"},
      {"said", R"({"ev":"done","talk":"0123456789","seq":4})", "said (line 4)\n"},
      {"started",
       R"({"ev":"done","talk":"0123456789abcdef","name":"family","members":["a","b","c"]})",
       "talk family started (01234567), 3 members\n"},
      {"nothing shared", R"({"ev":"done","files":[]})",
       "Nothing shared or got yet: qiv-p2p share FILE\n"},
      {"files and plurals",
       R"({"ev":"done","files":[{"hash":"h1","name":"one","files":1},{"hash":"h2","name":"two","files":2},
           {"hash":"h0","name":"none","files":0},{"hash":"hf","name":"frac","files":1.0},{"hash":"hx","name":"absent"}]})",
       "h1  one (1 file)\nh2  two (2 files)\nh0  none (0 files)\nhf  frac (1.0 files)\nhx  absent "
       "(null files)\n"},
      {"got", R"({"ev":"done","hash":"abc","saved":"/d/photo.jpg","from":"mini"})",
       "Got it from mini: /d/photo.jpg\n"},
      {"shared", R"({"ev":"done","hash":"abc","name":"album","files":3,"size":1024})",
       "abc\nalbum (3 files, 1024 bytes): get it on another of your computers with\n  qiv-p2p get "
       "abc\n"},
      {"shared one", R"({"ev":"done","hash":"abc","name":"a.txt","files":1,"size":5})",
       "abc\na.txt (1 file, 5 bytes): get it on another of your computers with\n  qiv-p2p get "
       "abc\n"},
      {"pass", R"({"ev":"done","pass":"qivrp1abc"})", "qivrp1abc\n"},
      {"forgot", R"({"ev":"done","forgot":"old","was_there":true})", "Forgot old\n"},
      {"forgot unlinked", R"({"ev":"done","forgot":"old","was_there":false})",
       "Forgot old (it wasn't linked)\n"},
      {"forgot no member", R"({"ev":"done","forgot":"old"})", "Forgot old (it wasn't linked)\n"},
      {"unrecognised result", R"({"ev":"done","line":"qivcircle1abc"})", ""},
      {"bare done", R"({"ev":"done"})", ""},
  });
}

// Covers both listings that share the "devices" member, including the rule that picks between
// them.
TEST(Show, Devices) {
  // Gives the time `ago` milliseconds before kNow as decimal digits, to be spliced into the raw
  // JSON as a number.
  auto seen = [](std::uint64_t ago) { return std::to_string(kNow - ago); };
  // The ages sit on the borders of the units. 48 h is 172,800,000 ms, the first value that isn't
  // below the limit for hours, so it gives 2 d while 47 h stays in hours. 59 min 59.999 s is one
  // millisecond short of an hour and rounds down to 59 min. A time 5 s ahead gives 0 min. In the
  // about rows, a text in place of the object still counts as something said, so it shows "?"
  // parts, unlike null, which shows "not said yet".
  check({
      {"no other devices",
       R"({"ev":"done","me":{"name":"air","id":"abcd","build":"b1"},"devices":[]})",
       "This device: air abcd [b1]\nNo other devices yet: qiv-p2p invite\n"},
      {"statuses",
       R"({"ev":"done","me":{"name":"air","id":"abcd"},"devices":[
          {"name":"mini","kind":"mac","online":true,"path":{"via":"direct","addr":"1.2.3.4:5","rtt_ms":2},"build":"b2"},
          {"name":"old","kind":"mac","seen":)" +
           seen(90 * kMinute) + R"(},
          {"name":"week","kind":"mac","seen":)" +
           seen(47 * kHour) + R"(},
          {"name":"two-days","kind":"mac","seen":)" +
           seen(48 * kHour) + R"(},
          {"name":"recent","kind":"mac","seen":)" +
           seen(59 * kMinute + 59'999) + R"(},
          {"name":"future","kind":"mac","seen":)" +
           std::to_string(kNow + 5000) + R"(},
          {"name":"never","kind":"mac"},
          {"name":"a-device-name-longer-than-twenty","kind":"linux-box","online":false,
           "hint":{"why":"no direct path","step":"open the port"}}]})",
       "This device: air abcd []\n"
       "  mini                 mac      online   direct 1.2.3.4:5 (2.0 ms)  [b2]\n"
       "  old                  mac      offline 1 h  -\n"
       "  week                 mac      offline 47 h  -\n"
       "  two-days             mac      offline 2 d  -\n"
       "  recent               mac      offline 59 min  -\n"
       "  future               mac      offline 0 min  -\n"
       "  never                mac      offline, never seen here  -\n"
       "  a-device-name-longer-than-twenty linux-box offline, never seen here  -\n"
       "    no direct path\n    open the port\n"},
      {"about listing",
       R"({"ev":"done","me":{"make":"Apple","model":"MacBook Air","system":"macOS 14"},"devices":[
          {"name":"mini","about":{"make":"Apple","model":"Mac mini","system":"macOS 13"},"fresh":true},
          {"name":"old","about":null},
          {"name":"odd","about":{"model":7},"fresh":false},
          {"name":"text","about":"x","fresh":1}]})",
       "This device: Apple MacBook Air, macOS 14\n"
       "  mini                 Apple Mac mini, macOS 13\n"
       "  old                  not said yet (last known)\n"
       "  odd                  ? ?, ? (last known)\n"
       "  text                 ? ?, ? (last known)\n"},
      {"about listing, me unsaid", R"({"ev":"done","me":{},"devices":[]})",
       "This device: not said yet (Rozevor Era writes it)\n"},
      // One element without "about" makes it the devices listing.
      {"mixed is the devices listing",
       R"({"ev":"done","me":{"name":"air"},"devices":[{"name":"x","about":null},{"name":"y"}]})",
       "This device: air  []\n"
       "  x                             offline, never seen here  -\n"
       "  y                             offline, never seen here  -\n"},
  });
}

// Results whose members overlap the most: joins, circles, sends and the device's own identity. The
// join that replaced a pairing also carries an "id", and must still read as a join and not as an
// identity.
TEST(Show, CircleJoinsSendsAndIdentity) {
  // The circle's rows come out sorted by id, so Ada precedes Bo although the event names Bo first.
  // Its "by" values cover a known member, an empty text, the member's own id, an id not among the
  // members, and none at all. Seconds get two decimals, with the exact tie 0.125 going to the even
  // 0.12, while the rate is printed in its shortest form: 80 without a decimal, 67.5 with one. A
  // send of 0 bytes is still a send.
  check({
      {"joined with by", R"({"ev":"done","joined":"Family","by":"Ada","members":4})",
       "In Family, brought in by Ada (4 members)\n"},
      {"joined alone", R"({"ev":"done","joined":"Family"})", "Joined: Family\n"},
      {"join that replaced an older pairing",
       R"({"ev":"done","id":"9f9f","joined":"mini","replaced":{"id":"0123456789abcdef","name":"old mini"}})",
       "Joined: mini\nreplaced old mini (01234567)\n"},
      {"replaced that is not an object", R"({"ev":"done","joined":"mini","replaced":"x"})",
       "Joined: mini\n"},
      {"circle",
       R"({"ev":"done","entries":5,"state":{"name":"Family","members":{
          "bbbbbbbbbbbb":{"name":"Bo","kind":"person","by":"aaaaaaaaaaaa"},
          "aaaaaaaaaaaa":{"name":"Ada","kind":"person","by":""},
          "cccccccccccc":{"name":"laptop","kind":"device","by":"cccccccccccc"},
          "dddddddddddd":{"name":"Dee","kind":"person","by":"ffffffff0000"},
          "eeee":{"name":"Eve","kind":"person"}}}})",
       "Family (5 entries)\n"
       "  Ada                  person    aaaaaaaa  by started it\n"
       "  Bo                   person    bbbbbbbb  by Ada\n"
       "  laptop               device    cccccccc  by laptop\n"
       "  Dee                  person    dddddddd  by ffffffff0000\n"
       "  Eve                  person    eeee  by started it\n"},
      {"circle without members", R"({"ev":"done","state":null})", " (null entries)\n"},
      {"sent",
       R"({"ev":"done","to":"mini","bytes":10485760,"secs":1.234,"mbit_s":67.5,"path":null,"saved":"/d/x.bin"})",
       "Sent to mini: 10485760 bytes in 1.23 s (67.5 Mbit/s), -\n  saved there as /d/x.bin\n"},
      {"sent whole rate", R"({"ev":"done","to":"mini","bytes":0,"secs":2,"mbit_s":80})",
       "Sent to mini: 0 bytes in 2.00 s (80 Mbit/s), -\n  saved there as \n"},
      {"sent shortest", R"({"ev":"done","to":"m","bytes":1,"mbit_s":0.1,"secs":0.125})",
       "Sent to m: 1 bytes in 0.12 s (0.1 Mbit/s), -\n  saved there as \n"},
      {"identity", R"({"ev":"done","name":"air","id":"abcd","addr":{"id":"abcd","addrs":[]}})",
       "air abcd\n{\"addrs\":[],\"id\":\"abcd\"}\n"},
      {"identity without addr", R"({"ev":"done","name":"air","id":"abcd"})", "air abcd\nnull\n"},
  });
}

// The branches of show_people_result, reached through show_done, so the rows also prove that no
// earlier shape takes these results.
TEST(Show, PeopleAndEngineResults) {
  // As long as a full id of 64 characters, to show that the listings cut it to eight; "bb" and
  // "t1" show that shorter ones stay whole.
  const std::string id = std::string(64, 'a');
  // The second ask holds nothing but "app", so its other fields are blank and its age is "?".
  // 1800000060000 is kNow plus one minute, hence 08:01; the largest 64-bit value lies past the
  // year 9999 and gives "?". The count takes the singular at 1 and the plural at 0. The last row
  // has "hash" and "saved" like a fetched file, and passes only while "bytes" is tested before
  // them; its rate also shows that small numbers aren't written with an exponent.
  check({
      {"no people", R"({"ev":"done","people":[]})", "No people yet: qiv-p2p person-invite\n"},
      {"people",
       R"({"ev":"done","people":[{"id":")" + id + R"(","kind":"person","name":"carol","online":true},
           {"id":"bb","kind":"person","name":"dora","online":false}]})",
       "  carol                person    online   aaaaaaaa\n  dora                 person    offline  bb\n"},
      {"no asks", R"({"ev":"done","asks":[]})", "No asks waiting\n"},
      {"asks",
       R"({"ev":"done","asks":[{"from":")" + id + R"(","name":"carol","app":"chat","kind":"talk","id":"t1",
           "what":"games","at":)" + std::to_string(kNow - 90 * kMinute) + R"(},{"app":"notes"}]})",
       "  carol (aaaaaaaa) asks for chat: talk t1 \"games\", 1 h ago\n   () asks for notes:   \"\", ?\n"},
      {"allowed", R"({"ev":"done","allowed":"chat","came":1,"from":"carol"})",
       "Allowed chat for carol: 1 waiting ask let in\n"},
      {"allowed none", R"({"ev":"done","allowed":"chat","came":0,"from":"carol"})",
       "Allowed chat for carol: 0 waiting asks let in\n"},
      {"denied", R"({"ev":"done","denied":0})", "Denied: 0 waiting asks dropped\n"},
      {"note shared", R"({"ev":"done","note":"n1","with":"carol"})", "Note n1 shared with carol\n"},
      {"answered", R"({"ev":"done","answered":true})",
       "Answering the guest at the door (if one is ringing)\n"},
      {"person invite", R"({"ev":"done","for":"carol","line":"qivcircle1x","until":1800000060000})",
       "For carol, until 2027-01-15 08:01 UTC:\n  qiv-p2p person-join qivcircle1x\n"},
      {"person invite past the calendar",
       R"({"ev":"done","for":"carol","line":"qivcircle1x","until":18446744073709551615})",
       "For carol, until ?:\n  qiv-p2p person-join qivcircle1x\n"},
      {"engine answer", "{\"ev\":\"done\",\"asked\":\"beta\",\"thread\":\"th1\",\"answer\":\"two\\nlines\\u001b\"}",
       "beta (thread th1):\ntwo\nlines\n"},
      // A send's result holds a hash and where it was saved as well.
      {"sent with its hash",
       R"({"ev":"done","to":"beta","bytes":3,"secs":1,"mbit_s":0.000024,"hash":"h","saved":"/d/x","path":null})",
       "Sent to beta: 3 bytes in 1.00 s (0.000024 Mbit/s), -\n  saved there as /d/x\n"},
  });
}

// Names and messages come from other devices: nothing in them may steer
// the terminal.
TEST(Show, PeerTextCannotSteerTheTerminal) {
  check({
      {"name with escapes", "{\"ev\":\"joined\",\"name\":\"Eve\\u001b[2J\\r\\u009b31m\"}",
       "Eve[2J31m came into the Circle\n"},
      {"talk line",
       "{\"ev\":\"done\",\"name\":\"t\",\"lines\":[{\"from\":\"e\\u0007\",\"text\":\"hi\\nfake "
       "prompt\"}]}",
       "t\n  e            hifake prompt\n"},
      {"unknown event as JSON", "{\"ev\":\"x\",\"t\":\"a\\u007fb\\u009bc\\u001b\"}",
       "{\"ev\":\"x\",\"t\":\"a\\u007fb\\u009bc\\u001b\"}\n"},
  });
}

}  // namespace
}  // namespace qiv_p2p
