// Child processes of tests. A test process usually runs threads (servers, runtimes, the
// sanitizers' allocator under a lock), and a child forked from it inherits whatever lock another
// thread held at that moment: any code it runs before an exec may wait on it for ever. So a
// program is started with posix_spawn, which runs nothing of ours in between; work of the test's
// own that must run in another process runs in this binary started afresh for one case (a
// "role", usually a DISABLED_ case that reads its inputs from the environment); and a plain fork
// is kept only where the process provably has one thread at that point. Every wait on a child
// has a limit, past which the child is killed and reaped.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavo::testing {

struct SpawnOptions {
  std::vector<std::string> env;  // "NAME=value" added to this process's environment
  int stdout_fd = -1;            // the child's standard output, when given
  bool own_process_group = false;
};

// Starts `args` (args[0] looked up in PATH when it holds no slash); -1 when it cannot start.
inline pid_t spawn_program(const std::vector<std::string>& args, const SpawnOptions& opt = {}) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  for (const auto& e : opt.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (opt.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, opt.stdout_fd, 1);
  if (opt.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// This test binary again, running only the case `test_case` (disabled cases included).
inline pid_t spawn_role(const std::string& test_case, const SpawnOptions& opt = {}) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  return spawn_program({self, "--gtest_filter=" + test_case, "--gtest_also_run_disabled_tests"}, opt);
}

// The child's wait status once it ended within `limit`; past the limit it is killed and
// reaped, and the answer is empty.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// Runs the role `test_case` with `env` ("NAME=value") added and waits up to `limit`: its wait
// status, empty when it could not start or did not end in time (it is then killed).
inline std::optional<int> run_role(const std::string& test_case, std::vector<std::string> env,
                                   std::chrono::milliseconds limit) {
  SpawnOptions opt;
  opt.env = std::move(env);
  return wait_child(spawn_role(test_case, opt), limit);
}

// Sends `sig` (to the child's process group as well when `group`) and waits up to `grace`;
// past it the child is killed. The wait status, empty when it had to be killed.
inline std::optional<int> end_child(pid_t pid, int sig, std::chrono::milliseconds grace = std::chrono::seconds(10),
                                    bool group = false) {
  if (pid <= 0) return std::nullopt;
  if (group) ::kill(-pid, sig);
  ::kill(pid, sig);
  auto status = wait_child(pid, grace);
  if (group) ::kill(-pid, SIGKILL);
  return status;
}

// The threads this process runs now: a fork is safe only at one.
inline int thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace tavo::testing
