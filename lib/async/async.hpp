#pragma once
// The shared asynchronous kit: runtimes, cancellation, task tracking, channels,
// synchronisation, watch and swap cells, select, task-local slots, clocks and block_on.
#include "lib/async/block_on.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/channel.hpp"
#include "lib/async/clock.hpp"
#include "lib/async/event.hpp"
#include "lib/async/runtime.hpp"
#include "lib/async/select.hpp"
#include "lib/async/swap_cell.hpp"
#include "lib/async/sync.hpp"
#include "lib/async/task_local.hpp"
#include "lib/async/tracker.hpp"
#include "lib/async/watch.hpp"
