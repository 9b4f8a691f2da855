#include "base/engine_door.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <utility>

#include "base/engine_socket.h"
#include "base/store.h"
#include "identity/json_strict.h"
#include "support/utf8.h"

namespace qiv_p2p_base::engine_door {

namespace fs = std::filesystem;

namespace {

std::atomic<std::int64_t> g_wait_seconds{kWait.count()};

bool readable_entry(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// At most kMaxDoorFile bytes; none when the file is unreadable or longer.
std::optional<std::string> read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kMaxDoorFile + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  auto got = static_cast<std::size_t>(in.gcount());
  if (got > kMaxDoorFile) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

class DoorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "engine_door"; }
  std::string message(int) const override { return "the engine declined"; }
};

}  // namespace

// ---- Discovery -------------------------------------------------------------

fs::path engine_root() {
  if (auto root = store::env_text("QIV_ROOT")) return fs::path(*root);
  fs::path tail = "Library/Application Support/Brannoc/engine";
  if (auto home = store::env_text("HOME")) return fs::path(*home) / tail;
  return tail;
}

fs::path sock_path() {
  if (auto sock = store::env_text("QIV_P2P_ENGINE_SOCK")) return fs::path(*sock);
  return engine_root() / "engine.sock";
}

fs::path door_file() {
  fs::path sock = sock_path();
  // Only an empty path or a bare root has no parent; a bare file name has
  // the empty parent, so its door file is relative too.
  if (!sock.has_relative_path()) return engine_root() / "engine.door.json";
  return sock.parent_path() / "engine.door.json";
}

bool sock_there() {
  return readable_entry(sock_path());
}

std::optional<Door> parse_door(std::string_view bytes) {
  if (!support::is_utf8(bytes)) return std::nullopt;
  auto parsed = qiv_identity::parse_json_strict(bytes, {"port", "secret", "pid"});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  auto port = j.find("port");
  auto secret = j.find("secret");
  if (port == j.end() || !port->is_number_unsigned()) return std::nullopt;
  if (secret == j.end() || !secret->is_string()) return std::nullopt;
  auto port_value = port->get<std::uint64_t>();
  if (port_value > 65535) return std::nullopt;
  Door door;
  door.port = static_cast<std::uint16_t>(port_value);
  door.secret = secret->get<std::string>();
  // The secret is sent as one line: a line feed inside it would let the
  // rest pass for the line that follows it.
  if (door.secret.find('\n') != std::string::npos) return std::nullopt;
  auto pid = j.find("pid");
  if (pid != j.end() && pid->is_number_unsigned()) door.pid = pid->get<std::uint64_t>();
  return door;
}

std::optional<Door> port_door() {
  auto bytes = read_small(door_file());
  if (!bytes) return std::nullopt;
  return parse_door(*bytes);
}

bool present() {
  return sock_there() || readable_entry(door_file());
}

std::optional<std::string> mark() {
  if (sock_there()) return std::string("sock");
  if (auto door = port_door()) return fmt::format("pid {}", door->pid);
  return std::nullopt;
}

// ---- Connections -----------------------------------------------------------

support::Status Stream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    QIV_TRY(std::size_t n, write(bytes));
    if (n == 0) return support::fail("failed to write whole buffer");
    bytes = bytes.subspan(n);
  }
  return {};
}

support::Status Stream::write_all(std::string_view bytes) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

namespace detail {

void set_wait_for_tests(std::chrono::seconds wait) {
  g_wait_seconds = std::max<std::int64_t>(1, wait.count());
}
std::chrono::seconds wait() {
  return std::chrono::seconds(g_wait_seconds.load());
}

support::Result<std::unique_ptr<SocketStream>> connect_door() {
  fs::path sock = sock_path();
  if (sock_there()) {
    auto s = connect_unix(sock, wait());
    if (!s)
      return std::unexpected(
          std::move(s.error()).context(fmt::format("no engine at {}", sock.string())));
    return s;
  }
  auto door = port_door();
  if (!door)
    return support::fail(fmt::format("no engine at {} or {}", sock.string(), door_file().string()));
  auto s = connect_local_tcp(door->port, wait(), wait());
  if (!s)
    return std::unexpected(std::move(s.error()).context(
        fmt::format("no engine on 127.0.0.1:{} (from {})", door->port, door_file().string())));
  std::string line = std::move(door->secret);
  line += '\n';
  auto written = (*s)->write_all(line);
  // The secret's copies are wiped, so that no stale buffer holds it.
  std::fill(line.begin(), line.end(), '\0');
  std::fill(door->secret.begin(), door->secret.end(), '\0');
  if (!written) return std::unexpected(std::move(written.error()));
  return s;
}

}  // namespace detail

support::Result<std::unique_ptr<Stream>> connect() {
  QIV_TRY(auto s, detail::connect_door());
  return std::unique_ptr<Stream>(std::move(s));
}

// ---- Answers ---------------------------------------------------------------

const std::error_category& door_category() {
  static const DoorCategory category;
  return category;
}

support::Error Refused::error() const {
  return support::Error(make_error_code(DoorError::Refused), text);
}

std::optional<Refused> refused_of(const support::Error& error) {
  if (error.code() != make_error_code(DoorError::Refused)) return std::nullopt;
  return Refused{error.message()};
}

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string failure_text(const nlohmann::json& exit) {
  if (exit.is_object()) {
    auto cause = exit.find("cause");
    if (cause != exit.end() && cause->is_array() && !cause->empty()) {
      const auto& first = cause->front();
      if (first.is_object()) {
        auto err = first.find("error");
        if (err != first.end() && err->is_object()) {
          auto message = err->find("message");
          if (message != err->end() && message->is_string()) return message->get<std::string>();
        }
      }
    }
  }
  return compact(exit);
}

bool is_success(const nlohmann::json& exit) {
  if (!exit.is_object()) return false;
  auto tag = exit.find("_tag");
  return tag != exit.end() && tag->is_string() && tag->get_ref<const std::string&>() == "Success";
}

std::string iso_ms(std::uint64_t ms) {
  // Days to civil date: eras of 146097 days, years starting on 1 March.
  std::uint64_t days = ms / 86'400'000;
  std::uint64_t in_day = ms % 86'400'000;
  std::uint64_t z = days + 719'468;
  std::uint64_t era = z / 146'097;
  std::uint64_t doe = z - era * 146'097;
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::uint64_t year = yoe + era * 400;
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::uint64_t mp = (5 * doy + 2) / 153;
  std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day,
                     in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

}  // namespace qiv_p2p_base::engine_door
