/*
 * Remembers, per thread, when each key was last recorded and answers whether that was recent.
 * Recording a key again replaces its time, and a stale entry is erased when check_page_memory
 * comes across it.
 */
#include "nomvel/engine/page_memory.hpp"

#include <unordered_map>

#include "platform/windows/held_borrow.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/stage.hpp"

namespace nomvel::engine {

namespace {

using PageMemory = std::unordered_map<PageMemoryKey, platform::Clock::time_point>;
BorrowCell<PageMemory>& page_memory() {
  thread_local BorrowCell<PageMemory> cell;
  return cell;
}

// Recording and checking both take their time here, so a bound StageWindows supplies the clock for
// both.
platform::Clock::time_point page_memory_now() {
  StageWindows* windows = bound_stage_windows();
  return windows != nullptr ? windows->now() : platform::real_clock().now();
}

}  // namespace

void record_page_memory(PageMemoryKey key) {
  const auto now = page_memory_now();
  held_or_stop(page_memory().try_borrow_mut())->insert_or_assign(key, now);
}

std::optional<platform::Clock::time_point> read_page_memory(PageMemoryKey key) {
  auto memory = held_or_stop(page_memory().try_borrow());
  auto it = memory->find(key);
  if (it == memory->end()) return std::nullopt;
  return it->second;
}

void forget_page_memory(PageMemoryKey key) { held_or_stop(page_memory().try_borrow_mut())->erase(key); }

bool check_page_memory(PageMemoryKey key) {
  const std::optional<platform::Clock::time_point> noted = read_page_memory(key);
  if (!noted) return false;
  const auto now = page_memory_now();
  // An entry noted at t counts while now is before t + kPageMemoryRecent; at exactly that moment
  // it is forgotten.
  if (now < *noted + kPageMemoryRecent) return true;
  forget_page_memory(key);
  return false;
}

}  // namespace nomvel::engine
