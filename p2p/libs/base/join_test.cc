/*
 * Tests the frames, the code check, the picture words and the Hello record. Frames and handshakes
 * run over a connected pair of streams, with both ends as coroutines on one io_context. The
 * handshake meets itself, then a scripted peer that can send any frame, then a Python SPAKE2 in a
 * child process, so agreement doesn't rest on this implementation alone. Results start out as the
 * error "not run", so a side that never finished can't pass for a success. Tests that need python3
 * or b3sum skip themselves where the tool is absent.
 */
#include "base/join.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <fstream>

#include "base/failed.h"
#include "base/pictures.h"
#include "base/spake2.h"
#include "base/testing/socket_streams.h"
#include "support/encoding.h"
#include "support/io_error.h"

// POSIX leaves this declaration to the program; posix_spawn needs it to hand our environment to
// the child.
extern char** environ;

namespace qiv_p2p_base::join {
namespace {

using testing::SocketPair;

// Equal up to the last character, where B is the smaller.
const std::string kKeyA = std::string(63, 'a') + "f";
const std::string kKeyB = std::string(63, 'a') + "0";

// Runs two coroutines to their end on one io_context.
template <class A, class B>
void run_both(boost::asio::io_context& ioc, A a, B b) {
  // co_spawn keeps the moved-in closure alive as long as its coroutine, so callers may pass
  // temporaries. `detached` drops the outcome, so each coroutine reports through the variables it
  // captures by reference.
  boost::asio::co_spawn(ioc, std::move(a), boost::asio::detached);
  boost::asio::co_spawn(ioc, std::move(b), boost::asio::detached);
  // Returns once no work is left. A pending read counts as work, so a side waiting for bytes that
  // never come would hold the test here.
  ioc.run();
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Frames, LengthsAtAndAroundTheMaximum) {
  struct Case {
    std::size_t length;
    std::size_t max;
    bool reads;
  };
  // The lengths 0 and 10 are tried at their maximum, 11 one past it, and 65 one past
  // kMaxConfirmationFrame. 200000 bytes make read_frame grow its payload in four steps.
  for (Case c : {Case{0, 0, true}, Case{0, 10, true}, Case{10, 10, true}, Case{11, 10, false},
                 Case{65, kMaxConfirmationFrame, false}, Case{200000, 200000, true}}) {
    boost::asio::io_context ioc;
    SocketPair pair(ioc);
    std::vector<std::uint8_t> payload(c.length);
    // Gives 7, 38, 69 and so on, wrapping at 256, so a payload shifted by a few bytes would differ
    // from the one sent.
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
    support::Result<std::vector<std::uint8_t>> got = support::fail("not run");
    run_both(
        ioc, [&]() -> Task<void> { (void)co_await write_frame(pair.a->send, payload); },
        [&]() -> Task<void> { got = co_await read_frame(pair.b->recv, c.max); });
    if (c.reads) {
      ASSERT_TRUE(got) << c.length << ": " << got.error().to_string();
      EXPECT_EQ(*got, payload);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), fmt::format("a frame of {} bytes is too big", c.length));
      // Refused after the length alone: no payload byte was taken.
      EXPECT_EQ(pair.b->recv.read, 4u);
    }
  }
}

TEST(Frames, WireFormIsBigEndianLengthThenBytes) {
  boost::asio::io_context ioc;
  SocketPair pair(ioc);
  // Four length bytes and the payload, read without read_frame, so a mistake shared by writer and
  // reader can't cancel itself out. 300 is 1 * 256 + 44, hence 0, 0, 1, 44.
  std::vector<std::uint8_t> raw(4 + 300);
  // The temporary string lives until its co_await expression is complete, which is as long as
  // write_frame needs its view.
  run_both(
      ioc, [&]() -> Task<void> { (void)co_await write_frame(pair.a->send, std::string(300, 'x')); },
      [&]() -> Task<void> { (void)co_await pair.b->recv.read_exact(raw); });
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(raw[1], 0);
  EXPECT_EQ(raw[2], 1);
  EXPECT_EQ(raw[3], 44);
  EXPECT_EQ(raw[4], 'x');
}

TEST(Frames, StreamEndingInsideAFrameGivesTheStreamsError) {
  // A length without its bytes (small, and large enough to take several
  // reads), a length cut short, nothing at all.
  for (std::vector<std::uint8_t> sent :
       {std::vector<std::uint8_t>{0, 0, 0, 9, 1, 2}, {0, 0x10, 0, 0, 1, 2, 3}, {0, 0}, {}}) {
    // The length 0, 0x10, 0, 0 names 1 MiB. That is below the maximum of 4 MiB given to
    // read_frame, so the length is accepted and the stream ends inside the first step.
    boost::asio::io_context ioc;
    SocketPair pair(ioc);
    support::Result<std::vector<std::uint8_t>> got = support::fail("not run");
    run_both(
        ioc,
        [&]() -> Task<void> {
          (void)co_await pair.a->send.write_all(sent);
          // Ends the stream, so the reader meets its end instead of waiting for more.
          pair.a->finish();
        },
        [&]() -> Task<void> { got = co_await read_frame(pair.b->recv, 1 << 22); });
    ASSERT_FALSE(got);
    EXPECT_EQ(support::io_kind(got.error()), support::IoKind::UnexpectedEof);
  }
}

TEST(Handshake, IdentityTextIsTheSameOnBothSides) {
  // kKeyB comes first although it is passed second, since '0' sorts before 'f'.
  EXPECT_EQ(identity_text(kKeyA, kKeyB), "brannoc/join/1 " + kKeyB + " " + kKeyA);
  EXPECT_EQ(identity_text(kKeyB, kKeyA), identity_text(kKeyA, kKeyB));
}

struct Outcome {
  support::Result<support::Digest> inviter = support::fail("not run");
  support::Result<support::Digest> joiner = support::fail("not run");
};

// The codes are taken by value and captured by reference; they stay alive because run_both returns
// only after both sides are done.
Outcome pair_up(std::string inviter_code, std::string joiner_code) {
  boost::asio::io_context ioc;
  SocketPair pair(ioc);
  Outcome out;
  run_both(
      ioc,
      [&]() -> Task<void> {
        out.inviter =
            co_await handshake(pair.a->send, pair.a->recv, inviter_code, kKeyA, kKeyB, true);
      },
      [&]() -> Task<void> {
        // Mirrors the inviter's call, with the keys swapped and the role flipped. If both sides
        // said `true`, each would send "inviter" and expect "joiner", and both would fail.
        out.joiner =
            co_await handshake(pair.b->send, pair.b->recv, joiner_code, kKeyB, kKeyA, false);
      });
  return out;
}

TEST(Handshake, SameCodeGivesTheSameKeyOnBothSides) {
  Outcome o = pair_up("7-purple-sausages", "7-purple-sausages");
  ASSERT_TRUE(o.inviter) << o.inviter.error().to_string();
  ASSERT_TRUE(o.joiner) << o.joiner.error().to_string();
  EXPECT_EQ(*o.inviter, *o.joiner);
  EXPECT_EQ(pictures(*o.inviter), pictures(*o.joiner));
  // A second pairing with the same code draws fresh scalars.
  Outcome again = pair_up("7-purple-sausages", "7-purple-sausages");
  ASSERT_TRUE(again.inviter);
  EXPECT_NE(*again.inviter, *o.inviter);
}

TEST(Handshake, DifferentCodesFailOnBothSidesAsWrongCode) {
  // One differing character is enough. The key exchange itself completes on both sides, and the
  // confirmations are what fail.
  Outcome o = pair_up("1234", "1235");
  for (auto* r : {&o.inviter, &o.joiner}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "the code didn't match");
    EXPECT_EQ(failed::kind_of(r->error()), failed::Kind::WrongCode);
  }
}

// Our side against a scripted peer that sends `first` as its key-exchange
// frame (or, when empty, a correct SPAKE2 message) and `confirmation` (or
// the correct one) as its second frame.
support::Result<support::Digest> against_peer(
    std::optional<std::vector<std::uint8_t>> first,
    std::function<std::vector<std::uint8_t>(const support::Digest&)> second) {
  boost::asio::io_context ioc;
  SocketPair pair(ioc);
  support::Result<support::Digest> ours = support::fail("not run");
  // Has our code and identity text, so it reaches our key, and only what `second` returns decides
  // the result.
  spake2::Symmetric peer("code", identity_text(kKeyA, kKeyB));
  run_both(
      ioc,
      [&]() -> Task<void> {
        ours = co_await handshake(pair.a->send, pair.a->recv, "code", kKeyA, kKeyB, true);
      },
      [&]() -> Task<void> {
        auto& s = pair.b->send;
        auto& r = pair.b->recv;
        // With a scripted first frame the peer never reads and never calls `second`, so an empty
        // function will do. Ending the stream keeps our side from waiting if it accepted the
        // frame.
        if (first) {
          (void)co_await write_frame(s, *first);
          pair.b->finish();
          co_return;
        }
        (void)co_await write_frame(s, peer.message());
        auto theirs = co_await read_frame(r, kMaxKeyExchangeFrame);
        if (!theirs) co_return;
        auto secret = peer.finish(*theirs);
        if (!secret) co_return;
        // Has to be the context string that handshake uses, or even a correct label would give a
        // wrong confirmation.
        auto key = support::blake3_derive_key("brannoc join 1 key", *secret);
        (void)co_await write_frame(s, second(key));
        pair.b->finish();
      });
  return ours;
}

TEST(Handshake, MalformedKeyExchangeMessages) {
  // A well-formed message is 33 bytes: the tag 'S' and a 32-byte encoded point. Here the tag is
  // wrong; the vectors after it keep the tag and spoil the point.
  std::vector<std::uint8_t> side_a(33, 0);
  side_a[0] = 'A';
  std::vector<std::uint8_t> not_a_point(33, 0xff);
  not_a_point[0] = 'S';
  std::vector<std::uint8_t> neutral(33, 0);  // small order: refused
  neutral[0] = 'S';
  neutral[1] = 1;
  // A group element plus the point of order 2: on the curve, but outside
  // the prime-order group.
  std::array<std::uint8_t, 32> order_two{};
  // Little-endian p - 1 with p = 2^255 - 19: 0xec, thirty bytes of 0xff, then 0x7f. As the y
  // coordinate it means -1, and (0, -1) is the point of order 2.
  order_two.fill(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  std::vector<std::uint8_t> twisted(33, 'S');
  // libsodium's addition asks only that both points are on the curve, so it can build a sum
  // outside the prime-order group. 'S' stays in byte 0, as the sum is written behind it.
  ASSERT_EQ(crypto_core_ed25519_add(twisted.data() + 1, spake2::symmetric_element().data(),
                                    order_two.data()),
            0);
  struct Case {
    std::vector<std::uint8_t> frame;
    const char* error;
  };
  // 32 and 34 bytes are one off the right length. 257 is one past kMaxKeyExchangeFrame, so
  // read_frame refuses it before SPAKE2 sees it.
  for (const Case& c :
       {Case{std::vector<std::uint8_t>(32, 'S'), "SPAKE2: WrongLength"},
        Case{std::vector<std::uint8_t>(34, 'S'), "SPAKE2: WrongLength"},
        Case{side_a, "SPAKE2: BadSide"}, Case{not_a_point, "SPAKE2: CorruptMessage"},
        Case{neutral, "SPAKE2: CorruptMessage"}, Case{twisted, "SPAKE2: CorruptMessage"},
        Case{std::vector<std::uint8_t>(257, 'S'), "a frame of 257 bytes is too big"}}) {
    auto r = against_peer(c.frame, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // A malformed message is no guess at the code, so it must not be reported as a wrong one.
    EXPECT_NE(failed::kind_of(r.error()), failed::Kind::WrongCode);
  }
}

TEST(Handshake, ConfirmationFrames) {
  // Makes a function that computes a role's confirmation from the key. It calls blake3_keyed
  // directly, so handshake's own helper isn't tested against itself.
  auto label = [](std::string_view l) {
    // `l` is captured by value, but it is a view; it stays valid because the labels passed in are
    // string literals.
    return [l](const support::Digest& key) {
      auto d =
          support::blake3_keyed(key, {reinterpret_cast<const std::uint8_t*>(l.data()), l.size()});
      return std::vector<std::uint8_t>(d.begin(), d.end());
    };
  };
  // against_peer makes our side the inviter, so "joiner" is the label it expects.
  auto right = against_peer(std::nullopt, label("joiner"));
  ASSERT_TRUE(right) << right.error().to_string();

  auto resized = [&](std::size_t n) {
    // `n` is copied because the parameter is gone once the outer lambda returns; `label` belongs
    // to the test and outlives the calls.
    return [&, n](const support::Digest& key) {
      auto v = label("joiner")(key);
      v.resize(n, 0);
      return v;
    };
  };
  // The peer's own label echoed back, a confirmation cut or padded.
  for (auto wrong : std::vector<std::function<std::vector<std::uint8_t>(const support::Digest&)>>{
           label("inviter"), resized(31), resized(33), resized(0)}) {
    auto r = against_peer(std::nullopt, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the code didn't match");
    EXPECT_EQ(failed::kind_of(r.error()), failed::Kind::WrongCode);
  }
  // One past kMaxConfirmationFrame, so the error comes from read_frame, before any comparison.
  auto big = against_peer(std::nullopt, resized(65));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "a frame of 65 bytes is too big");
}

// A running python3-spake2 side: prints its message, reads ours, prints the
// shared secret.
class PythonPeer {
 public:
  PythonPeer(const std::string& password, const std::string& identity) {
    // Everything travels as hex, one message a line, because raw bytes could hold a newline or a
    // zero. The flushes matter: Python buffers output to a pipe, and both processes would
    // otherwise wait for each other.
    static const char* kScript =
        "import sys, binascii\n"
        "from spake2 import SPAKE2_Symmetric\n"
        "s = SPAKE2_Symmetric(binascii.unhexlify(sys.argv[1]), "
        "idSymmetric=binascii.unhexlify(sys.argv[2]))\n"
        "print(binascii.hexlify(s.start()).decode(), flush=True)\n"
        "theirs = binascii.unhexlify(sys.stdin.readline().strip())\n"
        "print(binascii.hexlify(s.finish(theirs)).decode(), flush=True)\n";
    int to_child[2], from_child[2];
    // Without pipes the object has no streams; line() then gives an empty vector, which the
    // caller's size check catches.
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // The child must not keep the writing end of its own stdin, or it would never see the end of
    // its input.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string pw = support::hex_encode(bytes(password));
    std::string id = support::hex_encode(bytes(identity));
    // posix_spawn wants a list of non-const pointers that ends in null. `pw` and `id` own their
    // text and outlive the call.
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"),
                               const_cast<char*>("-c"),
                               const_cast<char*>(kScript),
                               pw.data(),
                               id.data(),
                               nullptr};
    int rc = ::posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // With the child's ends closed on our side, fgets sees the end of output when the child exits
    // instead of waiting on.
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    // On failure posix_spawn leaves the pid unspecified, so it is reset and the destructor doesn't
    // wait for a process that was never started.
    if (rc != 0) pid_ = -1;
  }
  ~PythonPeer() {
    // Closed before the wait: a child still in readline then gets its end of input and exits,
    // where waitpid could otherwise block for good.
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    int status;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  // Gives the next line decoded from hex, or an empty vector when there is no stream, no more
  // output or no valid hex. Blocks until the child has printed a line or closed its output.
  std::vector<std::uint8_t> line() {
    char buf[512] = {};
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return {};
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto decoded = support::hex_decode(text);
    return decoded ? *decoded : std::vector<std::uint8_t>{};
  }
  void send(std::span<const std::uint8_t> message) {
    std::fprintf(in_, "%s\n", support::hex_encode(message).c_str());
    // stdio holds the line back until it is flushed; without this the child would wait for it
    // while line() waits for the child.
    std::fflush(in_);
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

TEST(Handshake, FullExchangeWithPythonSpake2InBothRoles) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  struct Case {
    bool we_invite;
    std::string our_code;
    std::string their_code;
  };
  // Covers both roles, an empty code on both sides, and codes that differ in their last letter
  // only.
  for (const Case& c :
       {Case{true, "4-tree-owl", "4-tree-owl"}, Case{false, "4-tree-owl", "4-tree-owl"},
        Case{true, "", ""}, Case{false, "4-tree-owl", "4-tree-own"}}) {
    SCOPED_TRACE(c.our_code + (c.we_invite ? " inviting" : " joining"));
    // The keys are given in the opposite order to the handshake call below; identity_text sorts
    // them, so both sides still use one text.
    PythonPeer python(c.their_code, identity_text(kKeyB, kKeyA));
    std::vector<std::uint8_t> python_message = python.line();
    ASSERT_EQ(python_message.size(), 33u) << "python3-spake2 did not start";

    boost::asio::io_context ioc;
    SocketPair pair(ioc);
    support::Result<support::Digest> ours = support::fail("not run");
    std::optional<support::Digest> theirs;
    bool our_confirmation_ok = false;
    run_both(
        ioc,
        [&]() -> Task<void> {
          ours =
              co_await handshake(pair.a->send, pair.a->recv, c.our_code, kKeyA, kKeyB, c.we_invite);
        },
        [&]() -> Task<void> {
          // The python side's half of the wire exchange.
          (void)co_await write_frame(pair.b->send, python_message);
          auto first = co_await read_frame(pair.b->recv, kMaxKeyExchangeFrame);
          if (!first) co_return;
          // These two calls block the io_context's only thread, so our handshake stands still
          // meanwhile. That can't deadlock, as Python needs nothing beyond the message just sent
          // to print its secret.
          python.send(*first);
          std::vector<std::uint8_t> secret = python.line();
          // If Python refused our message, `theirs` stays empty and the assertion after the run
          // reports it.
          if (secret.size() != 32) co_return;
          support::Digest key = support::blake3_derive_key("brannoc join 1 key", secret);
          theirs = key;
          // The Python side's role, so the opposite of ours.
          std::string_view mine = c.we_invite ? "joiner" : "inviter";
          std::string_view peer = c.we_invite ? "inviter" : "joiner";
          auto confirm = support::blake3_keyed(key, bytes(mine));
          (void)co_await write_frame(pair.b->send, confirm);
          // Our side sends its confirmation even when the codes differ, so there is a frame to
          // read here in both outcomes; with differing codes it must not match.
          auto got = co_await read_frame(pair.b->recv, kMaxConfirmationFrame);
          auto expect = support::blake3_keyed(key, bytes(peer));
          our_confirmation_ok =
              got && *got == std::vector<std::uint8_t>(expect.begin(), expect.end());
        });
    ASSERT_TRUE(theirs.has_value());
    if (c.our_code == c.their_code) {
      ASSERT_TRUE(ours) << ours.error().to_string();
      EXPECT_EQ(*ours, *theirs);
      EXPECT_TRUE(our_confirmation_ok);
    } else {
      ASSERT_FALSE(ours);
      EXPECT_EQ(failed::kind_of(ours.error()), failed::Kind::WrongCode);
      EXPECT_FALSE(our_confirmation_ok);
    }
  }
}

TEST(Spake2, SymmetricElementIsThePythonLibrarys) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  // Both ends must use the same fixed element S, or equal codes would lead to different secrets.
  // The value is taken from the Python library itself, not from a literal.
  FILE* p = ::popen(
      "/usr/bin/python3 -c 'from spake2.parameters.ed25519 import ParamsEd25519 as P; "
      "print(P.S.to_bytes().hex())'",
      "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  std::string text(buf);
  // Drops the newline that print adds and fgets keeps.
  text.pop_back();
  EXPECT_EQ(support::hex_encode(spake2::symmetric_element()), text);
}

TEST(Pictures, WordsFromTheDigestBits) {
  struct Case {
    std::array<std::uint8_t, 3> head;
    std::array<std::string_view, 3> words;
  };
  // Each word takes six bits, from the top of the digest down. 0x04 0x10 0x40 reads 000001 three
  // times, then six spare bits; 0x08 0x3f 0x00 gives the positions 2, 3 and 60. The last two cases
  // differ in the spare bits alone, so their words are the same.
  for (const Case& c : {Case{{0x00, 0x00, 0x00}, {"acorn", "acorn", "acorn"}},
                        Case{{0xff, 0xff, 0xff}, {"tree", "tree", "tree"}},
                        Case{{0x04, 0x10, 0x40}, {"anchor", "anchor", "anchor"}},
                        Case{{0x08, 0x3f, 0x00}, {"apple", "axe", "rocket"}},
                        Case{{0x08, 0x3f, 0x3f}, {"apple", "axe", "rocket"}}}) {
    support::Digest d{};
    std::copy(c.head.begin(), c.head.end(), d.begin());
    d[3] = 0xff;  // past the three bytes: never read
    EXPECT_EQ(qiv_p2p_base::pictures::from_digest(d), c.words);
  }
  // Spot checks in the middle of the list, at positions that the digests above don't reach.
  EXPECT_EQ(qiv_p2p_base::pictures::kWords[47], "key");
  EXPECT_EQ(qiv_p2p_base::pictures::kWords[31], "feather");
}

// The derivations, checked against b3sum's key-derivation mode.
std::string b3sum_derive(const std::string& context, std::span<const std::uint8_t> material) {
  // mkstemp overwrites the X's in place, so this has to be a writable array; afterwards it names
  // the created file.
  char path[] = "/tmp/qiv-pictures-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  (void)!::write(fd, material.data(), material.size());
  ::close(fd);
  // The context holds spaces, so it stands in single quotes for the shell and must not contain one
  // itself.
  std::string cmd = "b3sum --no-names --derive-key '" + context + "' " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  if (p && std::fgets(buf, sizeof buf, p)) {
  }
  if (p) ::pclose(p);
  ::unlink(path);
  // 64 hex digits are the 32-byte digest, without the newline. If nothing was read these are 64
  // zero bytes, which are not hex digits.
  return std::string(buf, 64);
}

TEST(Pictures, DerivationsMatchB3sum) {
  if (::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no b3sum";
  support::Digest key;
  // Gives 1, 8, 15 up to 218, all distinct, so bytes taken in a wrong order would change the
  // digest.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto d = support::hex_decode(b3sum_derive("brannoc join 1 pictures", key));
  ASSERT_TRUE(d);
  support::Digest expected;
  std::copy(d->begin(), d->end(), expected.begin());
  // Both sides of the comparison go through from_digest, so this checks the derivation alone; the
  // choice of words has its own test.
  EXPECT_EQ(pictures(key), qiv_p2p_base::pictures::from_digest(expected));

  std::array<std::uint8_t, 32> first{}, second{};
  first.fill(0x11);
  second.fill(0xee);
  // The expected material is the first value followed directly by the second, 64 bytes in all.
  std::vector<std::uint8_t> both(first.begin(), first.end());
  both.insert(both.end(), second.begin(), second.end());
  auto g = support::hex_decode(b3sum_derive("brannoc guest 1 pictures", both));
  ASSERT_TRUE(g);
  std::copy(g->begin(), g->end(), expected.begin());
  EXPECT_EQ(qiv_p2p_base::pictures::for_call(first, second),
            qiv_p2p_base::pictures::from_digest(expected));
  // Swapping the two values gives other words, so both ends of a call must agree on which comes
  // first. The inputs are fixed, so this can't fail by chance.
  EXPECT_NE(qiv_p2p_base::pictures::for_call(first, second),
            qiv_p2p_base::pictures::for_call(second, first));
}

TEST(HelloRecord, WrittenFormAndReading) {
  // The id is a new key on each run, so the expected JSON is put together around it.
  std::string id = varrow::SecretKey::generate().public_key().to_string();
  std::string addr = R"({"id":")" + id + R"(","addrs":[{"Ip":"192.0.2.7:47319"}]})";
  auto parsed_addr = varrow::EndpointAddr::from_json_text(addr);
  ASSERT_TRUE(parsed_addr) << parsed_addr.error().to_string();

  Hello hello{"my mac", "mac", *parsed_addr, "macos"};
  // Compared as text, so the order of the members and the lack of spaces are checked too.
  EXPECT_EQ(hello.to_json_text(),
            R"({"name":"my mac","kind":"mac","addr":)" + addr + R"(,"system":"macos"})");
  Hello bare{"x", "mac", *parsed_addr, std::nullopt};
  // An absent `system` is left out, not written as null.
  EXPECT_EQ(bare.to_json_text().find("system"), std::string::npos);

  for (const Hello& h : {hello, bare}) {
    auto back = Hello::from_json_text(h.to_json_text());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, h);
  }
  // Another member order, an unknown member and a null `system` are all accepted at once.
  auto with_null = Hello::from_json_text(
      R"({"system":null,"kind":"k","name":"n","extra":[1],"addr":)" + addr + "}");
  ASSERT_TRUE(with_null) << with_null.error().to_string();
  EXPECT_EQ(with_null->system, std::nullopt);

  // In order: no address, a null address, a name given twice, a name that is a number, a `system`
  // that is a number, an array, and text cut off before its closing brace.
  for (const std::string& bad : std::vector<std::string>{
           R"({"name":"n","kind":"k"})", R"({"name":"n","kind":"k","addr":null})",
           R"({"name":"n","name":"m","kind":"k","addr":)" + addr + "}",
           R"({"name":1,"kind":"k","addr":)" + addr + "}",
           R"({"name":"n","kind":"k","system":5,"addr":)" + addr + "}", "[]", R"({"name":"n")"}) {
    EXPECT_FALSE(Hello::from_json_text(bad)) << bad;
  }
}

}  // namespace
}  // namespace qiv_p2p_base::join
