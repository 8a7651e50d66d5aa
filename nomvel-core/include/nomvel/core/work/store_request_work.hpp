#pragma once
// Apart from the request's own header, which most of the program includes: only the few places that look a request's
// Work up pay for this.

#include <optional>

#include "nomvel/core/work/ids.hpp"

namespace nomvel::core::work::store {

class WorkStoreRequest;

// The Work the request names by its own field; none for a kind that names no single Work (lists, personal data,
// authoring, environment calls).
std::optional<ids::WorkId> work_store_request_work(const WorkStoreRequest& request);

}  // namespace nomvel::core::work::store
