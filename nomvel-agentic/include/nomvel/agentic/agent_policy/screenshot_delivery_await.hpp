#pragma once
// The controller's form of a screenshot delivery: the delivery task polled on the run's owning task, which sleeps
// between polls until the engine's call or the page guard wakes it.

#include <asio/awaitable.hpp>
#include <functional>

#include "nomvel/agentic/agent_policy/screenshot_delivery.hpp"

namespace nomvel::agentic::agent_policy {

// Polls `task` with the time `clock` reads until it answers anything but `Pending`, and answers that. The coroutine
// must run on one thread or strand (the run's owning task), where the wake is handled too. Cancelled while it
// waits, it answers 21, as a delivery whose binding went away does; the task is then dropped unfinished.
asio::awaitable<PolicyRefusal> await_screenshot_delivery(ScreenshotDeliveryTask& task,
                                                         std::function<DeliveryClock()> clock);

}  // namespace nomvel::agentic::agent_policy
