#pragma once
// The smallest agent grant that the grant check accepts: a model search with turn, step and hop budgets.

#include "nomvel/core/work/capabilities.hpp"

namespace nomvel::core::work::testing_util {

inline runtime::WorkAgentGrantV1 plain_grant() {
  runtime::WorkAgentGrantV1 g;
  g.provider = search::WorkSearchProvider::OpenAi;
  g.model = "gpt-4.1-mini";
  g.max_turns = 16;
  g.max_steps = 48;
  g.browse_hops = 8;
  return g;
}

}  // namespace nomvel::core::work::testing_util
