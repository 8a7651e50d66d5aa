#pragma once
// Poisons a lock the way a failure inside it does: an exception leaves the locked region.

#include <gtest/gtest.h>

#include <stdexcept>

#include "nomvel/base/lock.hpp"

namespace poisoned_lock_testing {

template <class T>
void poison(nomvel::base::PoisonableLock<T>& lock) {
  try {
    (void)lock.with([](T&) { throw std::runtime_error("failed inside"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(lock.poisoned());
}

}  // namespace poisoned_lock_testing
