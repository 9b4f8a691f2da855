#include "varrow/dns/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <mutex>

#include "support/async/oneshot.h"
#include "support/log.h"
#include "varrow/dns/message.h"
#include "varrow/dns/staggered.h"

namespace varrow::dns {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "varrow::dns";

void init_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

support::Error lookup_error(std::string_view name, int status) {
  return support::Error(fmt::format("DNS lookup of {} failed: {}", name, ares_strerror(status)));
}

// Names under the reserved "invalid." domain never exist (RFC 6761): they
// are answered here, without asking a server. The placeholders of the
// default infrastructure live there.
bool is_invalid_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kInvalid = "invalid";
  if (name.size() < kInvalid.size()) return false;
  auto tail = name.substr(name.size() - kInvalid.size());
  bool match = true;
  for (std::size_t i = 0; i < kInvalid.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    match = match && c == kInvalid[i];
  }
  return match &&
         (name.size() == kInvalid.size() || name[name.size() - kInvalid.size() - 1] == '.');
}

template <class T>
struct Pending {
  support::async::OneshotSender<support::Result<T>> reply;
  std::string name;
};

class AresResolver final : public DnsResolver {
 public:
  AresResolver(asio::any_io_executor executor, ResolverConfig config)
      : executor_(std::move(executor)), config_(std::move(config)), timer_(executor_) {}

  ~AresResolver() override {
    std::lock_guard lock(mutex_);
    drop_channel_locked();
  }

  asio::any_io_executor executor() const override { return executor_; }

  support::Status start() {
    std::lock_guard lock(mutex_);
    return make_channel_locked();
  }

  asio::awaitable<support::Result<std::vector<std::string>>> lookup_txt(std::string name) override {
    if (is_invalid_name(name)) co_return support::fail(lookup_error(name, ARES_ENOTFOUND));
    auto [tx, rx] = support::async::oneshot<support::Result<std::vector<std::uint8_t>>>();
    {
      std::lock_guard lock(mutex_);
      auto* p = new Pending<std::vector<std::uint8_t>>{std::move(tx), name};
      if (!channel_) {
        finish(p, support::fail("the DNS resolver has no channel"));
      } else {
        ares_query(channel_, name.c_str(), 1 /* IN */, kTypeTxt, &AresResolver::on_query, p);
        arm_timer_locked();
      }
    }
    auto answer = co_await rx.recv();
    if (!answer) co_return std::unexpected(std::move(answer).error());
    if (!*answer) co_return std::unexpected(std::move(*answer).error());
    auto records = decode_txt_answers(**answer);
    if (!records)
      co_return std::unexpected(
          std::move(records.error()).context(fmt::format("DNS answer for {}", name)));
    std::vector<std::string> texts;
    for (auto& r : *records) texts.push_back(std::move(r.text));
    co_return texts;
  }

  asio::awaitable<support::Result<std::vector<IpAddr>>> lookup_ipv4_ipv6(
      std::string host) override {
    if (is_invalid_name(host)) co_return support::fail(lookup_error(host, ARES_ENOTFOUND));
    auto [tx, rx] = support::async::oneshot<support::Result<std::vector<IpAddr>>>();
    {
      std::lock_guard lock(mutex_);
      auto* p = new Pending<std::vector<IpAddr>>{std::move(tx), host};
      if (!channel_) {
        finish(p, support::fail("the DNS resolver has no channel"));
      } else {
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = ARES_AI_NOSORT;
        ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &AresResolver::on_addrinfo, p);
        arm_timer_locked();
      }
    }
    auto answer = co_await rx.recv();
    if (!answer) co_return std::unexpected(std::move(answer).error());
    co_return std::move(*answer);
  }

  void reset() override {
    std::lock_guard lock(mutex_);
    QIV_DEBUG(kTarget, "resetting the DNS resolver");
    drop_channel_locked();
    if (auto made = make_channel_locked(); !made) {
      QIV_WARN(kTarget, "DNS resolver reset failed: {}", made.error().to_string());
    }
  }

  const ResolverConfig& config() const override { return config_; }

 private:
  struct Socket {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    std::uint64_t generation = 0;
  };

  template <class T>
  static void finish(Pending<T>* p, std::type_identity_t<support::Result<T>> result) {
    std::unique_ptr<Pending<T>> owned(p);
    (void)owned->reply.send(std::move(result));
  }

  static void on_query(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* p = static_cast<Pending<std::vector<std::uint8_t>>*>(arg);
    if (status != ARES_SUCCESS) return finish(p, support::fail(lookup_error(p->name, status)));
    finish(p, support::Result<std::vector<std::uint8_t>>(
                  std::vector<std::uint8_t>(abuf, abuf + alen)));
  }

  static void on_addrinfo(void* arg, int status, int, ares_addrinfo* info) {
    auto* p = static_cast<Pending<std::vector<IpAddr>>*>(arg);
    if (status != ARES_SUCCESS) {
      if (info) ares_freeaddrinfo(info);
      return finish(p, support::fail(lookup_error(p->name, status)));
    }
    std::vector<IpAddr> out;
    for (auto* n = info ? info->nodes : nullptr; n; n = n->ai_next) {
      if (n->ai_family == AF_INET) {
        Ipv4Bytes b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, 4);
        out.push_back(IpAddr::v4(b));
      } else if (n->ai_family == AF_INET6) {
        Ipv6Bytes b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
        out.push_back(IpAddr::v6(b));
      }
    }
    if (info) ares_freeaddrinfo(info);
    if (out.empty()) return finish(p, support::fail(lookup_error(p->name, ARES_ENODATA)));
    finish(p, support::Result<std::vector<IpAddr>>(std::move(out)));
  }

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<AresResolver*>(data)->socket_state_locked(fd, readable != 0, writable != 0);
  }

  support::Status make_channel_locked() {
    init_library_once();
    ares_options options{};
    options.sock_state_cb = &AresResolver::on_socket_state;
    options.sock_state_cb_data = this;
    options.timeout = static_cast<int>(config_.query_timeout.count());
    options.tries = config_.tries;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    ares_channel channel = nullptr;
    if (int rc = ares_init_options(&channel, &options, mask); rc != ARES_SUCCESS) {
      return support::fail(fmt::format("DNS resolver could not start: {}", ares_strerror(rc)));
    }
    if (!config_.name_servers.empty()) {
      std::vector<ares_addr_port_node> nodes(config_.name_servers.size());
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& s = config_.name_servers[i];
        auto& n = nodes[i];
        n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        if (s.is_v4()) {
          n.family = AF_INET;
          auto o = s.ip().v4_octets();
          std::memcpy(&n.addr.addr4, o.data(), 4);
        } else {
          n.family = AF_INET6;
          std::memcpy(&n.addr.addr6, s.ip().v6_octets().data(), 16);
        }
        n.udp_port = s.port();
        n.tcp_port = s.port();
      }
      if (int rc = ares_set_servers_ports(channel, nodes.data()); rc != ARES_SUCCESS) {
        ares_destroy(channel);
        return support::fail(
            fmt::format("DNS resolver refused its name servers: {}", ares_strerror(rc)));
      }
    }
    channel_ = channel;
    return {};
  }

  void drop_channel_locked() {
    if (!channel_) return;
    // Fails every open query (their callbacks run now) and closes the sockets.
    ares_channel channel = channel_;
    channel_ = nullptr;
    ares_destroy(channel);
    for (auto& [fd, s] : sockets_) release(s);
    sockets_.clear();
    timer_.cancel();
  }

  static void release(Socket& s) {
    // c-ares owns the descriptor and closes it itself.
    if (s.descriptor) (void)s.descriptor->release();
    s.descriptor.reset();
  }

  void socket_state_locked(ares_socket_t fd, bool readable, bool writable) {
    if (!readable && !writable) {
      if (auto it = sockets_.find(fd); it != sockets_.end()) {
        release(it->second);
        sockets_.erase(it);
      }
      return;
    }
    auto& s = sockets_[fd];
    if (!s.descriptor) {
      s.descriptor = std::make_unique<asio::posix::stream_descriptor>(executor_, fd);
      s.generation = ++generation_;
    }
    s.want_read = readable;
    s.want_write = writable;
    arm_socket_locked(fd, s);
  }

  void arm_socket_locked(ares_socket_t fd, Socket& s) {
    std::weak_ptr<DnsResolver> weak = weak_from_this();
    auto generation = s.generation;
    if (s.want_read && !s.reading) {
      s.reading = true;
      s.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                               [weak, fd, generation](const boost::system::error_code& ec) {
                                 if (auto self = weak.lock())
                                   static_cast<AresResolver&>(*self).ready(fd, generation, true,
                                                                           ec);
                               });
    }
    if (s.want_write && !s.writing) {
      s.writing = true;
      s.descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                               [weak, fd, generation](const boost::system::error_code& ec) {
                                 if (auto self = weak.lock())
                                   static_cast<AresResolver&>(*self).ready(fd, generation, false,
                                                                           ec);
                               });
    }
  }

  void ready(ares_socket_t fd, std::uint64_t generation, bool read,
             const boost::system::error_code& ec) {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second.generation != generation) return;
    (read ? it->second.reading : it->second.writing) = false;
    if (ec || !channel_) return;
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    // The socket may be gone, or its interest changed, meanwhile.
    it = sockets_.find(fd);
    if (it != sockets_.end() && it->second.generation == generation)
      arm_socket_locked(fd, it->second);
    arm_timer_locked();
  }

  void arm_timer_locked() {
    if (!channel_) return;
    timeval tv{};
    if (!ares_timeout(channel_, nullptr, &tv)) return;  // nothing open
    auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    timer_.expires_after(wait);
    std::weak_ptr<DnsResolver> weak = weak_from_this();
    auto generation = ++timer_generation_;
    timer_.async_wait([weak, generation](const boost::system::error_code& ec) {
      if (ec) return;
      auto locked = weak.lock();
      if (!locked) return;
      auto* self = static_cast<AresResolver*>(locked.get());
      std::lock_guard lock(self->mutex_);
      if (generation != self->timer_generation_ || !self->channel_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->arm_timer_locked();
    });
  }

  asio::any_io_executor executor_;
  const ResolverConfig config_;
  std::mutex mutex_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, Socket> sockets_;
  std::uint64_t generation_ = 0;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
};

}  // namespace

support::Result<std::shared_ptr<DnsResolver>> DnsResolver::create(asio::any_io_executor executor,
                                                                  ResolverConfig config) {
  auto resolver = std::make_shared<AresResolver>(std::move(executor), std::move(config));
  QIV_TRY_VOID(resolver->start());
  return std::shared_ptr<DnsResolver>(std::move(resolver));
}

asio::awaitable<support::Result<std::vector<std::string>>> DnsResolver::lookup_txt_staggered(
    std::string name) {
  auto self = shared_from_this();
  Attempt<std::vector<std::string>> attempt = [self, name]() { return self->lookup_txt(name); };
  co_return co_await staggered(std::move(attempt));
}

asio::awaitable<support::Result<std::vector<IpAddr>>> DnsResolver::lookup_ipv4_ipv6_staggered(
    std::string host) {
  auto self = shared_from_this();
  Attempt<std::vector<IpAddr>> attempt = [self, host]() { return self->lookup_ipv4_ipv6(host); };
  co_return co_await staggered(std::move(attempt));
}

}  // namespace varrow::dns
