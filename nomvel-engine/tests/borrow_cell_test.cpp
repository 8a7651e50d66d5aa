#include "nomvel/engine/borrow_cell.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace borrow_cell_test {

using nomvel::engine::BorrowCell;

TEST(BorrowCell, SharedBorrowsStackAndTheExclusiveOneStandsAlone) {
  BorrowCell<int> cell(5);
  {
    auto a = cell.try_borrow();
    auto b = cell.try_borrow();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a + *b, 10);
    EXPECT_FALSE(cell.try_borrow_mut());
    a.release();
    EXPECT_FALSE(cell.try_borrow_mut());
    // A moved borrow is released once, by its new holder.
    auto moved = std::move(b);
    EXPECT_FALSE(cell.try_borrow_mut());
  }
  {
    auto only = cell.try_borrow_mut();
    ASSERT_TRUE(only);
    *only = 6;
    EXPECT_FALSE(cell.try_borrow());
    EXPECT_FALSE(cell.try_borrow_mut());
    EXPECT_TRUE(cell.is_borrowed_mut());
  }
  EXPECT_FALSE(cell.is_borrowed());
  EXPECT_EQ(*cell.try_borrow(), 6);
}

}  // namespace borrow_cell_test
