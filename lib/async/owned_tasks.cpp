#include "lib/async/owned_tasks.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <vector>

#include "lib/async/detail/idle_wait.hpp"

namespace tavo::async {

OwnedTasks::OwnedTasks(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

OwnedTasks& OwnedTasks::of(asio::execution_context& ctx) { return asio::use_service<OwnedTasks>(ctx); }

OwnedTasks& OwnedTasks::of(const asio::any_io_executor& ex) {
  return of(asio::query(ex, asio::execution::context));
}

void OwnedTasks::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto& self = of(ex);
  auto entry = std::make_shared<Entry>(ex);
  std::uint64_t key = 0;
  {
    std::lock_guard lk(self.s_->mu);
    if (self.s_->ended) return;  // `task` is destroyed unstarted
    key = self.s_->next++;
    self.s_->tasks.emplace(key, entry);
  }
  // The completion holds the shared set and the entry (whose signal the
  // task's cancellation slot points into), so neither goes before the task.
  auto slot = entry->signal.slot();
  asio::co_spawn(entry->ex, std::move(task),
                 asio::bind_cancellation_slot(slot, [s = self.s_, key, entry](std::exception_ptr) {
                   std::lock_guard lk(s->mu);
                   s->tasks.erase(key);
                 }));
}

void OwnedTasks::end_all() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(s_->mu);
    s_->ended = true;
    all.reserve(s_->tasks.size());
    for (auto& [key, e] : s_->tasks) all.push_back(e);
  }
  // A cancellation signal is emitted only where its task runs.
  for (auto& e : all)
    asio::post(e->ex, [e] { e->signal.emit(asio::cancellation_type::terminal); });
}

std::size_t OwnedTasks::active() const {
  std::lock_guard lk(s_->mu);
  return s_->tasks.size();
}

asio::awaitable<bool> OwnedTasks::wait_for(std::chrono::milliseconds timeout) {
  co_return co_await detail::wait_until_idle([this] { return active(); }, timeout);
}

void OwnedTasks::shutdown() {
  std::lock_guard lk(s_->mu);
  s_->ended = true;
}

}  // namespace tavo::async
