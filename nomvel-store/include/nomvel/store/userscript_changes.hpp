#pragma once
// The budget of userscript changes queued to the storage actor and not yet finished: at most 4 changes, carrying at
// most 8,388,608 bytes of new source among them. Each admitted change holds a reservation from just before it is
// queued until it has been served (after its reply) or discarded unserved, and gives it back exactly once.
//
// A release that finds the counters unable to cover it (no change counted, or fewer bytes than it reserved) means
// the budget no longer matches its reservations: both counters are then set to all ones instead of wrapping, and
// the budget never admits a change again.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace nomvel::store {

inline constexpr std::uint64_t kUserscriptPendingChangeLimit = 4;
inline constexpr std::uint64_t kUserscriptPendingSourceByteLimit = 8'388'608;

// One per client; shared by the client and every outstanding reservation, the last holder freeing it.
struct UserscriptChangeBudget {
  std::mutex mutex;  // a leaf lock: held only to test and update the two counters
  std::uint64_t pending_changes = 0;
  std::uint64_t pending_source_bytes = 0;
};

// Moves with its command and is never copied. Dropping one that was not released releases it, so a command that
// leaves unserved (a failed queueing, a queue torn down) gives its share back once.
class UserscriptChangeReservation {
 public:
  UserscriptChangeReservation(UserscriptChangeReservation&& other) noexcept = default;
  UserscriptChangeReservation& operator=(UserscriptChangeReservation&& other) noexcept;
  UserscriptChangeReservation(const UserscriptChangeReservation&) = delete;
  UserscriptChangeReservation& operator=(const UserscriptChangeReservation&) = delete;
  ~UserscriptChangeReservation();

  std::uint64_t reserved_bytes() const { return reserved_bytes_; }

 private:
  friend std::optional<UserscriptChangeReservation> reserve_userscript_change(
      const std::shared_ptr<UserscriptChangeBudget>& budget, std::uint64_t reserved_bytes);
  friend void release_userscript_change_reservation(UserscriptChangeReservation reservation);
  UserscriptChangeReservation(std::shared_ptr<UserscriptChangeBudget> budget, std::uint64_t reserved_bytes)
      : budget_(std::move(budget)), reserved_bytes_(reserved_bytes) {}
  void release();

  std::shared_ptr<UserscriptChangeBudget> budget_;
  std::uint64_t reserved_bytes_ = 0;
};

// Admits a change of `reserved_bytes` new source bytes (0 for a switch or a delete) when the budget is not
// saturated, one more change fits under 4 and the bytes neither overflow nor pass 8,388,608; nothing otherwise, the
// budget unchanged.
std::optional<UserscriptChangeReservation> reserve_userscript_change(
    const std::shared_ptr<UserscriptChangeBudget>& budget, std::uint64_t reserved_bytes);

// Gives the reservation back; cannot fail. Takes only the budget's mutex, and drops its reference to the budget
// after unlocking it.
void release_userscript_change_reservation(UserscriptChangeReservation reservation);

}  // namespace nomvel::store
