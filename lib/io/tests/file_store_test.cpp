/*
 * Checks the private file writer and reader against a real file system, in a fresh folder for each
 * test. The helpers look at results through plain streams and lstat, so what was written is judged
 * apart from the code under test. The write function returns a failure or nothing, so ASSERT_FALSE
 * on it means the write succeeded.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/io/file_store.hpp"

using namespace tavo::io;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/tavo-files-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type bits. If lstat fails, st is still zeroed and the result is 0,
  // which matches no expected mode.
  return st.st_mode & 07777;
}

}  // namespace

TEST(PrivateFile, WritesPrivateFilesAndFolders) {
  TempDir dir;
  const std::string file = dir.path + "/a/b/state.bin";
  ::umask(022);
  // Under umask 022 files and folders made with the usual 0666 and 0777 would end up 0644 and
  // 0755, so the modes below show that tighter ones were asked for.
  ASSERT_FALSE(write_private_file(file, bytes("one")));
  EXPECT_EQ(slurp(file), "one");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir.path + "/a"), 0700u);
  EXPECT_EQ(mode_of(dir.path + "/a/b"), 0700u);
  ASSERT_FALSE(write_private_file(file, bytes("two")));
  EXPECT_EQ(slurp(file), "two");
  EXPECT_FALSE(std::filesystem::exists(private_file_temp_path(file)));
  auto back = read_private_file(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), "two");
}

// A hard link planted at the temporary name is replaced, never written
// through; a symbolic link at the file is not read.
TEST(PrivateFile, PlantedLinksAreNotFollowed) {
  TempDir dir;
  const std::string victim = dir.path + "/victim";
  { std::ofstream(victim) << "precious"; }
  const std::string file = dir.path + "/fakeip.bin";
  // Both names now share one inode, so opening the temporary name and truncating it would destroy
  // the victim's text.
  ASSERT_EQ(::link(victim.c_str(), private_file_temp_path(file).c_str()), 0);
  ASSERT_FALSE(write_private_file(file, bytes("state")));
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(file), "state");

  const std::string sym = dir.path + "/sym.bin";
  ASSERT_EQ(::symlink(victim.c_str(), sym.c_str()), 0);
  EXPECT_FALSE(read_private_file(sym));
  EXPECT_FALSE(read_private_file(dir.path));  // a folder is no file
  EXPECT_FALSE(read_private_file(dir.path + "/missing"));
}

TEST(PrivateFile, UnwritablePlacesFailWithTheirStage) {
  TempDir dir;
  const std::string blocker = dir.path + "/plain";
  { std::ofstream(blocker) << "x"; }
  // The parent path runs through a regular file, so the folder "inside" cannot be made and the
  // write stops before any file is opened.
  auto failed = write_private_file(blocker + "/inside/f.bin", bytes("y"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->stage, WriteFailure::Stage::CreateFolder);
  EXPECT_FALSE(failed->text.empty());
}
