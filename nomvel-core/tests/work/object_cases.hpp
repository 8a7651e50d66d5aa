#pragma once
// Case tables for the object kinds that report field faults: each case edits a valid base object and names the
// fault it must give, or none when it must pass.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>

#include "nomvel/core/work/artifact.hpp"

namespace nomvel::core::work::testing_util {

template <class T>
struct FaultCase {
  const char* name;
  std::function<void(T&)> edit;
  std::optional<WorkFieldFault> fault;  // none: accepted
};

// A Rule fault at `path`.
inline WorkFieldFault rule_fault(std::uint8_t rule, std::string_view path, FieldIndexes at = {}) {
  return make_work_field_fault(WorkFieldFaultKind::Rule, rule, path, std::nullopt, 0, at);
}

// A measured fault (Length, LineBreak, Empty or Items) at `path`.
inline WorkFieldFault measured_fault(WorkFieldFaultKind kind, std::uint8_t rule, std::string_view path,
                                     std::uint32_t limit, std::size_t count, FieldIndexes at = {}) {
  return make_work_field_fault(kind, rule, path, limit, count, at);
}

template <class T>
void run_fault_cases(const T& base, std::initializer_list<FaultCase<T>> cases, std::size_t sources = 0,
                     bool allow_empty = false) {
  for (const auto& c : cases) {
    T object = base;
    c.edit(object);
    const auto verdict = validate_work_object_fields(object, sources, allow_empty);
    if (!c.fault) {
      EXPECT_TRUE(verdict.check) << c.name << ": " << (verdict.fault ? render_work_field_fault(*verdict.fault) : "");
      continue;
    }
    EXPECT_EQ(verdict.check, kInvalid) << c.name;
    EXPECT_EQ(verdict.rule, c.fault->rule) << c.name;
    ASSERT_TRUE(verdict.fault) << c.name;
    EXPECT_EQ(*verdict.fault, *c.fault) << c.name << ": " << render_work_field_fault(*verdict.fault);
  }
}

}  // namespace nomvel::core::work::testing_util
