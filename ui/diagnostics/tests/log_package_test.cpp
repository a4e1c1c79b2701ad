/*
 * Follows network logs from the host's list of paths to the bytes of a feedback upload: choosing
 * or merging files, cutting long ones, compressing the result and packing it behind a length and a
 * msgpack map. The LogFiles fixture gives each test its own directory, plays the host's answer and
 * queues file work, so the tests can tell what ran inline from what was handed off. Sizes are
 * tried at kMaxLogBytes itself and just past it, where the handling changes. The permissions of
 * the files and directories that are created are checked too.
 */
#include "ui/diagnostics/log_package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ui/bridges/native_gateway.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace mc = tavo::methodcodec;

std::vector<std::uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<std::uint8_t> out;
  for (int b : l) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
void append(std::vector<std::uint8_t>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

std::string gunzip(const std::vector<std::uint8_t>& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // The text must fit in these 64 MiB, since inflate is called once and has to reach the end of
  // the stream.
  std::string out(64 << 20, '\0');
  z.next_in = const_cast<Bytef*>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FeedbackBody, TheDocumentedExampleByteForByte) {
  // The prefix 0x16 is 22, the size of the map: 1 for its header, 5 for "desc", 3 for "Hi", 6 for
  // "scene" and 7 for "manual", each text with one header byte. 0x82 is a map of two entries and
  // 0xA4 a text of four bytes.
  std::vector<std::uint8_t> want = bytes({0x00, 0x00, 0x00, 0x16, 0x82, 0xA4});
  append(want, "desc");
  want.push_back(0xA2);
  append(want, "Hi");
  want.push_back(0xA5);
  append(want, "scene");
  want.push_back(0xA6);
  append(want, "manual");
  // An absent email is left out of the map and its entry count; no empty or nil value takes its
  // place.
  const auto body = feedbackUploadBody({"Hi", std::nullopt, "manual", {}});
  EXPECT_EQ(body.size(), 26u);
  EXPECT_EQ(body, want);
}

TEST(FeedbackBody, EmailBetweenDescAndSceneAndLogBytesAtTheEnd) {
  // 32 is the first length that no longer fits the one-byte text header, which ends at 31.
  const std::string desc32(32, 'd');
  const auto body = feedbackUploadBody({desc32, "a@b.c", "app", {0x1f, 0x8b, 0x08}});
  // 0x83 map, "desc", str 8 header for a 32-byte text.
  EXPECT_EQ(body[4], 0x83);
  // Index 10 follows 4 bytes of length, 1 of map header and 5 of the "desc" key.
  EXPECT_EQ(body[10], 0xD9);
  EXPECT_EQ(body[11], 32);
  const std::uint32_t n = (body[0] << 24) | (body[1] << 16) | (body[2] << 8) | body[3];
  // In order: map header, "desc", the two-byte text header, the 32 characters, "email", the
  // address, "scene" and "app", which gives 62.
  EXPECT_EQ(n, 1 + 5 + 2 + 32 + 6 + 6 + 6 + 4);
  const std::string meta(body.begin() + 4, body.begin() + 4 + n);
  EXPECT_LT(meta.find("email"), meta.find("scene"));
  EXPECT_GT(meta.find("email"), meta.find("desc"));
  EXPECT_EQ(std::vector<std::uint8_t>(body.end() - 3, body.end()), bytes({0x1f, 0x8b, 0x08}));
  // The prefix counts only the map; the log bytes simply run to the end of the body.
  EXPECT_EQ(body.size(), 4 + n + 3);
}

struct LogFiles : ::testing::Test {
  fs::path root;
  void SetUp() override {
    root = fs::temp_directory_path() / ("tavo-logpkg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "out");
  }
  void TearDown() override { fs::remove_all(root); }
  std::size_t fileJobs = 0;  // file work the last fetch handed off
  // Writes a file under root and returns its path. The temporary stream closes within the
  // statement, so the content can be read at once.
  fs::path file(const std::string& name, const std::string& content) {
    std::ofstream(root / name, std::ios::binary) << content;
    return root / name;
  }
  // The host's answer to "get.network.log" is `reply`.
  std::optional<fs::path> fetch(mc::MethodValue reply, bool ok = true) {
    auto gw = NativeGateway::overInvoke([&](const std::string& m, const mc::MethodValue&, NativeGateway::Reply r) {
      EXPECT_EQ(m, "get.network.log");
      mc::Envelope e;
      e.success = ok;
      e.result = reply;
      if (!ok) e.error_code = "unavailable";
      r(e);
    });
    std::optional<fs::path> got;
    // Kept apart from got, because nullopt is a valid answer and must differ from no answer at
    // all.
    bool called = false;
    // File work waits in a queue, as it would on a worker: nothing is answered before it ran.
    std::vector<std::pair<std::function<void()>, std::function<void()>>> jobs;
    // Each job is a pair: the work itself, then the continuation that delivers its result. The
    // loop below runs them in that order.
    const FileWork fileWork = [&](std::function<void()> w, std::function<void()> t) { jobs.emplace_back(w, t); };
    getNetworkLog(gw, root / "out", fileWork, [&](std::optional<fs::path> p) {
      got = std::move(p);
      called = true;
    });
    fileJobs = jobs.size();
    if (!jobs.empty()) EXPECT_FALSE(called) << "answered before the file work ran";
    for (auto& [w, t] : jobs) {
      w();
      t();
    }
    EXPECT_TRUE(called);
    return got;
  }
  static mc::MethodValue list(std::vector<mc::MethodValue> v) { return mc::MethodValue(mc::MethodList(std::move(v))); }
};

TEST_F(LogFiles, OneFileWithinTheLimitIsUsedInPlace) {
  // Exactly kMaxLogBytes still counts as within the limit.
  const auto f = file("net.log", std::string(kMaxLogBytes, 'x'));
  EXPECT_EQ(fetch(list({mc::MethodValue(f.string())})), f);
  EXPECT_EQ(fileJobs, 0u);  // used in place: no file work
  EXPECT_FALSE(fs::exists(root / "out" / kMergedLogName));
  // Three paths of which only the second exists, a number among them.
  EXPECT_EQ(fetch(list({mc::MethodValue((root / "a").string()), mc::MethodValue(7), mc::MethodValue(f.string()),
                        mc::MethodValue((root / "c").string())})),
            f);
}

TEST_F(LogFiles, ALargerFileIsCutAtALineStart) {
  std::string content = "head\n" + std::string(kMaxLogBytes - 3, 'y') + "\nlast line\n";
  // The content is now kMaxLogBytes + 23 bytes long, so the tail starts at offset 23, inside the y
  // run that begins at 15. Its first line feed is the one after that run, and only "last line"
  // remains.
  content.insert(0, "0123456789");  // the tail then starts inside the y run, after "\n"
  const auto f = file("big.log", content);
  ASSERT_GT(fs::file_size(f), kMaxLogBytes);
  // A single file goes through the merge too once it is over the limit, and so gets a header line.
  const auto merged = fetch(list({mc::MethodValue(f.string())}));
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, root / "out" / kMergedLogName);
  const std::string text = slurp(*merged);
  const std::string tail = content.substr(content.size() - kMaxLogBytes);
  EXPECT_EQ(text, "===== big.log =====\n" + tail.substr(tail.find('\n') + 1));
  struct stat st {};
  ASSERT_EQ(::stat(merged->c_str(), &st), 0);
  // Only the owner may read or write the merged log; the mask strips the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFiles, TailsWithoutALineFeedAreKeptWholeAndMalformedBytesReplaced) {
  std::string content(kMaxLogBytes + 1, 'z');
  content[kMaxLogBytes] = '\xC3';  // a cut character at the end
  const auto f = file("one.log", content);
  const std::string tail = readLogTail(f);
  // The tail holds kMaxLogBytes - 1 letters and the lone lead byte 0xC3, which becomes the three
  // bytes of U+FFFD. With no line feed to cut at, nothing else is dropped.
  EXPECT_EQ(tail.size(), kMaxLogBytes - 1 + 3);
  EXPECT_EQ(tail.substr(tail.size() - 3), "\xEF\xBF\xBD");
  // Within the limit the file must be valid UTF-8.
  EXPECT_THROW(readLogTail(file("bad.log", "ok\xFF")), std::runtime_error);
}

TEST_F(LogFiles, MergeOfSeveralFiles) {
  const auto a = file("a.log", "x\n");
  const auto b = file("b.log", "y");
  const auto e = file("e.log", "");
  const auto merged = fetch(list({mc::MethodValue(a.string()), mc::MethodValue(e.string()), mc::MethodValue(b.string())}));
  EXPECT_EQ(fileJobs, 1u);  // the merge runs as file work
  ASSERT_TRUE(merged);
  // Files appear in the host's order with two line feeds between them and none added at the end.
  // An empty file still gets its header.
  EXPECT_EQ(slurp(*merged), "===== a.log =====\nx\n\n\n===== e.log =====\n\n\n===== b.log =====\ny");
  // A link planted in the merged file's place is replaced, never followed.
  const auto victim = file("victim", "keep");
  fs::remove(*merged);
  fs::create_symlink(victim, *merged);
  ASSERT_TRUE(fetch(list({mc::MethodValue(a.string()), mc::MethodValue(b.string())})));
  // Writing through the link would have changed this content.
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(*merged));
}

// Every way to end up without a file gives nullopt, with a log message that tells an empty answer
// from paths that don't exist.
TEST_F(LogFiles, NothingToUpload) {
  std::vector<std::string> logs;
  appLogger().resetForTests();
  appLogger().setThreshold(0);
  // The listener refers to a local vector, so it must not stay registered after this test.
  appLogger().addListener([&](const AppLogRecord& r) { logs.push_back(r.message + r.error); });
  auto logged = [&](const std::string& needle) {
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_FALSE(fetch(list({})));
  EXPECT_FALSE(fetch(mc::MethodValue()));
  // Counts both calls above: an empty list and a null value are reported alike.
  EXPECT_EQ(logged("[NativeGateway] getNetworkLog error: logFilePath is null or empty"), 2);
  EXPECT_FALSE(fetch(list({mc::MethodValue((root / "gone").string()), mc::MethodValue(3)})));
  EXPECT_EQ(logged("[NativeGateway] Log files do not exist: "), 1);
  appLogger().resetForTests();
  EXPECT_FALSE(fetch(list({mc::MethodValue("x")}), false));
  // A file within the limit that is not UTF-8 fails the merge.
  const auto bad = file("bad.log", "\xFF");
  const auto good = file("good.log", "g");
  // One unreadable file fails the whole merge; the good one is not returned on its own.
  EXPECT_FALSE(fetch(list({mc::MethodValue(bad.string()), mc::MethodValue(good.string())})));
}

TEST_F(LogFiles, CompressionRoundTripsAndRemovesOnlyOurMergedFile) {
  const std::string text = "line one\nline two\n";
  const auto hostFile = file("net.log", text);
  // The number passed in becomes part of the archive's name, which makes the name predictable
  // here.
  const auto gz = compressLogFile(hostFile, root / "out", 1700000000123);
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->filename(), "log_1700000000123.gz");
  const std::string raw = slurp(*gz);
  EXPECT_EQ(gunzip(std::vector<std::uint8_t>(raw.begin(), raw.end())), text);
  // The host's file must survive compression, while the merged copy below is removed once its
  // archive exists.
  EXPECT_TRUE(fs::exists(hostFile));
  const auto merged = mergeNetworkLogs({hostFile}, root / "out");
  ASSERT_TRUE(compressLogFile(merged, root / "out", 1700000000124));
  EXPECT_FALSE(fs::exists(merged));
  // A missing source gives nullopt rather than an exception.
  EXPECT_FALSE(compressLogFile(root / "missing.log", root / "out", 1));
}

TEST(LogDirectory, IsPrivate) {
  auto dir = privateLogDirectory();
  ASSERT_TRUE(dir);
  struct stat st {};
  // lstat does not follow links, so a link to a directory would fail the next check.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call accepts the directory that already exists and returns the same path.
  EXPECT_EQ(privateLogDirectory(), dir);
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace tavo::ui::diagnostics
