#pragma once
// A value of one thread behind a borrow flag: one exclusive borrow or any number of shared ones at a time. A
// borrow that would conflict is refused at once and never waits, so a caller that re-enters its code (a task that
// posts, a callback raised inside a native call) learns that the cell is in use and refuses, skips or queues its work
// instead of deadlocking or reading a half-changed record. The cell belongs to one thread; nothing here is atomic.

#include <cstdint>
#include <utility>

namespace nomvel::base {

template <class T>
class BorrowCell {
 public:
  // A shared borrow; empty when the cell was exclusively borrowed.
  class Ref {
   public:
    Ref() = default;
    Ref(Ref&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
      if (this != &other) {
        release();
        cell_ = std::exchange(other.cell_, nullptr);
      }
      return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { release(); }

    explicit operator bool() const { return cell_ != nullptr; }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }
    void release() {
      if (cell_) --std::exchange(cell_, nullptr)->state_;
    }

   private:
    friend class BorrowCell;
    explicit Ref(BorrowCell* cell) : cell_(cell) { ++cell_->state_; }
    BorrowCell* cell_ = nullptr;
  };

  // The exclusive borrow; empty when the cell was borrowed in any way.
  class Mut {
   public:
    Mut() = default;
    Mut(Mut&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
    Mut& operator=(Mut&& other) noexcept {
      if (this != &other) {
        release();
        cell_ = std::exchange(other.cell_, nullptr);
      }
      return *this;
    }
    Mut(const Mut&) = delete;
    Mut& operator=(const Mut&) = delete;
    ~Mut() { release(); }

    explicit operator bool() const { return cell_ != nullptr; }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }
    void release() {
      if (cell_) std::exchange(cell_, nullptr)->state_ = 0;
    }

   private:
    friend class BorrowCell;
    explicit Mut(BorrowCell* cell) : cell_(cell) { cell_->state_ = kExclusive; }
    BorrowCell* cell_ = nullptr;
  };

  template <class... Args>
  explicit BorrowCell(Args&&... args) : value_(std::forward<Args>(args)...) {}
  BorrowCell(const BorrowCell&) = delete;
  BorrowCell& operator=(const BorrowCell&) = delete;

  Ref try_borrow() { return state_ == kExclusive ? Ref() : Ref(this); }
  Mut try_borrow_mut() { return state_ != 0 ? Mut() : Mut(this); }

  bool is_borrowed() const { return state_ != 0; }
  bool is_borrowed_mut() const { return state_ == kExclusive; }

 private:
  static constexpr std::intptr_t kExclusive = -1;
  T value_;
  std::intptr_t state_ = 0;  // -1: exclusive; n > 0: n shared borrows
};

}  // namespace nomvel::base
