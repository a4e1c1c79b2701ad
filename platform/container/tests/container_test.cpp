#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/container/container.hpp"
#include "testing/child/child.hpp"

namespace tavo::platform {
namespace {

struct Dir {
  Dir() {
    char t[] = "/tmp/tavo_container_XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(PlistValue, KeepsTextsBytesBooleansAndIntegersApart) {
  Value v(Dict{{"s", Value("text")},
               {"b", Value(Bytes{1, 2})},
               {"t", Value(true)},
               {"i", Value(std::int64_t{-5})},
               {"r", Value(1.5)},
               {"a", Value(Array{Value("x"), Value(std::int64_t{7})})},
               {"d", Value(Dict{{"nested", Value(false)}})}});
  auto bin = to_binary_plist(v);
  ASSERT_TRUE(bin);
  EXPECT_EQ(std::string(bin->begin(), bin->begin() + 8), "bplist00");
  auto back = from_plist(bin->data(), bin->size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
  EXPECT_FALSE(from_plist(reinterpret_cast<const std::uint8_t*>("junk"), 4));
}

// The children below run code of ours after a plain fork, which is sound because this process
// runs no other thread (checked): none can hold a lock the child would inherit.
TEST(DefaultsSuite, SecondProcessSeesKeysAndTypes) {
  Dir d;
  AppGroup group(d.path, "G");
  ASSERT_TRUE(group.shared_defaults());
  ASSERT_EQ(tavo::testing::thread_count(), 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    AppGroup other(d.path, "G");
    bool ok = other.shared_defaults()->set("tavo/stored_ip", Value("10.0.0.1")) &&
              other.shared_defaults()->set("tavo/socks5_enabled", Value(true)) &&
              other.shared_defaults()->set("tavo/base_url_data_for_vpn", Value(Bytes{0x90}));
    ::_exit(ok ? 0 : 1);
  }
  const auto status = tavo::testing::wait_child(pid, std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the second process did not end within 30 s";
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  auto* s = group.shared_defaults();
  EXPECT_EQ(s->get("tavo/stored_ip"), Value("10.0.0.1"));
  EXPECT_EQ(s->get("tavo/socks5_enabled"), Value(true));
  EXPECT_EQ(s->get("tavo/base_url_data_for_vpn"), Value(Bytes{0x90}));
  EXPECT_FALSE(s->get("missing"));
  struct stat st{};
  ASSERT_EQ(::stat((d.path + "/group/G/G.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((d.path + "/group/G").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(DefaultsSuite, ConcurrentWritersLoseNothing) {
  Dir d;
  AppGroup group(d.path, "G");
  ASSERT_TRUE(group.shared_defaults());
  ASSERT_EQ(tavo::testing::thread_count(), 1);
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      AppGroup g(d.path, "G");
      for (int i = 0; i < 25; ++i)
        if (!g.shared_defaults()->set("k" + std::to_string(k) + "_" + std::to_string(i), Value(std::int64_t{i})))
          ::_exit(1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t p : kids) {
    const auto status = tavo::testing::wait_child(p, std::chrono::seconds(30));
    EXPECT_TRUE(status) << "a writer did not end within 30 s";
    if (status) EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  EXPECT_EQ(group.shared_defaults()->snapshot().size(), 100u);
}

TEST(ContainerFiles, NeverFollowLinks) {
  Dir d;
  AppGroup group(d.path, "G");
  int dir = group.container_fd();
  ASSERT_GE(dir, 0);
  std::string victim = d.path + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::symlinkat(victim.c_str(), dir, "notify.log"), 0);
  EXPECT_EQ(open_append_at(dir, "notify.log", 0640, std::nullopt), -1);
  EXPECT_FALSE(read_file_at(dir, "notify.log"));
  // A planted suite link is replaced, not written through.
  ASSERT_EQ(::symlinkat(victim.c_str(), dir, "G.plist"), 0);
  EXPECT_FALSE(group.shared_defaults()->get("x"));
  EXPECT_TRUE(group.shared_defaults()->set("x", Value(true)));
  EXPECT_EQ(group.shared_defaults()->get("x"), Value(true));
  // Removing a folder that holds a link removes the link only.
  ASSERT_EQ(::mkdirat(dir, "command-streams", 0700), 0);
  ASSERT_EQ(::symlink(d.path.c_str(), (d.path + "/group/G/command-streams/up").c_str()), 0);
  remove_tree_at(dir, "command-streams");
  EXPECT_FALSE(std::filesystem::exists(d.path + "/group/G/command-streams"));
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST(SecureStore, RootOnlyFiles) {
  Dir d;
  SecureStore store(d.path + "/secure");
  EXPECT_FALSE(store.get("tavo/stored_authz"));
  ASSERT_TRUE(store.set("tavo/stored_authz", "c2VjcmV0"));
  EXPECT_EQ(store.get("tavo/stored_authz"), "c2VjcmV0");
  struct stat st{};
  ASSERT_EQ(::stat((d.path + "/secure").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((d.path + "/secure/tavo_stored_authz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(store.remove("tavo/stored_authz"));
  EXPECT_FALSE(store.get("tavo/stored_authz"));
}

}  // namespace
}  // namespace tavo::platform
