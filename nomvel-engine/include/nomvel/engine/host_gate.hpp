#pragma once
// The gate of the engine ports' synchronous host operations. Such an operation runs at once with the host borrowed,
// or not at all: while the host is being installed or closed, is already in use, or is not there, it is refused with
// one status, and the two WebView2 objects it carries (a request and its deferral) are let go so that each answers
// its caller with its own refusal. Nothing is queued for it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace nomvel::engine {

class EngineHost;

// What a refused operation answers.
inline constexpr std::uint8_t kHostOperationRefused = 3;

struct HostOperation {
  // The operation's body on the borrowed host; its answer is the operation's status.
  std::move_only_function<std::uint8_t(EngineHost& host)> run;
  // The WebView2 objects the operation holds, let go in order, once, whether it ran or not.
  std::array<std::shared_ptr<void>, 2> carried{};
};

// UI thread. Runs `operation` on the thread's host; `kHostOperationRefused` while the host is installing or closing,
// borrowed, or absent, without running it.
std::uint8_t run_with_engine_host(HostOperation operation);

}  // namespace nomvel::engine
