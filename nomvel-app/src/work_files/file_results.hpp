#pragma once
// The file layer's result shape, shared by its sources so that each does not spell its own.

#include <expected>

#include "nomvel/app/work_files/grants.hpp"

namespace nomvel::app::work_files::detail {

template <typename T>
using Result = std::expected<T, WorkFileError>;

inline std::unexpected<WorkFileError> fail(WorkFileError error) { return std::unexpected(error); }

}  // namespace nomvel::app::work_files::detail
