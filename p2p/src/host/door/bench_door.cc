// bench-door: the home door beside nginx (Debian's package) serving the same
// 4 KB file and a listing of the same folder, at 100 concurrent kept-alive
// connections from wrk, in one run and inside a network of the bench's own
// (only lo). The door runs in this process as in the node: its accept loop
// on a runtime of two threads, its connections on two worker threads of
// its own; nginx gets two workers. Prints "figure: value unit" lines.
//
//   bench-door [SECONDS]   (each of the four measurements; default 5)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "home/door.h"
#include "host/door/connection.h"
#include "host/door/testing/http_client.h"
#include "serve/testing/nodes.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Load {
  double rps = 0, p99_ms = 0;
  bool ok = false;
};

// The output of a program run to its end.
std::optional<std::string> run_output(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench-door: %s failed:\n%s\n", args[0].c_str(), text.c_str());
    return std::nullopt;
  }
  return text;
}

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

Load wrk(std::uint16_t port, std::string_view path, int seconds) {
  Load load;
  auto out = run_output({"wrk", "-t2", "-c100", fmt::format("-d{}s", seconds), "--latency",
                         fmt::format("http://127.0.0.1:{}{}", port, path)});
  if (!out) return load;
  std::smatch m;
  if (std::regex_search(*out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) load.rps = std::stod(m[1]);
  if (std::regex_search(*out, m, std::regex(R"(\n\s*99%\s+([0-9.]+)(us|ms|s))")))
    load.p99_ms = to_ms(std::stod(m[1]), m[2]);
  // Every answer must have been a success for the figure to count.
  load.ok = load.rps > 0 && out->find("Non-2xx") == std::string::npos && out->find("Socket errors") == std::string::npos;
  if (!load.ok) std::fprintf(stderr, "bench-door: wrk on %s:\n%s\n", std::string(path).c_str(), out->c_str());
  return load;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::string why = qiv_p2p::serve::testing::enter_own_network(); !why.empty()) {
    std::fprintf(stderr, "bench-door: needs a network of its own: %s\n", why.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/bench-door-XXXXXX";
  const fs::path root = fs::canonical(::mkdtemp(tmpl));
  // nginx's workers run as another user: they must read the files too.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root / ".git");
  fs::create_directories(root / "docs");
  std::string file(4096, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  std::ofstream(root / "docs" / "4k.txt", std::ios::binary) << file;
  for (int i = 0; i < 40; ++i) {
    fs::create_directories(root / "apps" / fmt::format("app{:02}", i));
    std::ofstream(root / "apps" / fmt::format("app{:02}", i) / "index.html") << "<p>app</p>";
  }

  // The door, as the node runs it: two runtime threads, a blocking pool.
  auto config = qiv_home::config::Config::parse(
      R"({"routes": [{"path": "/docs/", "folder": "docs"}, {"path": "/apps/", "folder": "apps", "list": true}]})");
  auto home = qiv_home::door::Home::create(root, std::move(*config));
  if (!home) {
    std::fprintf(stderr, "bench-door: %s\n", home.error().to_string().c_str());
    return 1;
  }
  // The pool outlives the loops and whatever still waits on them.
  asio::thread_pool pool(4);
  asio::io_context io;
  auto door = std::make_shared<qiv_p2p_host::door::Door>();
  door->home = std::move(*home);
  door->blocking = pool.get_executor();
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t door_port = listener.local_endpoint().port();
  asio::co_spawn(io,
                 qiv_p2p_host::door::serve(door, std::move(listener), std::make_shared<qiv_p2p_host::door::Workers>(2)),
                 asio::detached);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  // nginx on the same files, with a configuration of the bench's own.
  const std::uint16_t nginx_port = free_port();
  fs::create_directories(root / "nginx");
  std::ofstream(root / "nginx" / "nginx.conf") << fmt::format(
      "worker_processes 2;\ndaemon off;\npid {0}/nginx/nginx.pid;\nerror_log {0}/nginx/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n access_log off;\n sendfile on;\n tcp_nopush on;\n keepalive_requests 1000000;\n"
      " client_body_temp_path {0}/nginx/body;\n proxy_temp_path {0}/nginx/proxy;\n"
      " fastcgi_temp_path {0}/nginx/fastcgi;\n uwsgi_temp_path {0}/nginx/uwsgi;\n scgi_temp_path {0}/nginx/scgi;\n"
      " server {{\n  listen 127.0.0.1:{1};\n  root {0};\n  location /docs/ {{ }}\n"
      "  location /apps/ {{ autoindex on; }}\n }}\n}}\n",
      root.string(), nginx_port);
  pid_t nginx = ::fork();
  if (nginx == 0) {
    std::string conf = (root / "nginx" / "nginx.conf").string();
    std::string prefix = (root / "nginx").string() + "/";
    ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", prefix.c_str(), nullptr);
    ::_exit(127);
  }

  int status = 0;
  auto stop = [&] {
    if (nginx > 0) {
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  };

  // Both answer the same bytes before anything is measured.
  using qiv_p2p_host::door::testing::fetch;
  const std::string ask = "GET /docs/4k.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool nginx_up = false;
  for (int i = 0; i < 300 && !nginx_up; ++i) {
    nginx_up = fetch(nginx_port, ask).status == 200;
    if (!nginx_up) std::this_thread::sleep_for(20ms);
  }
  auto from_nginx = fetch(nginx_port, ask);
  auto from_door = fetch(door_port, ask);
  if (!nginx_up || from_nginx.body != file || from_door.body != file) {
    std::ifstream log(root / "nginx" / "error.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "bench-door: the door and nginx do not both serve the file (nginx %u %s, door %u %s)\n%s",
                 from_nginx.status, from_nginx.error.c_str(), from_door.status, from_door.error.c_str(), text.c_str());
    stop();
    return 1;
  }

  std::printf("bench-door: 4 KB file and a listing of 40 folders, wrk -t2 -c100, %d s each, 127.0.0.1\n", seconds);
  Load door_file = wrk(door_port, "/docs/4k.txt", seconds);
  Load nginx_file = wrk(nginx_port, "/docs/4k.txt", seconds);
  Load door_list = wrk(door_port, "/apps/", seconds);
  Load nginx_list = wrk(nginx_port, "/apps/", seconds);
  if (!door_file.ok || !nginx_file.ok || !door_list.ok || !nginx_list.ok) status = 1;

  std::printf("door file: %.0f requests/s\n", door_file.rps);
  std::printf("door file p99: %.2f ms\n", door_file.p99_ms);
  std::printf("nginx file: %.0f requests/s\n", nginx_file.rps);
  std::printf("nginx file p99: %.2f ms\n", nginx_file.p99_ms);
  std::printf("door file beside nginx: %.2f x\n", nginx_file.rps > 0 ? door_file.rps / nginx_file.rps : 0.0);
  std::printf("door listing: %.0f requests/s\n", door_list.rps);
  std::printf("door listing p99: %.2f ms\n", door_list.p99_ms);
  std::printf("nginx listing: %.0f requests/s\n", nginx_list.rps);
  std::printf("nginx listing p99: %.2f ms\n", nginx_list.p99_ms);
  std::printf("door listing beside nginx: %.2f x\n", nginx_list.rps > 0 ? door_list.rps / nginx_list.rps : 0.0);
  stop();
  return status;
}
