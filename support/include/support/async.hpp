// The asynchronous runtime in one include: tasks, the runtime and its pools, channels, watched
// values, semaphores and cancellation. Asio stays out of these headers.
#pragma once

#include "support/async/cancellation.hpp"
#include "support/async/channel.hpp"
#include "support/async/runtime.hpp"
#include "support/async/sync.hpp"
#include "support/async/task.hpp"
#include "support/async/watch.hpp"
