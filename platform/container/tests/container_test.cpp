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

// Nesting and size are bounded before libplist (which recurses per level) sees the input:
// 64 levels of arrays and dictionaries parse, 65 do not, nor does 25,000-level XML
// (375 KB), a binary list whose object holds itself, or more than 32 MiB.
TEST(PlistValue, NestingAndSizeAreBounded) {
  const auto xml = [](std::size_t levels, const char* tag) {
    std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
    std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (std::size_t i = 0; i < levels; ++i) s += open + (std::string(tag) == "dict" ? "<key>k</key>" : "");
    s += "<true/>";
    for (std::size_t i = 0; i < levels; ++i) s += close;
    return s + "</plist>";
  };
  // Arrays, each followed by what a scanner could take for its end.
  const auto hidden = [](std::size_t levels, const std::string& after_open) {
    std::string s = "<plist version=\"1.0\">";
    for (std::size_t i = 0; i < levels; ++i) s += "<array>" + after_open;
    for (std::size_t i = 0; i < levels; ++i) s += "</array>";
    return s + "</plist>";
  };
  const auto nested = [](std::size_t levels) {
    Value v(true);
    for (std::size_t i = 0; i < levels; ++i) v = i % 2 ? Value(Array{v}) : Value(Dict{{"k", v}});
    return v;
  };
  const auto parse = [](const std::string& s) {
    return from_plist(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  struct Case {
    const char* name;
    std::string input;
    bool parses;
  } cases[] = {
      {"64 arrays, XML", xml(64, "array"), true},
      {"65 arrays, XML", xml(65, "array"), false},
      {"64 dictionaries, XML", xml(64, "dict"), true},
      {"25,000 arrays, XML", xml(25000, "array"), false},
      {"empty elements do not nest", "<plist>" + std::string(20000, ' ') + "<array/><dict/><array></array></plist>",
       true},
      {"declarations and attributes",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n\t<key>a</key>"
       "\n\t<array >\n\t\t<string>x &lt; y</string>\n\t</array >\n</dict>\n</plist>\n",
       true},
      // Closing tags the parser never sees, each hiding one level.
      {"200,000 arrays behind comments", hidden(200000, "<!--</array>-->"), false},
      {"200,000 arrays behind CDATA", hidden(200000, "<string><![CDATA[</array>]]></string>"), false},
      {"200,000 arrays behind quoted closings", hidden(200000, "<x a=\"></array>\"/>"), false},
      {"200,000 arrays behind quoted tag ends", hidden(200000, "<x a=\">\"/></array>"), false},
      {"a closing tag of another element", hidden(200000, "</x>"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.input).has_value(), c.parses) << c.name;
  for (std::size_t levels : {64, 65}) {
    auto bin = to_binary_plist(nested(levels));
    ASSERT_TRUE(bin);
    EXPECT_EQ(from_plist(bin->data(), bin->size()).has_value(), levels == 64) << levels << " levels, binary";
  }
  // bplist00, one array whose only element is itself, its offset table, the trailer.
  Bytes cycle{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 1, 1};
  for (std::uint64_t v : {1, 0, 10})
    for (int i = 7; i >= 0; --i) cycle.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  EXPECT_FALSE(from_plist(cycle.data(), cycle.size()));
  std::string big = xml(1, "array");
  big.insert(big.size() - 8, (32u << 20) + 1 - big.size(), ' ');
  EXPECT_FALSE(parse(big));
}

// libplist aborts on a string or key holding a NUL character, and a text that is no UTF-8
// would not read again once written back: such a list is refused, in either format, and the
// same list without the fault still parses.
TEST(PlistValue, ANulInsideAStringOrKeyIsRefused) {
  // bplist00 holding one dictionary of one entry, from the key's and value's objects.
  const auto binary = [](Bytes key, Bytes value) {
    Bytes b{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xD1, 0x01, 0x02};
    const std::uint8_t key_at = static_cast<std::uint8_t>(b.size());
    b.insert(b.end(), key.begin(), key.end());
    const std::uint8_t value_at = static_cast<std::uint8_t>(b.size());
    b.insert(b.end(), value.begin(), value.end());
    const std::uint64_t table = b.size();
    for (std::uint8_t off : {std::uint8_t{8}, key_at, value_at}) b.push_back(off);
    b.insert(b.end(), {0, 0, 0, 0, 0, 0, 1, 1});
    for (std::uint64_t v : {std::uint64_t{3}, std::uint64_t{0}, table})
      for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
  };
  const Bytes ascii_a{0x51, 'a'}, ascii_nul{0x53, 'a', 0, 'b'};
  const Bytes utf16{0x62, 0x00, 0xE9, 0x00, 'z'}, utf16_nul{0x62, 0x00, 0xE9, 0x00, 0x00};
  const auto xml = [](const std::string& key, const std::string& value) {
    const std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" + key + "</key><string>" +
                          value + "</string></dict></plist>";
    return Bytes(s.begin(), s.end());
  };
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    Bytes input;
    bool parses;
  } cases[] = {
      {"binary, UTF-16 value", binary(ascii_a, utf16), true},
      {"binary, UTF-16 value with a NUL", binary(ascii_a, utf16_nul), false},
      {"binary, UTF-16 key with a NUL", binary(utf16_nul, ascii_a), false},
      {"binary, ASCII value with a NUL", binary(ascii_a, ascii_nul), false},
      // Not UTF-8: written back, the list would not read again.
      {"binary, ASCII value with a byte above 127", binary(ascii_a, Bytes{0x51, 0xEC}), false},
      {"XML", xml("a", "xy"), true},
      {"XML, value with a NUL", xml("a", "x" + nul + "y"), false},
      {"XML, key with a NUL", xml("a" + nul + "b", "x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(from_plist(c.input.data(), c.input.size()).has_value(), c.parses) << c.name;
  auto v = from_plist(cases[0].input.data(), cases[0].input.size());
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<std::string>(std::get<Dict>(v->v).at("a").v), "\u00e9z");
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
  // A hard link is no link to O_NOFOLLOW: a second name is refused all the same.
  ASSERT_EQ(::unlinkat(dir, "notify.log", 0), 0);
  ASSERT_EQ(::linkat(AT_FDCWD, victim.c_str(), dir, "notify.log", 0), 0);
  EXPECT_EQ(open_append_at(dir, "notify.log", 0640, std::nullopt), -1);
  EXPECT_FALSE(read_file_at(dir, "notify.log"));
  ASSERT_EQ(::unlinkat(dir, "notify.log", 0), 0);
  // The file of one name is used, with the mode asked for whatever the umask.
  const mode_t old_mask = ::umask(0077);
  const int fd = open_append_at(dir, "notify.log", 0640, std::nullopt);
  ::umask(old_mask);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::close(fd);
  EXPECT_TRUE(read_file_at(dir, "notify.log"));
  // A planted suite link is replaced, not written through.
  ASSERT_EQ(::symlinkat(victim.c_str(), dir, "G.plist"), 0);
  EXPECT_FALSE(group.shared_defaults()->get("x"));
  EXPECT_TRUE(group.shared_defaults()->set("x", Value(true)));
  EXPECT_EQ(group.shared_defaults()->get("x"), Value(true));
  // A second name in place of the suite's lock file: the lock (which would give the file
  // the container's group) is not taken through it, so the change is refused.
  ASSERT_EQ(::unlinkat(dir, "G.plist.lock", 0), 0);
  ASSERT_EQ(::linkat(AT_FDCWD, victim.c_str(), dir, "G.plist.lock", 0), 0);
  EXPECT_FALSE(group.shared_defaults()->set("x", Value(false)));
  EXPECT_EQ(group.shared_defaults()->get("x"), Value(true));
  ASSERT_EQ(::unlinkat(dir, "G.plist.lock", 0), 0);
  EXPECT_TRUE(group.shared_defaults()->set("x", Value(false)));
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
