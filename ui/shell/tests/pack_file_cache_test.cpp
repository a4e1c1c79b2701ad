#include "ui/shell/pack_file_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

using namespace tavo::ui;
namespace fs = std::filesystem;

namespace {

class PackFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "packcache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    dir = root / "language-packs";
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, dir;
};

}  // namespace

TEST_F(PackFileCacheTest, StoresReplacesAndReadsBackPerAddress) {
  UrlFileCache cache(dir.string());
  const std::string a = "https://cdn.example/lang/zh.json?v=1";
  const std::string b = "https://cdn.example/lang/zh.json?v=2";
  EXPECT_FALSE(cache.get(a));  // nothing yet, no directory yet
  ASSERT_TRUE(cache.put(a, "{\"k\":\"一\"}", "\"e1\""));
  ASSERT_TRUE(cache.put(b, "{}", "\"e2\""));
  EXPECT_EQ(cache.get(a), "{\"k\":\"一\"}");
  EXPECT_EQ(cache.get(b), "{}");
  ASSERT_TRUE(cache.put(a, "{\"k\":\"二\"}", "\"e3\""));
  EXPECT_EQ(cache.get(a), "{\"k\":\"二\"}");
  ASSERT_TRUE(cache.put(a, "", ""));  // an empty download is still a stored file
  EXPECT_EQ(cache.get(a), "");

  // A second cache over the same directory sees the same files (they survive a restart).
  EXPECT_EQ(UrlFileCache(dir.string()).get(b), "{}");
  EXPECT_FALSE(cache.get(""));
  EXPECT_FALSE(cache.put("", "x", ""));
}

TEST_F(PackFileCacheTest, FileNamesComeFromTheHashOfTheAddressOnly) {
  UrlFileCache cache(dir.string());
  const std::vector<std::string> urls = {"../../etc/passwd", "https://h/a/../../b", std::string("a\0b", 3), "/abs"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const fs::path p = cache.pathFor(url);
    EXPECT_EQ(p.parent_path(), dir);
    EXPECT_EQ(p.extension(), ".json");
    EXPECT_EQ(p.stem().string().size(), 64u);
    EXPECT_EQ(p.stem().string().find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(cache.put(url, "x", ""));
  }
  EXPECT_NE(cache.pathFor("a"), cache.pathFor("b"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  EXPECT_EQ(files, 4u);  // no temporary files left behind
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PackFileCacheTest, DoesNotFollowLinks) {
  const fs::path outside = root / "outside.txt";
  std::ofstream(outside) << "secret";
  UrlFileCache cache(dir.string());
  fs::create_directories(dir);
  const std::string url = "https://cdn.example/lang/en.json";
  fs::create_symlink(outside, cache.pathFor(url));
  EXPECT_FALSE(cache.get(url));  // a planted link is not read
  ASSERT_TRUE(cache.put(url, "fresh", ""));  // the new file replaces the link itself
  EXPECT_EQ(cache.get(url), "fresh");
  std::ifstream in(outside);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "secret");

  // A cache directory that is a link is refused.
  const fs::path linkedDir = root / "linked";
  fs::create_directory_symlink(root, linkedDir);
  UrlFileCache viaLink(linkedDir.string());
  EXPECT_FALSE(viaLink.put(url, "x", ""));
}

TEST_F(PackFileCacheTest, RefusesWhatItCannotStoreOrRead) {
  UrlFileCache cache(dir.string());
  EXPECT_FALSE(cache.put("u", std::string(UrlFileCache::kMaxFileBytes + 1, 'x'), ""));
  fs::create_directories(dir);
  fs::create_directory(cache.pathFor("d"));  // a directory where a file should be
  EXPECT_FALSE(cache.get("d"));
  UrlFileCache none("");
  EXPECT_FALSE(none.put("u", "x", ""));
  EXPECT_FALSE(none.get("u"));
  // A directory path that is a regular file.
  std::ofstream(root / "plain") << "x";
  EXPECT_FALSE(UrlFileCache((root / "plain").string()).put("u", "x", ""));
}
