// Handing a link from a second tavo-host to the running one through the state folder's socket.
#include "host/link_handoff.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>

namespace tavo::host {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path p = fs::temp_directory_path() / ("tavo-link-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  Dir() {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all);
  }
  ~Dir() { fs::remove_all(p); }
};

struct Received {
  std::mutex m;
  std::vector<std::string> links;
  void add(const std::string& l) {
    std::lock_guard g(m);
    links.push_back(l);
  }
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return links;
  }
};

TEST(LinkHandoff, TheRunningHostTakesEachLinkOnceAndAnswers) {
  Dir d;
  Received got;
  LinkListener listener(d.p, [&](const std::string& l) { got.add(l); });
  ASSERT_TRUE(listener.listening());
  struct stat st{};
  ASSERT_EQ(::stat(linkSocketPath(d.p).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(handLinkToRunningHost(d.p, "tavo://tavo.macos/apple_login?id_token=a&state=s1"), Handoff::Taken);
  EXPECT_EQ(handLinkToRunningHost(d.p, std::string(kMaxHandedLink, 'x')), Handoff::Taken);
  // Empty and oversized links are never sent, and the caller is told a host runs.
  EXPECT_EQ(handLinkToRunningHost(d.p, ""), Handoff::Refused);
  EXPECT_EQ(handLinkToRunningHost(d.p, std::string(kMaxHandedLink + 1, 'x')), Handoff::Refused);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"tavo://tavo.macos/apple_login?id_token=a&state=s1",
                                                  std::string(kMaxHandedLink, 'x')}));
}

TEST(LinkHandoff, NoRunningHostMeansTheLinkStaysWithTheNewOne) {
  Dir d;
  EXPECT_EQ(handLinkToRunningHost(d.p, "tavo://x"), Handoff::NoHost);
  EXPECT_EQ(handLinkToRunningHost(d.p, std::string(kMaxHandedLink + 1, 'x')), Handoff::NoHost);
  // A socket left by a host that is gone is replaced by the next listener.
  { LinkListener gone(d.p, [](const std::string&) {}); }
  {
    LinkListener first(d.p, [](const std::string&) {});
    ASSERT_TRUE(first.listening());
    // While one answers, a second listener leaves its socket alone.
    LinkListener second(d.p, [](const std::string&) {});
    EXPECT_FALSE(second.listening());
    EXPECT_EQ(handLinkToRunningHost(d.p, "tavo://x"), Handoff::Taken);
  }
  EXPECT_FALSE(fs::exists(linkSocketPath(d.p)));
}

TEST(LinkHandoff, AFileThatIsNoSocketIsNeverRemoved) {
  Dir d;
  std::ofstream(linkSocketPath(d.p)) << "mine";
  LinkListener l(d.p, [](const std::string&) {});
  EXPECT_FALSE(l.listening());
  std::ifstream in(linkSocketPath(d.p));
  std::string s;
  in >> s;
  EXPECT_EQ(s, "mine");
}

}  // namespace
}  // namespace tavo::host
