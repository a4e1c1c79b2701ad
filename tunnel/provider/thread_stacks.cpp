// Every thread of the process gets an alternate signal stack as it starts, so that a stack
// overflow on any of them (the engine's runtime, the packet reader, the control socket's
// workers) still reaches the crash handler. Linked into the daemon's executables only:
// this definition of pthread_create takes the place of the C library's, which it calls.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <new>

#include "tunnel/provider/crash.hpp"

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
  void* (*routine)(void*);
  void* arg;
};

void* start_with_stack(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  tavo::tunnel::crash::prepare_thread();
  return start.routine(start.arg);
}

CreateFn next_create() {
  static CreateFn next = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  CreateFn next = next_create();
  if (!next) return EAGAIN;
  auto* start = new (std::nothrow) Start{routine, arg};
  if (!start) return next(thread, attr, routine, arg);
  int rc = next(thread, attr, start_with_stack, start);
  if (rc != 0) delete start;
  return rc;
}
