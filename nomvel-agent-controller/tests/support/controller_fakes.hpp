#pragma once
// Recording stand-ins for what the controller reaches of its neighbours: each counts its own release, so that a
// test shows a refused operation let go of everything it was given.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/run_clock.hpp"
#include "nomvel/agent_controller/seams/audit_ledger.hpp"
#include "nomvel/agent_controller/seams/grant_table.hpp"
#include "nomvel/agent_controller/seams/model_route.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"

namespace nomvel::agent_controller::testing {

// Counts the destruction of whatever holds it.
struct ReleaseCount {
  std::shared_ptr<int> count = std::make_shared<int>(0);
};
struct Released {
  std::shared_ptr<int> count;
  ~Released() {
    if (count) ++*count;
  }
};

class FakeRunClock final : public RunClock {
 public:
  FakeRunClock(std::optional<std::uint64_t> now, ReleaseCount& releases) : now(now), released_{releases.count} {}
  std::optional<std::uint64_t> now_ms() override {
    ++reads;
    return now;
  }
  std::optional<std::uint64_t> now;
  int reads = 0;

 private:
  Released released_;
};

class FakeGrantTable final : public ContextGrantTable {
 public:
  explicit FakeGrantTable(ReleaseCount& releases) : released_{releases.count} {}

  const ContextGrant* find_grant(GrantKey key) const override {
    for (const auto& [k, g] : grants) {
      if (k == key) return &g;
    }
    return nullptr;
  }
  GrantWindow window() const override { return grant_window; }
  bool strict() const override { return is_strict; }
  WorkIdentity task_identity() const override { return task; }
  std::array<Identity128, 2> identities() const override { return table_identities; }
  std::array<std::uint8_t, 32> head_bytes() const override { return head; }
  std::optional<PageGrantRecord> find_page_grant(GrantKey key, const std::array<std::uint8_t, 16>& value)
      const override {
    for (const auto& [k, v, record] : page_grants) {
      if (k == key && v == value) return record;
    }
    return std::nullopt;
  }
  std::shared_ptr<WorkGrantRegistration> register_work_grant(const WorkGrantRequest& request) override {
    registrations.push_back(Registered{request.key, std::string(request.page_address), request.clock_ms});
    if (refuse_registration) return nullptr;
    return std::make_shared<WorkGrantRegistration>();
  }

  struct Registered {
    GrantKey key;
    std::string page_address;
    std::uint64_t clock_ms = 0;
  };
  std::vector<std::pair<GrantKey, ContextGrant>> grants;
  std::vector<std::tuple<GrantKey, std::array<std::uint8_t, 16>, PageGrantRecord>> page_grants;
  GrantWindow grant_window{0, ~std::uint64_t{0}};
  bool is_strict = true;
  WorkIdentity task{};
  std::array<Identity128, 2> table_identities{};
  std::array<std::uint8_t, 32> head{};
  bool refuse_registration = false;
  std::vector<Registered> registrations;

 private:
  Released released_;
};

// Counts a token per blank-separated word; refuses a route per mode when told to.
class FakeModelProviders final : public ModelProviders {
 public:
  explicit FakeModelProviders(ReleaseCount& releases) : released_{releases.count} {}

  std::expected<ModelRoute, std::uint8_t> open_model_route(std::uint8_t mode, std::uint8_t route_kind,
                                                           std::uint32_t token_limit) override {
    opened.push_back({mode, route_kind, token_limit});
    if (refused_mode == mode) return std::unexpected(model_route_refusal::kProviderUnavailable);
    return ModelRoute{std::make_shared<ModelRouteHandle>(), token_limit};
  }
  std::expected<SharedText, std::uint8_t> measure_objective_text(std::string text, const ModelRoute& route) override {
    std::uint32_t tokens = 0;
    bool in_word = false;
    for (char c : text) {
      const bool blank = c == ' ';
      if (!blank && !in_word) ++tokens;
      in_word = !blank;
    }
    if (tokens > route.token_limit) return std::unexpected(model_route_refusal::kTooManyTokens);
    return std::make_shared<const std::string>(std::move(text));
  }

  struct Opened {
    std::uint8_t mode = 0;
    std::uint8_t route_kind = 0;
    std::uint32_t token_limit = 0;
  };
  std::optional<std::uint8_t> refused_mode;
  std::vector<Opened> opened;

 private:
  Released released_;
};

class FakeAuditLedger final : public AuditLedger {
 public:
  std::expected<std::uint8_t, std::uint8_t> query(std::uint8_t q) override {
    queries.push_back(q);
    if (refusal) return std::unexpected(*refusal);
    return answer;
  }
  bool check_audit_bounds() const override { return bounds_hold; }
  std::optional<AuditRecord> take_next_record(std::optional<std::uint64_t> after, std::size_t limit) override {
    takes.push_back({after, limit});
    for (const auto& r : records) {
      if (!after || r.sequence > *after) return r;
    }
    return std::nullopt;
  }
  void mark_read() override { ++reads_marked; }
  std::uint32_t pending_count() const override { return pending; }
  std::uint64_t last_sequence() const override { return last; }
  std::uint8_t pending_kind() const override { return kind; }
  bool sealed() const override { return is_sealed; }
  bool fail_stopped() const override { return stopped; }

  std::optional<std::uint8_t> refusal;
  std::uint8_t answer = 0;
  bool bounds_hold = true;
  std::vector<AuditRecord> records;
  std::uint32_t pending = 0;
  std::uint64_t last = 0;
  std::uint8_t kind = 0;
  bool is_sealed = false;
  bool stopped = false;
  std::vector<std::uint8_t> queries;
  std::vector<std::pair<std::optional<std::uint64_t>, std::size_t>> takes;
  int reads_marked = 0;
};

// Answers its one page state, or a fault when told to.
class FakePageStateSource final : public PageStateSource {
 public:
  ControllerResult<std::reference_wrapper<WorkPageState>> current_page_state() override {
    if (fault) return std::unexpected(*fault);
    return std::ref(state);
  }
  WorkPageState state;
  std::optional<ControllerFaultKind> fault;
};

}  // namespace nomvel::agent_controller::testing
