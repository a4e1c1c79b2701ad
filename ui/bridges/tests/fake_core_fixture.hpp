/*
 * Gives a test the three things it needs to drive the bridges without the real core: FakeCore
 * loads the scripted library and reads back its journal, TestLoop queues callbacks from other
 * threads and runs them on the test's thread, and LogCapture collects log lines. Script and
 * journal are files in a directory owned by one FakeCore, whose paths the library gets through
 * environment variables. Since those variables belong to the process, a newer FakeCore redirects
 * them.
 */
#pragma once
// The scripted fake core (testing/fake_core) loaded by absolute path, an event loop the tests
// pump, and the fake core's journal.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ui/bridges/bindings.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::bridges::testing {

using json = nlohmann::json;

// Collects the app log lines (level, message and error) for the duration of a test.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    appLogger().resetForTests();
    appLogger().setThreshold(kLevelDebug.value);
    appLogger().addListener(
        [this](const AppLogRecord& r) { lines.push_back(std::string(r.level.name) + " " + r.message + r.error); });
  }
  // The listener captures this object, so the logger is reset here, while the list of lines still
  // exists.
  ~LogCapture() { appLogger().resetForTests(); }
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// A thread-safe queue of work standing in for App's event loop.
class TestLoop {
 public:
  bool post(std::function<void()> f) {
    std::lock_guard lock(mu_);
    // After close the work is dropped and the caller told so by false; work queued earlier stays
    // and can still be run.
    if (!open_) return false;
    q_.push_back(std::move(f));
    cv_.notify_all();
    return true;
  }
  std::function<bool(std::function<void()>)> poster() {
    return [this](std::function<void()> f) { return post(std::move(f)); };
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // Runs queued work until pred holds or the time runs out; answers pred.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        // The time limit only matters while the queue is empty: work that is already waiting runs
        // even after it. On a timeout the condition is tested one last time.
        if (!cv_.wait_until(lock, end, [&] { return !q_.empty(); })) return pred();
        f = std::move(q_.front());
        q_.pop_front();
      }
      // Runs without the lock, so the work may itself post to this loop; the mutex is not
      // recursive.
      f();
    }
    return true;
  }
  // Runs what arrives during the given time.
  void runFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    // The condition is tested only after a piece of work or on the timeout, so the limit lies 50
    // ms past the end. With nothing arriving, a call for 100 ms returns after about 150.
    runUntil([&] { return std::chrono::steady_clock::now() >= end; }, d + std::chrono::milliseconds(50));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool open_ = true;
};

class FakeCore {
 public:
  FakeCore() {
    // The process id separates test programs running at once, and the counter separates instances
    // within one.
    dir_ = std::filesystem::temp_directory_path() /
           ("tavo-fake-core-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    ::setenv("TAVO_FAKE_CORE_SCRIPT", (dir_ / "script.json").c_str(), 1);
    ::setenv("TAVO_FAKE_CORE_JOURNAL", (dir_ / "journal.jsonl").c_str(), 1);
    script(json::object());
    // Loaded once for the process and kept open, so the table stays valid for every later
    // instance.
    static void* lib = ::dlopen(TAVO_FAKE_CORE, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(::dlerror());
    table_ = reinterpret_cast<TavoZqFn>(::dlsym(lib, "zq"))();
    bindings_ = std::make_unique<TavoBindings>(table_);
  }
  ~FakeCore() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const TavoOpTable* table() const { return table_; }
  const TavoBindings* bindings() const { return bindings_.get(); }
  void script(const json& j) { std::ofstream(dir_ / "script.json") << j.dump(); }
  std::vector<json> journal() const {
    std::vector<json> out;
    std::ifstream in(dir_ / "journal.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> calls(const std::string& name) const {
    std::vector<json> out;
    for (auto& j : journal())
      if (j.value("call", "") == name) out.push_back(j);
    return out;
  }
  int frees(int slot) const {
    int n = 0;
    for (auto& j : journal())
      if (j.contains("free") && j["free"] == slot) ++n;
    return n;
  }
  std::vector<json> faults() const {
    std::vector<json> out;
    for (auto& j : journal())
      if (j.contains("error")) out.push_back(j);
    return out;
  }
  std::filesystem::path dir() const { return dir_; }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::filesystem::path dir_;
  const TavoOpTable* table_ = nullptr;
  std::unique_ptr<TavoBindings> bindings_;
};

}  // namespace tavo::ui::bridges::testing
