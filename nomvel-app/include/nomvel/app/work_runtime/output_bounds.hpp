#pragma once
// Keeps what a run hands on within fixed sizes: the items of a run's execution are shortened until their JSON fits
// the store's item bound, cutting only their text bodies, by the longest cut that still fits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_runtime {

inline constexpr std::size_t kExecutionItemsMaxBytes = 6'144;
// The shortest body the search tries; items that do not fit even so are refused.
inline constexpr std::size_t kExecutionItemBodyFloor = 128;
inline constexpr std::size_t kExecutionItemBodyCeiling = 6'144;

// Why the items could not be kept: the writer's failure text, or too large even with the shortest bodies.
struct ExecutionItemsRefusal {
  bool too_large = false;
  std::string writer_failure;
  friend bool operator==(const ExecutionItemsRefusal&, const ExecutionItemsRefusal&) = default;
};

// How the items are read and written: the length of their JSON text (or the writer's failure), and the text body of
// an item (null for an item that carries none).
template <class Item>
struct ExecutionItemsForm {
  std::function<std::expected<std::size_t, std::string>(const std::vector<Item>&)> json_length;
  std::function<std::string*(Item&)> body;
};

// A copy of the items whose bodies keep their first `cut` characters.
template <class Item>
std::vector<Item> copy_execution_items_cut(const std::vector<Item>& items, const ExecutionItemsForm<Item>& form,
                                           std::size_t cut) {
  std::vector<Item> copy = items;
  for (Item& item : copy) {
    if (std::string* body = form.body(item)) *body = std::string(core::utf8::first_chars(*body, cut));
  }
  return copy;
}

// Whether the items' JSON is within the bound, or the writer's failure.
template <class Item>
std::expected<bool, ExecutionItemsRefusal> execution_items_fit(const std::vector<Item>& items,
                                                              const ExecutionItemsForm<Item>& form) {
  auto length = form.json_length(items);
  if (!length) return std::unexpected(ExecutionItemsRefusal{false, std::move(length).error()});
  return *length <= kExecutionItemsMaxBytes;
}

// The items as they are when they fit; otherwise cut at the longest body length from 128 to 6,144 characters that
// fits, found by halving (at most 15 writes in all).
template <class Item>
std::expected<std::vector<Item>, ExecutionItemsRefusal> fit_execution_items(std::vector<Item> items,
                                                                           const ExecutionItemsForm<Item>& form) {
  auto whole = execution_items_fit(items, form);
  if (!whole) return std::unexpected(std::move(whole).error());
  if (*whole) return items;
  auto floor = execution_items_fit(copy_execution_items_cut(items, form, kExecutionItemBodyFloor), form);
  if (!floor) return std::unexpected(std::move(floor).error());
  if (!*floor) return std::unexpected(ExecutionItemsRefusal{true, {}});
  std::size_t low = kExecutionItemBodyFloor;
  std::size_t high = kExecutionItemBodyCeiling;
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    auto fits = execution_items_fit(copy_execution_items_cut(items, form, middle), form);
    if (!fits) return std::unexpected(std::move(fits).error());
    if (*fits) low = middle;
    else high = middle - 1;
  }
  return copy_execution_items_cut(items, form, low);
}

}  // namespace nomvel::app::work_runtime
