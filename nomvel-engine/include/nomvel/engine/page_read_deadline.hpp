#pragma once
// The deadline of a page-reader request. A request that waits for its page's answer is given 150 ms: its timer
// lives in the page reader's reserved timer slots, and when it fires a host task answers the request empty. The
// answer that comes first (the page's, or the deadline's) is the one the waiting caller hears, exactly once; the
// other finds nothing waiting and is dropped. UI thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

inline constexpr std::chrono::milliseconds kPageReadRequestDeadline{150};

// A page reader's answer to a request: three optional texts.
struct PageReadAnswerTexts {
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::optional<std::string> third;
  friend bool operator==(const PageReadAnswerTexts&, const PageReadAnswerTexts&) = default;
};
using PageReadRequestReply = std::move_only_function<void(PageReadAnswerTexts)>;

// The request `key` (two words) with its sequence number waits for its answer. A request still waiting under the
// key is displaced: it is answered empty.
void wait_for_page_read_request(ViewKey key, std::uint64_t sequence, PageReadRequestReply reply);
// Arms the request's 150 ms deadline and files it with the waiting request (an earlier deadline of it is
// cancelled). Nothing is armed when no reserved slot is free or the timer cannot be made, and nothing is left
// armed when no such request waits.
void arm_page_read_deadline(ViewKey key, std::uint64_t sequence);
// Hands the answer to the request of that key and sequence and cancels its deadline; dropped when none waits.
void settle_page_read_request(ViewKey key, std::uint64_t sequence, PageReadAnswerTexts answer);

}  // namespace nomvel::engine
