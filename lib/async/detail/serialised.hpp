#pragma once
// Runs a group of parallel waits (the `||` and `&&` operators) so that no two of its
// steps ever run at once: its branches, the cancellation one branch's end emits into the
// others, and a cancellation arriving from outside.
//
// A branch installs a cancellation handler into its slot each time it starts a wait,
// and the group emits into that slot when another branch ends. On a runtime with
// several workers and no strand the two happen on two threads, and the emit calls a
// handler whose storage the other thread is replacing. So the group runs on the
// caller's strand, or, when the caller is on none, on a strand of its own; a
// cancellation from outside is handed to that strand and is dropped once the group
// has ended.
#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace tavo::async::detail {

// (By type: this asio's `target<T>()` casts without checking that the target is a T.)
inline bool is_strand(const asio::any_io_executor& ex) {
  const auto& type = ex.target_type();
  return type == typeid(asio::strand<asio::io_context::executor_type>) ||
         type == typeid(asio::strand<asio::any_io_executor>);
}

// What the caller's cancellation and the group share, touched only on the group's strand.
struct StrandGroup {
  explicit StrandGroup(asio::any_io_executor s) : strand(std::move(s)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // into the group's own cancellation slot
  bool started = false;              // its slot is bound
  bool ended = false;
  asio::cancellation_type pending = asio::cancellation_type::none;  // arrived before the start
};

// The group's result crosses the strand boxed: co_spawn needs a result it can default-construct.
template <class T>
struct Boxed {
  using type = std::optional<T>;
  using signature = void(std::exception_ptr, type);
};
template <>
struct Boxed<void> {
  using type = void;
  using signature = void(std::exception_ptr);
};

template <class T>
asio::awaitable<typename Boxed<T>::type> run_then_end(asio::awaitable<T> group,
                                                      std::shared_ptr<StrandGroup> g) {
  struct End {
    StrandGroup& g;
    ~End() { g.ended = true; }
  } end{*g};
  if constexpr (std::is_void_v<T>)
    co_await std::move(group);
  else
    co_return std::optional<T>(co_await std::move(group));
}

template <class T>
asio::awaitable<typename Boxed<T>::type> on_new_strand(asio::awaitable<T> group,
                                                       asio::any_io_executor strand) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename Boxed<T>::signature>(
      [](auto handler, asio::awaitable<T> grp, asio::any_io_executor s) {
        auto outer = asio::get_associated_cancellation_slot(handler);
        auto g = std::make_shared<StrandGroup>(std::move(s));
        // The caller's slot is taken before the group starts: the group can end on
        // another worker, and its completion resume the caller there (the caller is
        // on no strand), and that caller can end and free its slot, all before this
        // returns.
        if (outer.is_connected()) {
          outer.assign([g](asio::cancellation_type type) {
            asio::dispatch(g->strand, [g, type] {
              if (g->ended) return;
              if (g->started)
                g->signal.emit(type);
              else
                g->pending = g->pending | type;
            });
          });
        }
        // The group starts on its strand, so binding its slot and a forwarded
        // cancellation never run at once; one that came first is emitted then.
        asio::dispatch(g->strand, [g, h = std::move(handler), grp = std::move(grp)]() mutable {
          asio::co_spawn(g->strand, run_then_end(std::move(grp), g),
                         asio::bind_cancellation_slot(g->signal.slot(), std::move(h)));
          g->started = true;
          if (!g->ended && g->pending != asio::cancellation_type::none) g->signal.emit(g->pending);
        });
      },
      asio::use_awaitable, std::move(group), std::move(strand));
}

// Awaits `group` on the caller's strand, or on a new strand over the caller's executor.
template <class T>
asio::awaitable<T> serialised(asio::awaitable<T> group) {
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await std::move(group);
  auto strand = asio::any_io_executor(asio::make_strand(ex));
  if constexpr (std::is_void_v<T>)
    co_await on_new_strand(std::move(group), std::move(strand));
  else
    co_return std::move(*co_await on_new_strand(std::move(group), std::move(strand)));
}

}  // namespace tavo::async::detail
