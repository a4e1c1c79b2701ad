// The crash log, in children that really crash: each must leave its block in notify.log
// and end by the signal it received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testing/child/child.hpp"
#include "tunnel/provider/crash.hpp"
#include "tunnel/provider/log.hpp"

namespace tavo::tunnel {
namespace {

struct Crash : ::testing::Test {
  void SetUp() override {
    char t[] = "/tmp/tavo_crash_XXXXXX";
    dir = ::mkdtemp(t);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Runs `body` in a child with its own container; the signal that ended it (0: exited, -1:
  // no child, or it did not end within 60 s). The child runs code of ours after the fork, which
  // is sound only while this process has no other thread that could hold a lock.
  int in_child(const std::function<void(platform::AppGroup&)>& body) {
    const int threads = tavo::testing::thread_count();
    EXPECT_EQ(threads, 1) << "a fork with other threads running could inherit a held lock";
    if (threads != 1) return -1;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      platform::AppGroup group(dir, "G");
      body(group);
      ::_exit(0);
    }
    const auto status = tavo::testing::wait_child(pid, std::chrono::seconds(60));
    if (!status) return -1;
    return WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  }
  std::string notify_log() {
    std::ifstream f(dir + "/group/G/notify.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir;
};

// The sanitizer would stop the process at the store itself; the kernel must.
__attribute__((no_sanitize("null", "undefined"))) void store_to_null() {
  volatile std::uintptr_t zero = 0;  // not foldable: the store really happens
  *reinterpret_cast<volatile int*>(zero) = 1;
}

int recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return recurse(depth + 1) + pad[0];
}

TEST_F(Crash, ANullDereferenceLeavesItsBlockAndDiesBySigsegv) {
  int sig = in_child([](platform::AppGroup& g) {
    crash::install(&g);
    store_to_null();
  });
  EXPECT_EQ(sig, SIGSEGV);
  const std::string log = notify_log();
  EXPECT_EQ(log.rfind("Sigsegv Log system started at ", 0), 0u) << log;
  EXPECT_NE(log.find(" +0000\n\n[CRASH] Signal Received: 11\n--- CRASH BACKTRACE ---\n#00  addr=0x"), std::string::npos) << log;
  EXPECT_NE(log.find(" slide=0x"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 24), "-----------------------\n");
}

// Every installation takes its own snapshot of the loaded images: after a second one the
// frames in this program still name it by its path.
TEST_F(Crash, FramesNameTheirImageAfterEachInstallation) {
  int sig = in_child([](platform::AppGroup& g) {
    crash::install(&g);
    crash::install(&g);
    store_to_null();
  });
  EXPECT_EQ(sig, SIGSEGV);
  const std::string log = notify_log();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(log.find("Sigsegv Log system started at "), log.rfind("Sigsegv Log system started at ")) << log;
  EXPECT_NE(log.find(" slide=0x"), std::string::npos) << log;
  EXPECT_NE(log.find(" " + self + "\n"), std::string::npos) << log;
}

// A pipe a member of the group planted as the container's crash log holds neither the
// install nor the handler: the log is refused and the process still dies by its signal.
TEST_F(Crash, APipePlantedAsTheLogHoldsNothing) {
  std::filesystem::create_directories(dir + "/group/G");
  ASSERT_EQ(::mkfifo((dir + "/group/G/notify.log").c_str(), 0660), 0);
  int sig = in_child([](platform::AppGroup& g) {
    crash::install(&g);
    store_to_null();
  });
  EXPECT_EQ(sig, SIGSEGV);
}

// Without a container the crash log is "notify.log" in the temporary folder, which every
// user can write to: it is appended to only when it is a file of ours with no other name.
TEST_F(Crash, TheTemporaryFolderFallbackAppendsOnlyToAFileOfOurOwn) {
  const std::string temp = dir + "/tmp";
  ASSERT_EQ(::mkdir(temp.c_str(), 01777), 0);
  const std::string log = temp + "/notify.log";
  const auto contents = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool written;
  } cases[] = {
      {"none there: ours is made", [] {}, true},
      {"another user's file",
       [&] { std::ofstream(log) << "theirs\n", (void)!::chown(log.c_str(), 1001, 1001); }, false},
      {"a second name of a file of ours",
       [&] { std::ofstream(dir + "/elsewhere") << "theirs\n", (void)!::link((dir + "/elsewhere").c_str(), log.c_str()); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log);
    std::filesystem::remove(dir + "/elsewhere");
    c.plant();
    const int threads = tavo::testing::thread_count();
    ASSERT_EQ(threads, 1);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("TMPDIR", temp.c_str(), 1);
      crash::uninstall(crash::install(nullptr));
      ::_exit(0);
    }
    ASSERT_TRUE(tavo::testing::wait_child(pid, std::chrono::seconds(60)));
    if (c.written) {
      EXPECT_EQ(contents(log).rfind("Sigsegv Log system started at ", 0), 0u) << contents(log);
    } else {
      EXPECT_EQ(contents(log), "theirs\n");
    }
  }
}

TEST_F(Crash, AStackOverflowOnAThreadIsReportedToo) {
  int sig = in_child([](platform::AppGroup& g) {
    crash::install(&g);
    std::thread([] {
      crash::prepare_thread();
      recurse(0);
    }).join();
  });
  EXPECT_EQ(sig, SIGSEGV);
  EXPECT_NE(notify_log().find("[CRASH] Signal Received: 11\n--- CRASH BACKTRACE ---\n#"), std::string::npos);
  EXPECT_NE(notify_log().find("-----------------------\n"), std::string::npos);
}

// No call of its own: every thread of the daemon gets its alternate stack as it starts.
TEST_F(Crash, AStackOverflowOnAnyThreadOfTheProcessIsReported) {
  int sig = in_child([](platform::AppGroup& g) {
    crash::install(&g);
    std::thread([] { recurse(0); }).join();
  });
  EXPECT_EQ(sig, SIGSEGV);
  EXPECT_NE(notify_log().find("[CRASH] Signal Received: 11\n--- CRASH BACKTRACE ---\n#"), std::string::npos);
  EXPECT_NE(notify_log().find("-----------------------\n"), std::string::npos);
}

// A removal while a handler on another thread is under way leaves that handler its frame
// buffer and descriptor: here the handler is held in its first write (the log's descriptor is
// turned into a full pipe after the install) while the handler is removed, and then still
// writes its whole block.
TEST_F(Crash, ARemovalDuringAHandlerLeavesItsBufferAndDescriptor) {
  const std::string log = dir + "/group/G/notify.log";
  const std::string fifo = dir + "/hold.fifo";
  std::filesystem::create_directories(dir + "/group/G");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0640), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int sig = in_child([&](platform::AppGroup& g) {
    const unsigned installation = crash::install(&g);
    // The log is a file of its own (a planted pipe is refused); the descriptor the handler
    // writes to is found by its name and replaced by the pipe's writing end.
    int log_fd = -1;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec) == log) log_fd = std::stoi(e.path().filename().string());
    }
    if (log_fd < 0) ::_exit(4);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Fill the pipe, so that the handler's first write waits.
    std::size_t filler = 0;
    const char chunk[4096] = {};
    for (std::size_t n : {sizeof chunk, std::size_t{1}})
      while (::write(writer, chunk, n) == static_cast<ssize_t>(n)) filler += n;
    ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) & ~O_NONBLOCK);
    if (::dup3(writer, log_fd, O_CLOEXEC) != log_fd) ::_exit(5);
    ::close(writer);
    std::atomic<pid_t> tid{0};
    std::thread([&] {
      tid = ::gettid();
      store_to_null();
    }).detach();
    auto in_write = [&] {
      if (!tid) return false;
      std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
      std::string number;
      return f >> number && number == std::to_string(SYS_write);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!in_write()) {
      if (std::chrono::steady_clock::now() > deadline) ::_exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    crash::uninstall(installation);
    // Make room: take the filler out, and wait for the end.
    std::size_t want = filler;
    char buf[4096];
    while (want > 0) {
      const ssize_t n = ::read(reader, buf, std::min(want, sizeof buf));
      if (n > 0) want -= static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (;;) ::pause();
  });
  EXPECT_EQ(sig, SIGSEGV);
  std::string block;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) block.append(buf, static_cast<std::size_t>(n));
  ::close(reader);
  // The handler's block can go out as soon as one page of the filler is taken, and the
  // process then dies with the rest of the filler (zeros) still in the pipe ahead of it.
  const auto filler_end = block.find_first_not_of('\0');
  block.erase(0, filler_end == std::string::npos ? block.size() : filler_end);
  EXPECT_EQ(block.rfind("\n[CRASH] Signal Received: 11\n--- CRASH BACKTRACE ---\n#00  ", 0), 0u) << block;
  EXPECT_GE(block.size(), 24u);
  EXPECT_EQ(block.substr(block.size() - std::min<std::size_t>(24, block.size())), "-----------------------\n");
}

std::size_t mapping_count() {
  std::ifstream f("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

TEST_F(Crash, EveryThreadHasAnAlternateStackAndGivesItBack) {
  const std::size_t before = mapping_count();
  for (int i = 0; i < 64; ++i) {
    std::thread([] {
      stack_t cur{};
      ASSERT_EQ(::sigaltstack(nullptr, &cur), 0);
      EXPECT_FALSE(cur.ss_flags & SS_DISABLE);
      EXPECT_GE(cur.ss_size, 32u * 1024u);
    }).join();
  }
  // One stack left behind per thread would show as 64 more mappings.
  EXPECT_LT(mapping_count(), before + 16);
}

TEST_F(Crash, TerminationIsACrashOnlyWhileInstalled) {
  EXPECT_EQ(in_child([](platform::AppGroup& g) {
              crash::install(&g);
              ::raise(SIGTERM);
            }),
            SIGTERM);
  EXPECT_NE(notify_log().find("[CRASH] Signal Received: 15\n"), std::string::npos);
  std::filesystem::remove(dir + "/group/G/notify.log");
  EXPECT_EQ(in_child([](platform::AppGroup& g) {
              crash::uninstall(crash::install(&g));
              ::raise(SIGTERM);
            }),
            SIGTERM);
  EXPECT_EQ(notify_log().find("[CRASH]"), std::string::npos);
}

TEST_F(Crash, AfterTheLogWasCutReportsGoToTheNewFile) {
  int sig = in_child([this](platform::AppGroup& g) {
    crash::install(&g);
    std::string big(kLogTrimThreshold + 10, 'x');
    big.back() = '\n';
    { std::ofstream(dir + "/group/G/notify.log", std::ios::app) << big; }
    ProviderLog log(&g, "1 (1)");
    log.notify("after the cut");  // replaces notify.log
    ::abort();
  });
  EXPECT_EQ(sig, SIGABRT);
  const std::string log = notify_log();
  EXPECT_LT(log.size(), kLogTrimKeep + 4096);
  EXPECT_NE(log.find("|VPN| after the cut\n\n[CRASH] Signal Received: 6\n"), std::string::npos);
}

}  // namespace
}  // namespace tavo::tunnel
