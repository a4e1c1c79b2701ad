/*
 * Checks the connectivity verdict on single HTTP responses, and whole probe runs against a small
 * server inside the test process. The verdict test is a plain table and needs no network. The run
 * test starts the server on several loopback addresses that share one port, then passes URLs on
 * them to runConnexProbes, changing one settings object from run to run. The server answers on its
 * own thread, so its listeners must be ready before that thread starts and stay open until it is
 * joined.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "tunnel/provider/connex.hpp"

namespace tavo::tunnel {
namespace {

using namespace std::chrono_literals;

// Plain HTTP answers on 127.0.0.<n>:port by path: "/hang" never answers.
class HttpStandin {
 public:
  // The first bind asks for port 0 and gets a free port from the kernel; later addresses reuse
  // that port, so url() needs just the host number. The thread starts last because serve() reads
  // fds_ without a lock.
  explicit HttpStandin(std::map<std::string, std::pair<int, std::string>> routes) : routes_(std::move(routes)) {
    for (int n = 1; n <= 6; ++n) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      // For n = 2 this is 0x7f000002, which is 127.0.0.2.
      a.sin_addr.s_addr = htonl(0x7f000000 | n);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        continue;
      }
      if (port_ == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
      }
      ::listen(fd, 16);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the closes, since serve() polls fds_ and appends to held_ until it
  // returns.
  ~HttpStandin() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
    for (int fd : held_) ::close(fd);
  }
  std::string url(int host, const std::string& path) const {
    return "http://127.0.0." + std::to_string(host) + ":" + std::to_string(port_) + path;
  }
  int hits() const { return hits_.load(); }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      // The 50 ms limit lets the loop notice stop_ when no client connects.
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (auto& e : p) {
        if (!(e.revents & POLLIN)) continue;
        int c = ::accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++hits_;
        char buf[2048];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        std::string req(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        auto sp = req.find(' ');
        // For "GET /bad HTTP/1.1" the spaces are at 3 and 8, so 4 characters from index 4 give
        // "/bad". With an empty request sp + 1 wraps to 0, the path is empty and the answer is
        // 404.
        std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
        if (path == "/hang") {
          // Kept open on purpose: closing it would end the probe early instead of leaving it
          // waiting.
          held_.push_back(c);
          continue;
        }
        auto it = routes_.find(path);
        int status = it == routes_.end() ? 404 : it->second.first;
        std::string body = it == routes_.end() ? "" : it->second.second;
        std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
        (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    }
  }
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<int> fds_, held_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::thread thread_;
};

const std::vector<std::string> kUrls = {"https://cdn.test/generate_204", "https://portal.test/",
                                        "http://connect.test/connecttest.txt", "https://search.test/generate_204",
                                        "http://ncsi.test/ncsi.txt", "https://vendor.test/library/test/success.html"};

// Surrounding white space is ignored but case counts: "Success\n" passes, "success" does not. A
// URL outside the list passes on status alone, 399 but not 400.
TEST(Connex, Verdicts) {
  struct Case {
    std::string url;
    long status;
    std::string body;
    bool ok;
  } cases[] = {
      {kUrls[0], 204, "", true},
      {kUrls[0], 200, "", false},
      {kUrls[1], 200, "Success\n", true},
      {kUrls[1], 200, "success", false},
      {kUrls[1], 404, "Success", false},
      {kUrls[2], 200, "Microsoft Connect Test", true},
      {kUrls[2], 200, "Microsoft NCSI", false},
      {kUrls[4], 301, " Microsoft NCSI ", true},
      {kUrls[5], 200, "<html><body>Success</body></html>", true},
      {"https://vendor.test/other", 200, "anything", true},
      {"http://elsewhere.test/", 399, "", true},
      {"http://elsewhere.test/", 400, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(judgeConnexResponse(c.url, c.status, c.body, kUrls), c.ok) << c.url << " " << c.status;
}

TEST(Connex, FirstSuccessWinsAndHangingProbesAreCut) {
  HttpStandin s({{"/generate_204", {200, ""}}, {"/", {200, "Success"}}, {"/bad", {500, ""}}});
  ConnexSettings settings;
  settings.timeout_ms = 2500;
  std::atomic<int> prepared{0};
  settings.prepare_socket = [&](int) { ++prepared; };
  settings.urls = {s.url(1, "/hang"), s.url(2, "/"), s.url(3, "/hang"), s.url(4, "/generate_204"), s.url(5, "/bad"),
                   s.url(6, "/hang")};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(runConnexProbes(settings));
  // Below the 2.5 s limit, so a run that waited for its hanging probes would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_GE(prepared.load(), 1);
  // Nothing answers as expected: false, after the time limit at most.
  settings.timeout_ms = 500;
  // Four ways to fail: silence, a 500, a 200 with an empty body on /generate_204, and text that is
  // no URL.
  settings.urls = {s.url(1, "/hang"), s.url(2, "/bad"), s.url(4, "/generate_204"), "not a url"};
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(runConnexProbes(settings));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Names go through the given lookup; a name it cannot resolve is a failed probe.
  settings.urls = {"http://portal.test:" + s.url(2, "/").substr(s.url(2, "/").rfind(':') + 1)};
  // The port in the URL above is what follows the last colon, such as "40000/", so the name leads
  // to the listener on 127.0.0.2.
  settings.resolve = [](const std::string& host) {
    return host == "portal.test" ? std::vector<std::string>{"127.0.0.2"} : std::vector<std::string>{};
  };
  settings.timeout_ms = 2000;
  EXPECT_TRUE(runConnexProbes(settings));
  settings.urls = {"http://unknown.test/"};
  EXPECT_FALSE(runConnexProbes(settings));
}

}  // namespace
}  // namespace tavo::tunnel
