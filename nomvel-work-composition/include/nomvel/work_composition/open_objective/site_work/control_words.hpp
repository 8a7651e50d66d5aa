#pragma once
// The commitment a control's words name: what clicking a button labelled so would most likely do to the site.

#include <optional>
#include <string_view>

#include "nomvel/core/work/runtime_records.hpp"

namespace nomvel::work_composition::open_objective {

using core::work::runtime::WorkConfirmCategoryV1;

// The category of the first phrase list the label holds as words, tried in this order: cart phrases (save),
// purchase, destructive, communication, then submit and account phrases (save). None when no list matches, so
// "Add to cart and pay" is a save and "Delete and send" destructive.
std::optional<WorkConfirmCategoryV1> label_confirm_category(std::string_view label);

}  // namespace nomvel::work_composition::open_objective
