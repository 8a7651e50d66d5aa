#include "nomvel/app/work_commands/connection_cli.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/process_job.hpp"

namespace nomvel::app::work_commands {

namespace {

// The code a job ended by the run reports; nobody reads it, the run's answer says why it ended.
constexpr int kCliEndedExitCode = 1;
constexpr std::size_t kCliReadChunk = 65'536;

long connection_cli_system_read(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }

// One stream being collected: open until its end, its bound or an error.
struct CliStream {
  int fd = -1;
  std::size_t bound = 0;
  std::string bytes;
  bool open = true;
};

// Milliseconds for poll(2) until `deadline`, rounded up so that the wait never ends just short of it; nothing once
// it has passed.
std::optional<int> connection_cli_wait_ms(platform::Clock& clock, platform::Clock::time_point deadline) {
  const auto now = clock.now();
  if (now >= deadline) return std::nullopt;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, 60'000));
}

// Program output is nearly always valid UTF-8 already: it is kept as read, without a second copy.
std::string connection_cli_text(std::string&& bytes) {
  if (core::utf8::is_valid(bytes)) return std::move(bytes);
  return core::utf8::to_valid_lossy(bytes);
}

}  // namespace

std::expected<CliRunOutput, CliRunFailure> run_connection_cli(platform::StartedCommand& child,
                                                              platform::Clock::time_point deadline,
                                                              platform::Clock& clock, CliPipeRead read) {
  if (read == nullptr) read = connection_cli_system_read;
  const auto ended = [&](CliRunFailure failure) -> std::expected<CliRunOutput, CliRunFailure> {
    if (child.job) static_cast<void>(child.job->terminate(kCliEndedExitCode));
    return std::unexpected(failure);
  };
  if (!child.job || !child.output.is_open() || !child.errors.is_open() || !child.process.is_open()) {
    return ended(CliRunFailure::Failed);
  }
  std::array<CliStream, 2> streams{CliStream{child.output.fd(), kCliOutputBytes, {}, true},
                                   CliStream{child.errors.fd(), kCliErrorBytes, {}, true}};
  std::array<char, kCliReadChunk> buffer{};
  for (;;) {
    std::array<pollfd, 2> waits{};
    nfds_t count = 0;
    std::array<CliStream*, 2> polled{};
    for (CliStream& stream : streams) {
      if (!stream.open) continue;
      waits[count] = pollfd{stream.fd, POLLIN, 0};
      polled[count++] = &stream;
    }
    if (count == 0) break;
    const auto wait_ms = connection_cli_wait_ms(clock, deadline);
    if (!wait_ms) return ended(CliRunFailure::TimedOut);
    const int ready = ::poll(waits.data(), count, *wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ended(CliRunFailure::Failed);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (waits[i].revents == 0) continue;
      CliStream& stream = *polled[i];
      const std::size_t room = std::min(buffer.size(), stream.bound - stream.bytes.size());
      const long got = read(stream.fd, buffer.data(), room);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return ended(CliRunFailure::Failed);
      }
      stream.bytes.append(buffer.data(), static_cast<std::size_t>(got));
      if (got == 0 || stream.bytes.size() >= stream.bound) stream.open = false;
    }
  }
  // The leader's pidfd turns readable when it exits; the job then gives its code at once (the subreaper's report
  // follows the exit closely, so it gets the rest of the deadline).
  for (;;) {
    const auto wait_ms = connection_cli_wait_ms(clock, deadline);
    if (!wait_ms) return ended(CliRunFailure::TimedOut);
    pollfd exit_wait{child.process.fd(), POLLIN, 0};
    const int ready = ::poll(&exit_wait, 1, *wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ended(CliRunFailure::Failed);
    }
    if (ready == 0) continue;
    const auto left = connection_cli_wait_ms(clock, deadline);
    const auto code = child.job->exit_code(std::chrono::milliseconds(left.value_or(0)));
    if (!code) {
      return ended(connection_cli_wait_ms(clock, deadline) ? CliRunFailure::Failed : CliRunFailure::TimedOut);
    }
    return CliRunOutput{connection_cli_text(std::move(streams[0].bytes)), *code == 0,
                        connection_cli_text(std::move(streams[1].bytes))};
  }
}

}  // namespace nomvel::app::work_commands
