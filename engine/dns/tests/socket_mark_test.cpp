// Every socket the DNS side opens toward an upstream (UDP, the TCP fall-back,
// DNS over HTTPS, the answer validator) goes through the process-wide socket
// hook before it binds or connects, so the engine's socket mark keeps the
// tunnel's own DNS traffic out of the tunnel. The mark is read back from the
// live socket while the server holds the exchange open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/dns/tests/fakes.hpp"
#include "engine/dns/tls_clients.hpp"
#include "engine/infra/base/socket_hook.hpp"

namespace corvel::dns::testing {
namespace {

namespace rt = dns::rtype;

constexpr uint32_t kMark = 0x5a17;

bool marking_permitted() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  bool ok = corvel::infra::mark_socket(fd, kMark);
  ::close(fd);
  return ok;
}

uint32_t mark_of(int fd) {
  uint32_t m = 0;
  socklen_t len = sizeof m;
  if (::getsockopt(fd, SOL_SOCKET, SO_MARK, &m, &len) != 0) return 0;
  return m;
}

// Records every socket handed to the hook and marks it.
class MarkRecorder {
 public:
  struct Seen {
    int fd = -1;
    int family = 0;
    bool bound = false;      // had a local port when the hook ran
    bool connected = false;  // had a peer when the hook ran
  };
  MarkRecorder() {
    corvel::infra::set_prepare_socket([this](int fd, int family) {
      Seen s{fd, family, false, false};
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        s.bound = a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port != 0
                                         : reinterpret_cast<sockaddr_in6&>(a).sin6_port != 0;
      len = sizeof a;
      s.connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
      corvel::infra::mark_socket(fd, kMark);
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    });
  }
  ~MarkRecorder() { corvel::infra::set_prepare_socket(nullptr); }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // The mark of the newest socket, read now.
  uint32_t newest_mark() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? 0 : mark_of(seen_.back().fd);
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

asio::awaitable<std::optional<Outcome>> ask(DnsUpstream u, std::shared_ptr<const Bytes> q) {
  co_return co_await query_upstream(u, std::move(q));
}

class DnsSocketMark : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!marking_permitted()) GTEST_SKIP() << "setting SO_MARK needs CAP_NET_ADMIN";
  }
};

TEST_F(DnsSocketMark, PlainUpstreamSocketsAreMarkedBeforeUse) {
  struct Case {
    const char* server;
    bool truncate;  // the UDP reply is cut, so the query goes again over TCP
  };
  for (const Case& c :
       {Case{"127.0.0.1", false}, Case{"127.0.0.1", true}, Case{"::1", false}, Case{"::1", true}}) {
    SCOPED_TRACE(std::string(c.server) + (c.truncate ? " tcp" : " udp"));
    asio::io_context io;
    MarkRecorder rec;
    uint32_t udp_mark = 0, tcp_mark = 0;
    std::unique_ptr<LoopbackDns> server;
    try {
      server = std::make_unique<LoopbackDns>(io, asio::ip::make_address(c.server), [&](const Bytes& q) {
        udp_mark = rec.newest_mark();
        auto a = answer_for(q, {a_record("m.example.", "192.0.2.9", 60)});
        if (c.truncate) a[2] |= 0x02;  // TC
        return std::vector<std::pair<Bytes, bool>>{{a, false}};
      });
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no loopback for " << c.server << ": " << e.what();
    }
    server->tcp_handler = [&](const Bytes& q) {
      tcp_mark = rec.newest_mark();
      return answer_for(q, {a_record("m.example.", "192.0.2.9", 60)});
    };
    DnsUpstream u{DnsUpstream::Kind::Udp, server->endpoint(), "", nullptr};
    auto q = std::make_shared<const Bytes>(query_bytes(7, "m.example", rt::A));
    auto r = run(io, ask(u, q));
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().display() : "");

    auto seen = rec.seen();
    ASSERT_EQ(seen.size(), c.truncate ? 2u : 1u);
    const int family = server->endpoint().address().is_v6() ? AF_INET6 : AF_INET;
    EXPECT_EQ(seen[0].family, family);
    EXPECT_FALSE(seen[0].bound) << "hook must run before the UDP socket binds";
    EXPECT_EQ(udp_mark, kMark);
    if (c.truncate) {
      EXPECT_EQ(seen[1].family, family);
      EXPECT_FALSE(seen[1].connected) << "hook must run before the TCP socket connects";
      EXPECT_EQ(tcp_mark, kMark);
      EXPECT_EQ(server->tcp_queries, 1);
    }
  }
}

// A TCP listener that reads the newest hooked socket's mark at each accept
// and hangs up.
struct MarkReadingListener {
  asio::ip::tcp::acceptor acceptor;
  std::vector<uint32_t> marks;
  MarkReadingListener(asio::io_context& io, MarkRecorder& rec)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(rec), asio::detached);
  }
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  asio::awaitable<void> serve(MarkRecorder& rec) {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      marks.push_back(rec.newest_mark());
      s.close();
    }
  }
};

TEST_F(DnsSocketMark, DohAndValidatorConnectionsAreMarked) {
  asio::io_context io;
  MarkRecorder rec;
  MarkReadingListener listener(io, rec);

  auto client = make_h2_doh_client(io.get_executor());
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/dns-message"}};
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/dns-query";
  auto posted = run(io, client->post(url, headers, query_bytes(9, "m.example", rt::A)));
  EXPECT_TRUE(std::holds_alternative<HttpError>(posted));  // the listener hangs up

  TlsAnswerValidator validator(std::chrono::milliseconds(2000), listener.port());
  EXPECT_FALSE(run(io, validator.validate_answer("m.example", asio::ip::make_address("127.0.0.1"))));

  auto seen = rec.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.family, AF_INET);
    EXPECT_FALSE(s.connected) << "hook must run before the connection is made";
  }
  ASSERT_EQ(listener.marks.size(), 2u);
  EXPECT_EQ(listener.marks[0], kMark);
  EXPECT_EQ(listener.marks[1], kMark);
}

}  // namespace
}  // namespace corvel::dns::testing
