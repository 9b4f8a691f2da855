// Test helper: a home door on a checkout of the test's own (a temporary
// folder with ".git", a home.json given as text and files laid out by the
// test), and requests answered by it without a connection.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "home/door.h"
#include "host/door/door.h"

namespace qiv_p2p_host::door::testing {

// A request body given whole.
class TextBody final : public Body {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  Task<support::Result<std::size_t>> read(std::span<char> room) override {
    std::size_t n = std::min(room.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, room.data());
    at_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> length() const override { return text_.size() - at_; }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

struct Got {
  unsigned status = 0;
  Fields fields;
  std::string body;
  std::string field(std::string_view name) const { return std::string(fields.get(name).value_or("")); }
};

class DoorFixture : public ::testing::Test {
 protected:
  DoorFixture() {
    char tmpl[] = "/tmp/qiv-door-XXXXXX";
    root_ = std::filesystem::canonical(::mkdtemp(tmpl));
    std::filesystem::create_directories(root_ / ".git");
  }
  ~DoorFixture() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::filesystem::path& root() const { return root_; }

  void put(const std::filesystem::path& relative, std::string_view bytes) {
    auto p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // The door for this configuration; the computer is named "mini" and has
  // no interface addresses but loopback.
  void open(std::string_view config_text) {
    auto config = qiv_home::config::Config::parse(config_text);
    ASSERT_TRUE(config) << config.error().to_string();
    qiv_home::names::Names::Sources sources{[] { return std::optional<std::string>("mini"); },
                                            [] { return std::set<qiv_home::names::IpAddress>{}; }};
    auto home = qiv_home::door::Home::for_computer(root_, std::move(*config), "HM", sources);
    ASSERT_TRUE(home) << home.error().to_string();
    door_ = std::make_shared<Door>();
    door_->home = std::move(*home);
    door_->blocking = pool_.get_executor();
  }
  const std::shared_ptr<Door>& door() const { return door_; }

  static boost::asio::ip::tcp::endpoint from(std::string_view ip, std::uint16_t port = 50000) {
    return {boost::asio::ip::make_address(std::string(ip)), port};
  }

  // One request through `answer`; its body read whole.
  Got ask(std::string method, std::string target, std::map<std::string, std::string> fields = {},
          Visitor visitor = from("127.0.0.1"), std::string body = {}) {
    Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    for (auto& [name, value] : fields) request.fields.add(name, value);
    if (!body.empty()) request.body = std::make_unique<TextBody>(std::move(body));
    auto run = [](std::shared_ptr<Door> door, Request request, Visitor visitor) -> Task<Got> {
      Response r = co_await answer(*door, request, visitor);
      Got got{r.status, r.fields, r.whole};
      if (r.stream) {
        got.body.clear();
        std::array<char, 4096> room;
        for (;;) {
          auto n = co_await r.stream->read(room);
          if (!n || *n == 0) break;
          got.body.append(room.data(), *n);
        }
      }
      co_return got;
    };
    // The answer hops to the blocking pool and back: the context waits
    // for it.
    auto guard = boost::asio::make_work_guard(io_);
    std::optional<Got> got;
    boost::asio::co_spawn(boost::asio::make_strand(io_), run(door_, std::move(request), visitor),
                          [&](std::exception_ptr failure, Got answered) {
                            if (!failure) got = std::move(answered);
                            guard.reset();
                          });
    io_.restart();
    io_.run();
    if (!got) ADD_FAILURE() << "the answer ended by an exception";
    return got.value_or(Got{});
  }

 private:
  std::filesystem::path root_;
  // The pool ends first: its threads hold the context's strand a moment
  // after each hop back.
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<Door> door_;
};

}  // namespace qiv_p2p_host::door::testing
