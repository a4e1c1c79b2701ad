/*
 * Funnels posted work, delayed work and descriptor waits into one asio context that a single
 * thread runs. The constructor starts that thread in run(), which marks it in a thread-local so
 * that sync() and the queue keys can tell whether the caller is already on it. Destruction posts a
 * stop behind the queued work and joins, so it must happen on another thread.
 */
#include "platform/dispatch/serial_queue.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <future>

namespace tavo::platform {

namespace {
thread_local SerialQueue* t_current = nullptr;
}

bool QueueKey::on_current_queue() const { return t_current != nullptr && t_current->key_.load() == this; }

SerialQueue::SerialQueue(std::string label, async::Clock& clock)
    : label_(std::move(label)), clock_(clock), io_(std::make_shared<asio::io_context>(1)) {
  guard_ = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  if (std::this_thread::get_id() == thread_.get_id()) {
    std::fprintf(stderr, "SerialQueue %s destroyed on its own thread\n", label_.c_str());
    std::terminate();
  }
  // Work already queued still runs; the pending delays are abandoned.
  asio::post(*io_, [this] { io_->stop(); });
  // The posted stop is what ends the loop, since a pending delay or watch would keep the context
  // busy after the guard is gone.
  guard_.reset();
  thread_.join();
}

void SerialQueue::run() {
  // Linux limits thread names to 15 characters; the tail is kept, so tavo.dispatch.network shows
  // as ispatch.network.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  ::pthread_setname_np(::pthread_self(), name.c_str());
  t_current = this;
  // An exception from a handler leaves io_->run() without stopping the context, so the loop enters
  // it again and the remaining items still run.
  for (;;) {
    try {
      io_->run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "SerialQueue %s: work item failed: %s\n", label_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "SerialQueue %s: work item failed\n", label_.c_str());
    }
  }
}

bool SerialQueue::is_current() const { return t_current == this; }

SerialQueue* SerialQueue::current() { return t_current; }

struct ReadWatch::Impl {
  Impl(std::shared_ptr<asio::io_context> c, int fd) : io(std::move(c)), descriptor(*io, fd) {}
  // Declared before the descriptor so that it is destroyed after it: the descriptor needs its
  // context even when the queue is gone.
  std::shared_ptr<asio::io_context> io;
  asio::posix::stream_descriptor descriptor;
};

ReadWatch::ReadWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReadWatch::~ReadWatch() {
  // Taken off the queue's poller without closing; a pending wait completes as aborted.
  impl_->descriptor.release();
}

void ReadWatch::wait(std::function<void()> ready) {
  impl_->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [ready = std::move(ready)](const asio::error_code& ec) {
                                 if (!ec) ready();
                               });
}

bool ReadWatch::on(const SerialQueue& queue) const { return impl_->io == queue.io_; }

std::unique_ptr<ReadWatch> SerialQueue::watch_readable(int fd) {
  try {
    return std::unique_ptr<ReadWatch>(new ReadWatch(std::make_unique<ReadWatch::Impl>(io_, fd)));
  } catch (const std::system_error&) {
    return nullptr;
  }
}

void SerialQueue::async(std::function<void()> work) { asio::post(*io_, std::move(work)); }

void SerialQueue::sync(const std::function<void()>& work) {
  if (is_current()) {
    work();
    return;
  }
  std::promise<void> done;
  asio::post(*io_, [&] {
    try {
      work();
      done.set_value();
    } catch (...) {
      // Hands the exception to the waiting caller, where get() rethrows it, instead of to the
      // catch in run().
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

void SerialQueue::async_after(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  async_after(delay, std::make_shared<WorkItem>(std::move(work)));
}

void SerialQueue::async_after(std::chrono::steady_clock::duration delay, std::shared_ptr<WorkItem> item) {
  // Taken at the call, so time spent waiting behind other work counts towards the delay.
  auto deadline = clock_.now() + delay;
  asio::co_spawn(
      *io_,
      [clock = &clock_, deadline, item]() -> asio::awaitable<void> {
        // Cancellation is checked only in perform(), so a cancelled item still sleeps until its
        // deadline.
        if (co_await clock->sleep_until(deadline)) item->perform();
      },
      asio::detached);
}

}  // namespace tavo::platform
