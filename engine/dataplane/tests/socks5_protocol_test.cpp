/*
 * Runs the server side of the SOCKS5 handshake against scripted client bytes and checks both what
 * it returns and the exact bytes it writes back. Each handshake gets its own io_context, so cases
 * share no state and need no network. The remaining tests call the UDP header codec, the error
 * reply, the address policy and the login throttle directly. The throttle takes its time as an
 * argument, so waits of a minute are checked without sleeping.
 */
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "engine/dataplane/socks5/protocol.hpp"
#include "engine/dataplane/socks5/server.hpp"
#include "lib/io/scripted_stream.hpp"

namespace corvel::dataplane::socks5 {
namespace {

// A client that has sent its input and then closed its side.
using tavo::io::ScriptedStream;

// Both halves are needed to judge a case: two failures can return similar errors yet differ in how
// much the client was told first.
struct Outcome {
  std::variant<Socks5Request, HandshakeError> result;
  Bytes written;
};

// Runs one handshake to its end on the calling thread. The default verdict passes the match
// through, so a login stands or falls by its credentials alone.
Outcome run_handshake(Bytes input, std::optional<Credentials> creds = std::nullopt,
                      LoginVerdict verdict = [](bool matched) { return matched; }) {
  asio::io_context io;
  ScriptedStream s(io.get_executor(), std::move(input));
  auto f = asio::co_spawn(io, socks5_handshake(s, creds, verdict), asio::use_future);
  io.run();
  // io.run() returns once the coroutine has nothing left to do, so the future is ready here; get()
  // also rethrows anything the coroutine threw.
  return {f.get(), s.written};
}

// A success yields a marker instead of an empty string, so a case that wrongly succeeds shows up
// plainly in the failed comparison.
std::string error_text(const Outcome& o) {
  const auto* e = std::get_if<HandshakeError>(&o.result);
  return e ? e->text() : std::string("<request>");
}

TEST(Socks5Handshake, ByteTables) {
  const Bytes connect_v4 = {0x05, 0x01, 0x00, 0x01, 10, 0, 0, 2, 0x1f, 0x90};
  // The greeting is taken by value and extended, so connect_v4 stays intact for the next row.
  auto with = [](Bytes greeting, const Bytes& rest) {
    greeting.insert(greeting.end(), rest.begin(), rest.end());
    return greeting;
  };
  struct Case {
    const char* name;
    Bytes input;
    Bytes written;
    std::string error;  // empty: a request
  };
  // The written column shows how far each exchange got. A wrong first version byte gets no answer,
  // a refused method list gets 05 FF, and a malformed request gets nothing beyond the method
  // choice 05 00. Only bind, which is well formed but not supported, also gets a full reply, with
  // code 07.
  const Case cases[] = {
      {"no auth", with({0x05, 0x01, 0x00}, connect_v4), {0x05, 0x00}, ""},
      {"no auth wins", with({0x05, 0x02, 0x02, 0x00}, connect_v4), {0x05, 0x00}, ""},
      {"login only, none configured", {0x05, 0x01, 0x02}, {0x05, 0xFF}, "no acceptable auth method"},
      {"gssapi only", {0x05, 0x01, 0x01}, {0x05, 0xFF}, "no acceptable auth method"},
      {"no methods", {0x05, 0x00}, {0x05, 0xFF}, "no acceptable auth method"},
      {"socks4", {0x04, 0x01, 0x00, 0x50}, {}, "protocol error: Invalid version: 4"},
      {"bind",
       with({0x05, 0x01, 0x00}, {0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0}),
       {0x05, 0x00, 0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0},
       "unsupported command"},
      {"rsv 1",
       with({0x05, 0x01, 0x00}, {0x05, 0x01, 0x01, 0x01, 0, 0, 0, 0, 0, 0}),
       {0x05, 0x00},
       "protocol error: Invalid handshake"},
      {"command 4",
       with({0x05, 0x01, 0x00}, {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0}),
       {0x05, 0x00},
       "protocol error: Invalid command: 4"},
      {"atyp 5",
       with({0x05, 0x01, 0x00}, {0x05, 0x01, 0x00, 0x05, 0, 0}),
       {0x05, 0x00},
       "protocol error: Invalid address type 5"},
      {"bad utf-8",
       with({0x05, 0x01, 0x00}, {0x05, 0x01, 0x00, 0x03, 0x02, 0xC3, 0x28, 0, 80}),
       {0x05, 0x00},
       "protocol error: Invalid domain invalid utf-8 sequence"},
      {"closed after greeting", {0x05, 0x01, 0x00}, {0x05, 0x00}, "io error: early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run_handshake(c.input);
    EXPECT_EQ(o.written, c.written);
    if (c.error.empty())
      EXPECT_TRUE(std::holds_alternative<Socks5Request>(o.result)) << error_text(o);
    else
      EXPECT_EQ(error_text(o), c.error);
  }
}

TEST(Socks5Handshake, Targets) {
  // Command 3 with address type 4: sixteen address bytes ending in 1 give ::1, and the port bytes
  // 0x00 0x35 give 53.
  auto v6 = run_handshake(
      {0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35});
  // An ASSERT, because std::get below would throw if the handshake had returned an error.
  ASSERT_TRUE(std::holds_alternative<Socks5Request>(v6.result)) << error_text(v6);
  const auto& r = std::get<Socks5Request>(v6.result);
  EXPECT_EQ(r.command, Command::UdpAssociate);
  EXPECT_EQ(r.target.text(), "[::1]:53");
  // A domain of length zero is accepted: the port bytes follow the length byte at once, and the
  // target prints as an empty host with port 80.
  auto empty_name = run_handshake({0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x50});
  ASSERT_TRUE(std::holds_alternative<Socks5Request>(empty_name.result));
  EXPECT_EQ(std::get<Socks5Request>(empty_name.result).target.text(), ":80");
}

TEST(Socks5Handshake, CredentialsAreChecked) {
  const Credentials creds{"user", "secret"};
  // The greeting offers both no-auth and login, then come the login message and a connect request.
  // The password's last letter sits at index 16.
  const Bytes login_ok = {0x05, 0x02, 0x00, 0x02, 0x01, 4,    'u',  's', 'e', 'r', 6, 's', 'e', 'c',
                          'r',  'e',  't',  0x05, 0x01, 0x00, 0x01, 1,   2,   3,   4, 0,   80};
  auto ok = run_handshake(login_ok, creds);
  EXPECT_TRUE(std::holds_alternative<Socks5Request>(ok.result)) << error_text(ok);
  EXPECT_EQ(ok.written, (Bytes{0x05, 0x02, 0x01, 0x00}));  // only the login is taken
  Bytes wrong = login_ok;
  // Turns "secret" into "secreX" with the length unchanged, so only the comparison can fail, not
  // the parsing.
  wrong[16] = 'X';
  auto bad = run_handshake(wrong, creds);
  EXPECT_EQ(error_text(bad), "authentication failed");
  EXPECT_EQ(bad.written, (Bytes{0x05, 0x02, 0x01, 0x01}));
  // With credentials configured, a client that offers only no-auth is turned away at the method
  // choice.
  auto none = run_handshake({0x05, 0x01, 0x00}, creds);
  EXPECT_EQ(none.written, (Bytes{0x05, 0xFF}));
  // The login message carries its own version byte, which must be 1; the 2 here is rejected
  // although the greeting was fine.
  auto bad_version = run_handshake({0x05, 0x01, 0x02, 0x02, 0x00}, creds);
  EXPECT_EQ(error_text(bad_version), "protocol error: Invalid version: 2");
  // The verdict hears whether the login matched and decides the status the client hears:
  // a matching login it refuses is answered as a wrong one, before the request is read.
  std::vector<bool> heard;
  auto refused = run_handshake(login_ok, creds, [&](bool matched) {
    heard.push_back(matched);
    return false;
  });
  EXPECT_EQ(error_text(refused), "authentication failed");
  EXPECT_EQ(refused.written, (Bytes{0x05, 0x02, 0x01, 0x01}));
  run_handshake(wrong, creds, [&](bool matched) {
    heard.push_back(matched);
    return matched;
  });
  // One entry per login, in order: the verdict was told true for the login it went on to refuse,
  // then false for the wrong password.
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST(Socks5Udp, HeaderCodec) {
  auto parsed = parse_udp_request_header(Bytes{0, 0, 0, 0x01, 10, 0, 0, 1, 0x00, 0x35, 'q'});
  ASSERT_TRUE(std::holds_alternative<UdpRequestHeader>(parsed));
  // Two reserved bytes, the fragment byte, the address type, four address bytes and two port bytes
  // make 10; the trailing 'q' is payload and is not counted.
  EXPECT_EQ(std::get<UdpRequestHeader>(parsed).header_len, 10u);
  EXPECT_EQ(std::get<UdpRequestHeader>(parsed).destination.text(), "10.0.0.1:53");
  EXPECT_EQ(std::get<std::string>(parse_udp_request_header(Bytes{0, 0, 0, 0x01})), "early eof");
  EXPECT_EQ(std::get<std::string>(parse_udp_request_header(Bytes{0, 0, 0})), "early eof");
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_udp_request_header(Bytes{0, 0})));
  // A non-zero fragment number is handed to the caller in frag and does not make the parse fail.
  auto frag = parse_udp_request_header(Bytes{0, 0, 1, 0x01, 10, 0, 0, 1, 0, 53});
  EXPECT_EQ(std::get<UdpRequestHeader>(frag).frag, 1);
  // A reply keeps the destination as the client wrote it: a name stays a name.
  auto reply = encode_udp_reply_header(SocksAddr{DomainAddr{"a.io", 53}}, Bytes{'x'});
  EXPECT_EQ(std::get<Bytes>(reply), (Bytes{0, 0, 0, 0x03, 4, 'a', '.', 'i', 'o', 0, 53, 'x'}));
  // The length of a name is sent in one byte, so 255 is the largest that fits; 256 must give an
  // error, not a wrapped length.
  EXPECT_TRUE(std::holds_alternative<std::string>(
      encode_udp_reply_header(SocksAddr{DomainAddr{std::string(256, 'a'), 1}}, Bytes{})));
}

TEST(Socks5Replies, ErrorReplyAndShutdown) {
  asio::io_context io;
  ScriptedStream s(io.get_executor(), {});
  // The stream is passed by reference to a detached coroutine, so it has to outlive io.run(),
  // which finishes the reply.
  asio::co_spawn(io, write_socks5_error_reply(s, 0x04), asio::detached);
  io.run();
  EXPECT_EQ(s.written, (Bytes{0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(s.shut);
}

TEST(Socks5Policy, LocalClientsAndForbiddenTargets) {
  const auto ip = [](const char* t) { return asio::ip::make_address(t); };
  for (const char* ok : {"127.0.0.1", "10.1.2.3", "172.16.0.9", "192.168.1.5", "169.254.3.3", "::1",
                         "fd00::5", "fe80::1", "::ffff:192.168.0.2"})
    EXPECT_TRUE(client_allowed(ip(ok))) << ok;
  for (const char* no : {"8.8.8.8", "172.32.0.1", "2001:db8::1", "100.64.0.1"})
    EXPECT_FALSE(client_allowed(ip(no))) << no;
}

TEST(Socks5Policy, TargetsOnThisMachine) {
  const auto ip = [](const char* t) { return asio::ip::make_address(t); };
  for (const char* local : {"127.0.0.1", "127.5.6.7", "::1", "0.0.0.0", "::", "0.1.2.3", "::ffff:127.0.0.1",
                            "::ffff:0.0.0.0"})
    EXPECT_TRUE(is_this_machine(ip(local))) << local;
  for (const char* away : {"93.184.216.34", "2001:db8::1", "203.0.113.5"})
    EXPECT_FALSE(is_this_machine(ip(away))) << away;
  // Every address of this machine's interfaces counts.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is checked before the family is
    // read; the loop compares IPv4 addresses only.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // The socket address holds network byte order while address_v4 takes a host-order number,
    // hence ntohl.
    const auto a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    EXPECT_TRUE(is_this_machine(a)) << a.to_string() << " of " << i->ifa_name;
  }
  freeifaddrs(list);
}

// Failed logins per address: five are free, then the address waits 1 s, 2 s, 4 s ... up to
// 60 s after each further failure; a success forgets it; other addresses are not touched.
TEST(Socks5Policy, FailedLoginsMakeTheirAddressWait) {
  using namespace std::chrono_literals;
  LoginThrottle t;
  const auto a = asio::ip::make_address("192.168.1.5"), b = asio::ip::make_address("192.168.1.6");
  const LoginThrottle::time_point t0{};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(t.may_try(a, t0)) << i;
    t.failed(a, t0);
  }
  EXPECT_TRUE(t.may_try(a, t0));
  struct Step {
    std::chrono::seconds wait;
  } steps[] = {{1s}, {2s}, {4s}, {8s}, {16s}, {32s}, {60s}, {60s}};
  auto now = t0;
  // Each step fails again at the instant the previous wait ends. The wait doubles from 1 s to 32
  // s, and the next doubling, 64 s, is cut to 60 s. The end of a wait is inclusive: one
  // millisecond earlier is refused, the exact moment is allowed.
  for (const auto& s : steps) {
    t.failed(a, now);
    EXPECT_FALSE(t.may_try(a, now + s.wait - 1ms)) << s.wait.count();
    EXPECT_TRUE(t.may_try(a, now + s.wait)) << s.wait.count();
    now += s.wait;
  }
  EXPECT_TRUE(t.may_try(b, t0));
  EXPECT_TRUE(t.may_try(asio::ip::make_address("::ffff:192.168.1.6"), t0));
  // Here now is the end of the last wait, so one millisecond before it the address is still
  // blocked, also in its IPv4-mapped form.
  EXPECT_FALSE(t.may_try(asio::ip::make_address("::ffff:192.168.1.5"), now - 1ms)) << "the same client, mapped";
  t.succeeded(a);
  EXPECT_TRUE(t.may_try(a, t0));
  // IPv6: one /64 network is one client.
  const auto v6 = asio::ip::make_address("fd98::100"), same_net = asio::ip::make_address("fd98::ffff:1"),
             other_net = asio::ip::make_address("fd98:0:0:1::100");
  // The failures alternate, three for each address. Neither passes the five free ones alone, so
  // the block proves that they are counted together.
  for (int i = 0; i < 6; ++i) t.failed(i % 2 ? v6 : same_net, t0);
  EXPECT_FALSE(t.may_try(v6, t0));
  EXPECT_FALSE(t.may_try(same_net, t0));
  EXPECT_TRUE(t.may_try(other_net, t0));
}

}  // namespace
}  // namespace corvel::dataplane::socks5
