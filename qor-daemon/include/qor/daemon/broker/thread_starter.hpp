// How the broker starts its threads (forwarders, exit waiters, output stages): through one
// function that the broker's settings carry, so tests can install one that refuses.

#pragma once

#include <functional>

#include "qor/platform/detached.hpp"

namespace qor::daemon {

// Starts a broker thread (forwarders, exit waiters, output stages); tests install one that can
// refuse.
using ThreadStarter = std::function<platform::DetachedThread(std::function<void()>)>;

}  // namespace qor::daemon
