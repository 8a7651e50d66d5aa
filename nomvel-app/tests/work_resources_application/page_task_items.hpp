#pragma once
// Journal items told apart by their kind and one tag byte, for the page task record's tests.

#include <cstdint>

#include "nomvel/app/work_resources_application/page_task_record.hpp"

namespace nomvel::app::work_resources::test_support {

inline PageJournalItem journal_item(std::uint8_t kind, std::uint8_t tag = 0) {
  PageJournalItem item;
  item.bytes[1] = kind;
  item.bytes[32] = tag;
  return item;
}

}  // namespace nomvel::app::work_resources::test_support
