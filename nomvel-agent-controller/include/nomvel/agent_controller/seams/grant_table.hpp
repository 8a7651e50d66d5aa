#pragma once
// What the controller reads of the run supervisor's context grant table, and the registration it asks of it. The
// table is shared read-only between the tasks of a run; the supervisor implements this interface.

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

using WorkIdentity = std::array<std::uint8_t, 16>;

// Names a task's agent context in the table: (generation, id).
struct GrantKey {
  std::uint64_t generation = 0;
  std::uint64_t id = 0;
  friend auto operator<=>(const GrantKey&, const GrantKey&) = default;
};

struct ContextGrant {
  std::vector<WorkIdentity> admitted_works;
  std::vector<std::string> page_addresses;  // compared exactly
  std::uint64_t end_ms = 0;
  std::optional<std::uint8_t> current_record_state;  // 2 once the grant's record is ready
};

struct GrantWindow {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

struct Identity128 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const Identity128&, const Identity128&) = default;
};

// The grant record of a task's page.
enum class PageGrantOrigin : std::uint8_t { BuiltFromTable, FoundInTable };
struct PageGrantRecord {
  PageGrantOrigin origin = PageGrantOrigin::BuiltFromTable;
  std::optional<GrantKey> grant_key;  // only when found
  std::array<std::uint8_t, 16> value{};
  std::uint8_t format_major = 1;
  std::uint8_t format_minor = 1;
  std::uint8_t marker = 63;
  std::uint8_t flag = 1;
  std::array<std::uint8_t, 32> identities{};  // the table's two identities, big-endian
  std::array<std::uint8_t, 32> table_head{};  // the table's first 32 bytes
  friend bool operator==(const PageGrantRecord&, const PageGrantRecord&) = default;
};

// What the table answers for a registered work; the task run reads it through the supervisor.
class WorkGrantRegistration {
 public:
  virtual ~WorkGrantRegistration() = default;
};

struct WorkGrantRequest {
  GrantKey key;
  WorkIdentity task_identity{};
  WorkIdentity work_identity{};
  std::string_view page_address;
  std::uint64_t clock_ms = 0;
  platform::Clock::time_point deadline{};
};

class ContextGrantTable {
 public:
  virtual ~ContextGrantTable() = default;
  virtual const ContextGrant* find_grant(GrantKey key) const = 0;
  virtual GrantWindow window() const = 0;
  // Whether the identity checks apply.
  virtual bool strict() const = 0;
  virtual WorkIdentity task_identity() const = 0;
  virtual std::array<Identity128, 2> identities() const = 0;
  virtual std::array<std::uint8_t, 32> head_bytes() const = 0;
  // The page grant listed for a started work's key and value, if any.
  virtual std::optional<PageGrantRecord> find_page_grant(GrantKey key, const std::array<std::uint8_t, 16>& value)
      const = 0;
  // Registers a work under its grant; none when the table refuses.
  virtual std::shared_ptr<WorkGrantRegistration> register_work_grant(const WorkGrantRequest& request) = 0;
};

}  // namespace nomvel::agent_controller
