// The compiled part of asio (built with ASIO_SEPARATE_COMPILATION), shared by every target.
//
// The reactor's per-socket states come from one slab (lib/async/slot_slab.hpp) instead of
// one heap allocation each: the reactor makes and destroys them only here, through
// object_pool_access, whose two functions are specialised for its state type below,
// before the reactor's implementation is compiled.
#include <asio/detail/epoll_reactor.hpp>

#include "lib/async/slot_slab.hpp"

namespace tavo::async {
SlotSlab& reactor_state_slab() {
  using State = asio::detail::epoll_reactor::descriptor_state;
  // Never destroyed: a reactor of a static io_context may free its states at exit.
  // A block of 512 states: 21 whole pages when a state is 168 bytes, as in x86-64 builds.
  static SlotSlab* slab = new SlotSlab(sizeof(State), alignof(State), 512);
  return *slab;
}
}  // namespace tavo::async

namespace asio::detail {
template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
  void* slot = tavo::async::reactor_state_slab().take();
  try {
    return new (slot) epoll_reactor::descriptor_state(locking);
  } catch (...) {
    tavo::async::reactor_state_slab().give(slot);
    throw;
  }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* state) {
  state->~descriptor_state();
  tavo::async::reactor_state_slab().give(state);
}
}  // namespace asio::detail

#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
