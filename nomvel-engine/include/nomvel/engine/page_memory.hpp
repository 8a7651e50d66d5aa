#pragma once
// The page memory of the UI thread: per web-view environment (the address of its identity object) the moment an
// event was last noted for it. Nothing expires an entry; readers decide what is recent and forget the rest.

#include <chrono>
#include <cstdint>
#include <optional>

#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

using PageMemoryKey = std::uintptr_t;

// Stores now (the thread's stage clock, or the steady clock on a thread without one) under the key, replacing an
// earlier instant.
void record_page_memory(PageMemoryKey key);
std::optional<platform::Clock::time_point> read_page_memory(PageMemoryKey key);
void forget_page_memory(PageMemoryKey key);

// A record younger than this is recent.
inline constexpr std::chrono::seconds kPageMemoryRecent{10};
// Whether the key's record is recent; an older one is forgotten.
bool check_page_memory(PageMemoryKey key);

}  // namespace nomvel::engine
