#pragma once
// What a computer part needs around its folder question: the folder a "Choose folder…" answer carries, and the
// writes of the part's row while it waits on the person.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/parts.hpp"

namespace nomvel::app::work_lead::seams {

class PartFolderAnswers {
 public:
  virtual ~PartFolderAnswers() = default;
  // The folder the person picked with this answer; none for any other answer.
  virtual std::optional<std::string> read_folder_answer(std::string_view answer) = 0;
};

class PartRowStates {
 public:
  virtual ~PartRowStates() = default;
  // False when the store refused the write.
  virtual asio::awaitable<bool> set_part_row_state(core::work::ids::WorkPartId part,
                                                   core::work::parts::WorkPartStateV1 state) = 0;
};

}  // namespace nomvel::app::work_lead::seams
