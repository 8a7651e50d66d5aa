#include "nomvel/engine/page_read_deadline.hpp"

#include <unordered_map>
#include <utility>

#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"

namespace nomvel::engine {

namespace page_read_deadline {

struct WaitingRequest {
  std::uint64_t sequence = 0;
  PageReadRequestReply reply;
  std::optional<NativeTimerHandle> deadline;
};

// The UI thread's waiting requests, one per key.
std::unordered_map<ViewKey, WaitingRequest, ViewKeyHash>& waiting() {
  thread_local std::unordered_map<ViewKey, WaitingRequest, ViewKeyHash> requests;
  return requests;
}

// Answers a request already out of the table: its reply may wait for another request at once.
void answer(WaitingRequest request, PageReadAnswerTexts texts) {
  if (request.deadline) cancel_native_timer(*request.deadline);
  if (request.reply) request.reply(std::move(texts));
}

// The deadline's own answer: the request hears an empty answer, in a host task when the host takes one and at once
// otherwise (a request is never left waiting for a host that is gone).
void deadline_passed(ViewKey key, std::uint64_t sequence) {
  const auto settle = [key, sequence](EngineHost&) { settle_page_read_request(key, sequence, {}); };
  if (!post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, settle)) {
    settle_page_read_request(key, sequence, {});
  }
}

}  // namespace page_read_deadline

void wait_for_page_read_request(ViewKey key, std::uint64_t sequence, PageReadRequestReply reply) {
  auto& requests = page_read_deadline::waiting();
  std::optional<page_read_deadline::WaitingRequest> displaced;
  if (auto found = requests.find(key); found != requests.end()) {
    displaced = std::move(found->second);
    requests.erase(found);
  }
  requests.emplace(key, page_read_deadline::WaitingRequest{sequence, std::move(reply), std::nullopt});
  if (displaced) page_read_deadline::answer(std::move(*displaced), {});
}

void arm_page_read_deadline(ViewKey key, std::uint64_t sequence) {
  auto& requests = page_read_deadline::waiting();
  const auto found = requests.find(key);
  if (found == requests.end() || found->second.sequence != sequence) return;
  auto handle = arm_native_timeout(NativeTimerPool::Reserved, kPageReadRequestDeadline,
                                   [key, sequence] { page_read_deadline::deadline_passed(key, sequence); });
  if (!handle) return;
  // Arming ran no callback, so the request is still where it was.
  if (auto earlier = std::exchange(found->second.deadline, *handle)) cancel_native_timer(*earlier);
}

void settle_page_read_request(ViewKey key, std::uint64_t sequence, PageReadAnswerTexts answer) {
  auto& requests = page_read_deadline::waiting();
  const auto found = requests.find(key);
  if (found == requests.end() || found->second.sequence != sequence) return;
  auto request = std::move(found->second);
  requests.erase(found);
  page_read_deadline::answer(std::move(request), std::move(answer));
}

}  // namespace nomvel::engine
