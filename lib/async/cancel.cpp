#include "lib/async/cancel.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "lib/async/event.hpp"

namespace tavo::async {

struct CancelToken::State {
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  // A child keeps its parent alive, so a chain stays connected while its leaves live
  // even when the tokens in between were dropped.
  std::shared_ptr<State> parent;
  Event event;

  void cancel() {
    std::map<std::uint64_t, std::function<void()>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
      kids.swap(children);
    }
    event.set();
    for (auto& [id, cb] : cbs) cb();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel();
    }
  }
};

void CancelToken::Registration::reset() {
  if (auto s = s_.lock(); s && id_ != 0) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  s_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<State>();
  c->parent = s_;
  bool already = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->cancelled) {
      already = true;
    } else {
      // Forget children that are gone so a long-lived parent does not grow.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  if (already) c->cancel();
  return CancelToken(c);
}

void CancelToken::cancel() const { s_->cancel(); }

bool CancelToken::is_cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> cb) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->cancelled) {
      auto id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(cb));
      return Registration(s_, id);
    }
  }
  cb();
  return {};
}

asio::awaitable<void> CancelToken::cancelled() const {
  auto s = s_;  // keep the state alive across the wait
  co_await s->event.wait();
}

}  // namespace tavo::async
