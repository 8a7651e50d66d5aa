#pragma once
// The page side of an open-objective page task that does not know beforehand which Work record its page shows.
// The discovery holds the identity the task expects, binds the page once the page proves to carry it, accepts the
// work record the page reveals only while both its generations advance one step at a time, and refuses every answer
// that does not match with Contract. Whatever else the controller asks of the page goes to the attached agent-context
// port, or gets a fixed answer without one. Its users reach it only through the page interface below; it lives on
// the agent runtime's thread with the task run that owns it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/discovery_page.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

// An accepted discovery: the record with the tag, wall-clock time and work-clock value it was accepted under.
struct AcceptedDiscovery {
  DiscoveredWork record;
  std::uint8_t tag = 0;
  std::int64_t accepted_ms = 0;
  std::uint64_t clock_value = 0;
  friend bool operator==(const AcceptedDiscovery&, const AcceptedDiscovery&) = default;
};

// The page interface of a page task, its operations numbered from 1 in this order. The unnamed operations are the
// agent context's or fixed answers; their meaning belongs to whoever implements the interface.
class WorkPageInterface {
 public:
  virtual ~WorkPageInterface() = default;
  virtual ControllerResult<void> operation_1() = 0;
  virtual bool operation_2() = 0;
  virtual bool operation_3() = 0;
  virtual std::shared_ptr<TaskPageLease> lease() = 0;  // 4
  virtual bool operation_5() = 0;
  virtual bool operation_6() = 0;
  virtual bool operation_7() = 0;
  virtual bool operation_8() = 0;
  virtual bool operation_9() = 0;
  virtual bool operation_10() = 0;
  virtual bool operation_11() = 0;
  virtual bool has_page_port() = 0;  // 12
  virtual std::uint64_t operation_13(const PagePortArgs& args) = 0;
  virtual ControllerResult<std::uint64_t> operation_14(const PagePortArgs& args) = 0;
  virtual std::uint8_t operation_15(const PagePortArgs& args) = 0;
  virtual ControllerResult<std::uint64_t> operation_16(const PagePortArgs& args) = 0;
  virtual void operation_17(const PagePortArgs& args) = 0;
  virtual void operation_18(const PagePortArgs& args) = 0;
  virtual std::uint8_t operation_19(const DiscoveryPageState& page) = 0;
  virtual const ExtractionSchemaRecord& extraction_schema() = 0;                          // 20
  virtual bool is_bound_page(const DiscoveryPageState& page) = 0;                         // 21
  virtual ControllerResult<void> seal_discovery(const DiscoveryPageState& page) = 0;      // 22
  virtual ControllerResult<void> bind_page(const DiscoveryObservation& observation) = 0;  // 23
  virtual ControllerResult<void> unsupported_discovery_operation() = 0;                   // 24
  virtual ControllerResult<PageReadAnswer> read_bound_page(const DiscoveryPageState& page,
                                                           const DiscoveryReading& reading) = 0;  // 25
  virtual PagePortRecord operation_26(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_27(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_28(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_29(const PagePortArgs& args) = 0;
  virtual void operation_30(const PagePortArgs& args) = 0;
  virtual std::uint8_t operation_31(const PagePortArgs& args) = 0;
  virtual std::uint8_t operation_32(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_33(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_34(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_35(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_36(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_37(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_38(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_39(const PagePortArgs& args) = 0;
  virtual std::vector<std::uint64_t> operation_40(const PagePortArgs& args) = 0;
  virtual std::uint8_t operation_41(const PagePortArgs& args) = 0;
  virtual std::uint64_t operation_42(const PagePortArgs& args) = 0;
  // 43: the caller passes the work's current discovery record and the value it just read from the work clock.
  virtual ControllerResult<AcceptedDiscovery> accept_discovered_work(const DiscoveredWork& record,
                                                                     std::uint64_t clock_value) = 0;
};

// The discovery's extraction state: phase 2, the extractor's discovery schema, the discovery's two identity words
// and its two values, the first of which is the document value a sealed page must carry.
inline constexpr std::uint8_t kDiscoveryExtractionPhase = 2;
struct DiscoveryExtractionState {
  std::uint8_t phase = kDiscoveryExtractionPhase;
  ExtractionSchemaRecord schema;
  std::array<std::uint64_t, 2> identity_words{};
  std::array<std::uint64_t, 2> values{};
};

// A state over the extractor's schema of kind 1; an extractor without one is Contract.
ControllerResult<DiscoveryExtractionState> new_discovery_extraction_state(ExtractionSchemaReader& extractor,
                                                                          std::array<std::uint64_t, 2> identity_words,
                                                                          std::array<std::uint64_t, 2> values);

// What the task expects its page to confirm: four 64-bit page identity values and a trailing marker that must be
// zero.
struct DiscoveryExpectation {
  std::array<std::uint64_t, 4> page_identity{};
  std::array<std::uint8_t, 16> marker{};
};

// What the admitting specification gives the discovery.
struct DiscoverySpecification {
  DiscoveryKey work;
  std::array<std::uint8_t, 16> further{};
  std::array<std::uint64_t, 2> identity_words{};
  std::array<std::uint64_t, 2> values{};
};

class WorkDiscovery final : public WorkPageInterface {
 public:
  // The port replaces any earlier one, which is dropped.
  void attach_page_port(std::shared_ptr<AgentContextPagePort> port) { port_ = std::move(port); }
  void attach_discovery_source(std::shared_ptr<DiscoverySource> source) { source_ = std::move(source); }

  const std::optional<DiscoveryBinding>& binding() const { return binding_; }
  const std::optional<AcceptedDiscovery>& discovered() const { return discovered_; }
  bool has_discovery_source() const { return source_ != nullptr; }
  bool sealed() const { return sealed_; }
  const DiscoveryKey& expected_work() const { return expected_work_; }
  const std::array<std::uint8_t, 16>& further_value() const { return further_; }

  ControllerResult<void> operation_1() override { return {}; }
  bool operation_2() override { return false; }
  bool operation_3() override { return false; }
  std::shared_ptr<TaskPageLease> lease() override { return lease_; }
  bool operation_5() override { return true; }
  bool operation_6() override { return true; }
  bool operation_7() override { return lease_held(); }
  bool operation_8() override { return lease_held(); }
  bool operation_9() override { return lease_held(); }
  bool operation_10() override { return lease_held(); }
  bool operation_11() override { return false; }
  bool has_page_port() override { return port_ != nullptr; }
  std::uint64_t operation_13(const PagePortArgs& args) override;
  ControllerResult<std::uint64_t> operation_14(const PagePortArgs& args) override;
  std::uint8_t operation_15(const PagePortArgs& args) override;
  ControllerResult<std::uint64_t> operation_16(const PagePortArgs& args) override;
  void operation_17(const PagePortArgs& args) override;
  void operation_18(const PagePortArgs& args) override;
  std::uint8_t operation_19(const DiscoveryPageState& page) override;
  const ExtractionSchemaRecord& extraction_schema() override { return extraction_.schema; }
  bool is_bound_page(const DiscoveryPageState& page) override;
  ControllerResult<void> seal_discovery(const DiscoveryPageState& page) override;
  ControllerResult<void> bind_page(const DiscoveryObservation& observation) override;
  ControllerResult<void> unsupported_discovery_operation() override;
  ControllerResult<PageReadAnswer> read_bound_page(const DiscoveryPageState& page,
                                                   const DiscoveryReading& reading) override;
  PagePortRecord operation_26(const PagePortArgs& args) override;
  std::uint64_t operation_27(const PagePortArgs& args) override;
  std::uint64_t operation_28(const PagePortArgs& args) override;
  std::uint64_t operation_29(const PagePortArgs& args) override;
  void operation_30(const PagePortArgs& args) override;
  std::uint8_t operation_31(const PagePortArgs& args) override;
  std::uint8_t operation_32(const PagePortArgs& args) override;
  std::uint64_t operation_33(const PagePortArgs& args) override;
  std::uint64_t operation_34(const PagePortArgs& args) override;
  std::uint64_t operation_35(const PagePortArgs& args) override;
  std::uint64_t operation_36(const PagePortArgs& args) override;
  std::uint64_t operation_37(const PagePortArgs& args) override;
  std::uint64_t operation_38(const PagePortArgs& args) override;
  std::uint64_t operation_39(const PagePortArgs& args) override;
  std::vector<std::uint64_t> operation_40(const PagePortArgs& args) override;
  std::uint8_t operation_41(const PagePortArgs& args) override;
  std::uint64_t operation_42(const PagePortArgs& args) override;
  ControllerResult<AcceptedDiscovery> accept_discovered_work(const DiscoveredWork& record,
                                                             std::uint64_t clock_value) override;

 private:
  friend ControllerResult<WorkDiscovery> new_work_discovery(const DiscoveryExpectation& expected,
                                                            const DiscoverySpecification& specification,
                                                            std::shared_ptr<TaskPageLease> lease,
                                                            ExtractionSchemaReader& extractor,
                                                            platform::Clock& wall_clock);
  WorkDiscovery(DiscoveryExtractionState extraction, const DiscoveryExpectation& expected,
                const DiscoverySpecification& specification, std::shared_ptr<TaskPageLease> lease,
                platform::Clock& wall_clock);

  bool lease_held() { return lease_->state() != 0; }
  ControllerResult<AcceptedDiscovery> confirm_with_source(const DiscoveredWork& record);

  DiscoveryExtractionState extraction_;
  std::array<std::uint64_t, 4> expected_page_{};
  DiscoveryKey expected_work_;
  std::array<std::uint8_t, 16> further_{};
  std::optional<DiscoveryBinding> binding_;
  std::optional<AcceptedDiscovery> discovered_;
  std::shared_ptr<DiscoverySource> source_;
  std::shared_ptr<AgentContextPagePort> port_;
  std::shared_ptr<TaskPageLease> lease_;
  platform::Clock* wall_clock_;
  bool sealed_ = false;
};

// A discovery with no binding, record, source or port, not sealed. A trailing marker that is not zero, a missing
// lease or an extraction state the extractor cannot give is Contract.
ControllerResult<WorkDiscovery> new_work_discovery(const DiscoveryExpectation& expected,
                                                   const DiscoverySpecification& specification,
                                                   std::shared_ptr<TaskPageLease> lease,
                                                   ExtractionSchemaReader& extractor, platform::Clock& wall_clock);

}  // namespace nomvel::agent_controller
