#include "nomvel/base/fatal.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace nomvel::base {

namespace {

// Fixed buffers: the handler that reads them may run inside a signal, and the failure may be running out of memory.
char fatal_message[1024];
char fatal_file[512];
FatalFailure fatal_failure{fatal_message, fatal_file, 0, 0};
std::atomic<bool> fatal_claimed{false};
std::atomic<bool> fatal_recorded{false};

void copy_bounded(char* out, std::size_t room, std::string_view text) {
  const std::size_t n = std::min(text.size(), room - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

void fail_fatally(std::string_view message, std::source_location place) {
  // The first failure is the one told; a second thread failing meanwhile leaves it as it is.
  if (!fatal_claimed.exchange(true)) {
    copy_bounded(fatal_message, sizeof fatal_message, message);
    copy_bounded(fatal_file, sizeof fatal_file, place.file_name());
    fatal_failure.line = place.line();
    fatal_failure.column = place.column();
    fatal_recorded.store(true, std::memory_order_release);
  }
  std::abort();
}

const FatalFailure* recorded_fatal_failure() {
  return fatal_recorded.load(std::memory_order_acquire) ? &fatal_failure : nullptr;
}

}  // namespace nomvel::base
