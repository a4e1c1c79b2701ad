// The crash log: while a tunnel runs, SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGTRAP and SIGTERM
// write the signal number and a symbol-free backtrace (frame addresses with the image that
// holds each and its load slide) straight into the shared "notify.log", then take their
// default action again and are raised, so the process ends by that signal.
//
// Everything the handler reads is prepared at installation: the descriptor (opened with
// synchronous writes), the frame buffer, a warmed-up backtrace() and a snapshot of the
// loaded images. The handler itself only calls async-signal-safe functions and allocates
// nothing. Handlers are installed with sigaction on an alternate stack, so that a thread
// that overflowed its stack is reported too; `prepare_thread` gives the calling thread
// such a stack. The daemon links `thread_stacks.cpp`, which does so at the start of every
// thread of the process (the engine's included); the provider's queues also call it.
#pragma once

namespace tavo::platform {
class AppGroup;
}

namespace tavo::tunnel::crash {

// installCrashHandler: opens "notify.log" in the container (or in the temporary folder
// when there is none), 0640, and installs the handlers. Gives the installation's number.
unsigned install(platform::AppGroup* group);
// uninstallCrashHandler: default actions again, descriptor closed, buffer freed. Only the
// latest installation can be removed: a provider released late leaves its successor's.
void uninstall(unsigned installation);
// Moves the crash descriptor onto the current "notify.log" (after the file was replaced).
void reopen();
// Gives the calling thread an alternate signal stack (once per thread; kept when the
// thread already has one large enough), given back when the thread ends.
void prepare_thread();

}  // namespace tavo::tunnel::crash
