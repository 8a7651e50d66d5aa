#pragma once
// Early return of a store step's failure in the hub's record-family modules: binds the step's result to `name`, or
// returns its StoreError.

#include <expected>
#include <utility>

#define NOMVEL_HUB_TRY(name, expr) \
  auto name = (expr);              \
  if (!name) return std::unexpected(std::move(name.error()))
