/*
 * Runs one io_context on a fixed set of pthreads. The constructor starts the workers, each looping
 * in run_worker until stop() halts the context, and a thread-local pointer lets stop() tell
 * whether it was called from one of them. Exceptions from spawned tasks and from bare handlers
 * both end up in the failure hook.
 */
#include "lib/async/runtime.hpp"

#include <pthread.h>

#include <asio/strand.hpp>

#include <cstdio>
#include <stdexcept>

namespace tavo::async {
namespace {
thread_local const Runtime* current_runtime = nullptr;

struct StartArgs {
  Runtime* rt;
  std::string name;
  void (*run)(Runtime*);
};
}  // namespace

Runtime::Runtime(std::string name, std::size_t workers, std::size_t stack_size)
    : name_(std::move(name)), io_(static_cast<int>(workers == 0 ? 1 : workers)) {
  // Without this guard, run() would return as soon as the context had no work, ending the workers
  // before the first spawn.
  guard_.emplace(io_.get_executor());
  failure_hook_ = [n = name_](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "[%s] task failed: %s\n", n.c_str(), ex.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] task failed\n", n.c_str());
    }
  };
  if (workers == 0) workers = 1;
  for (std::size_t i = 0; i < workers; ++i) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
    auto* args = new StartArgs{this, name_, [](Runtime* r) { r->run_worker(); }};
    pthread_t tid;
    int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
          auto* a = static_cast<StartArgs*>(p);
          // Linux limits a thread name to 16 bytes with its terminator; a longer one is refused,
          // not cut.
          std::string short_name = a->name.substr(0, 15);
          pthread_setname_np(pthread_self(), short_name.c_str());
          Runtime* rt = a->rt;
          auto run = a->run;
          delete a;
          run(rt);
          return nullptr;
        },
        args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      // No thread took ownership of args, so it is freed here. The destructor won't run after the
      // throw, so stop() must first end the workers already started.
      delete args;
      stop();
      throw std::runtime_error("runtime: cannot start worker thread");
    }
    threads_.push_back(static_cast<unsigned long>(tid));
  }
}

Runtime::~Runtime() { stop(); }

bool Runtime::in_runtime_thread() const { return current_runtime == this; }

void Runtime::run_worker() {
  current_runtime = this;
  for (;;) {
    try {
      io_.run();
      break;
    } catch (...) {
      // A throwing handler does not stop the context, so run() can be entered again without a
      // restart.
      if (failure_hook_) failure_hook_(std::current_exception());
    }
  }
  current_runtime = nullptr;
}

void Runtime::spawn(asio::awaitable<void> task) {
  // A strand per task, for the same reason as TaskTracker::spawn.
  asio::co_spawn(asio::make_strand(io_), std::move(task), [this](std::exception_ptr e) {
    if (e && failure_hook_) failure_hook_(e);
  });
}

void Runtime::set_failure_hook(std::function<void(std::exception_ptr)> hook) { failure_hook_ = std::move(hook); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  // A worker cannot join itself, so here all the threads are detached.
  if (in_runtime_thread()) {
    for (auto t : threads_) pthread_detach(static_cast<pthread_t>(t));
  } else {
    for (auto t : threads_) pthread_join(static_cast<pthread_t>(t), nullptr);
  }
  threads_.clear();
}

}  // namespace tavo::async
