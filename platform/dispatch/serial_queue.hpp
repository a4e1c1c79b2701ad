// Serial work queues: one thread runs the queue's work items one after another, in the
// order they were queued; delayed work runs on the same thread once its time has come.
//
// The delays wait on an injectable `tavo::async::Clock`, so tests drive them with a
// virtual clock. A queue can carry a key (`QueueKey`) that code tests to learn whether it
// already runs on that queue. `sync` must never be called from the queue itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "lib/async/clock.hpp"

namespace asio {
class io_context;
}

namespace tavo::platform {

// A process-wide marker a queue can carry; `on_current_queue()` is true exactly on
// threads of queues that carry it.
class QueueKey {
 public:
  bool on_current_queue() const;

 private:
  friend class SerialQueue;
};

class SerialQueue;

// Waits on a serial queue's own thread for a descriptor to become readable, so the work that
// reads it runs there and no other thread has to wake the queue for it. The descriptor stays
// its owner's: the watch never reads or closes it, and it is destroyed before the descriptor
// is closed. Calls on one watch must not overlap; the queue may end before the watch does
// (its waits then never run).
class ReadWatch {
 public:
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;
  // Ends the watch; a wait that has not run yet never runs.
  ~ReadWatch();
  // Runs `ready` once on the queue when the descriptor is readable (soon when it is already).
  void wait(std::function<void()> ready);
  // Whether the watch waits on `queue`.
  bool on(const SerialQueue& queue) const;

 private:
  friend class SerialQueue;
  struct Impl;
  explicit ReadWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Work that can be cancelled before it runs. Cancelling after it started changes nothing.
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> work) : work_(std::move(work)) {}
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }
  void perform() {
    if (!cancelled_.load() && work_) work_();
  }

 private:
  std::function<void()> work_;
  std::atomic<bool> cancelled_{false};
};

class SerialQueue {
 public:
  explicit SerialQueue(std::string label, async::Clock& clock = async::system_clock());
  // Runs what is already queued (delayed work that is not due is dropped) and joins.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  async::Clock& clock() { return clock_; }

  void async(std::function<void()> work);
  // Runs `work` on the queue and waits for it. Called on the queue itself it runs inline.
  void sync(const std::function<void()>& work);
  void async_after(std::chrono::steady_clock::duration delay, std::function<void()> work);
  void async_after(std::chrono::steady_clock::duration delay, std::shared_ptr<WorkItem> item);

  void set_key(const QueueKey* key) { key_.store(key); }
  bool is_current() const;
  // The queue whose work runs on the calling thread; none on other threads.
  static SerialQueue* current();
  // A watch of `fd` (a socket, pipe or character device that can be polled) for readability
  // from this queue; none when it cannot be registered with the queue's poller.
  std::unique_ptr<ReadWatch> watch_readable(int fd);
  // Waits until everything queued before the call has run (tests).
  void drain() { sync([] {}); }

 private:
  friend class QueueKey;
  friend class ReadWatch;
  void run();

  std::string label_;
  async::Clock& clock_;
  // Shared with the queue's watches, which may outlive the queue.
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<void> guard_;
  std::atomic<const QueueKey*> key_{nullptr};
  std::thread thread_;
};

}  // namespace tavo::platform
