/*
 * Lets a test script the answers of a retained-state port through plain fields and read back the
 * order of the calls that change state. Such calls add a line of text to `steps`, while `prepared`
 * and `host_waits` just count theirs. `settled` links the marks: opening them clears it, marking
 * sets it, and `retained_settled` reports it.
 */
#pragma once
// A recording stand-in for the retained state the settling applies run events to: a page event is a data event of
// kind 2 whose first payload byte is its sub-kind and whose second is 1 for the registration's own page.

#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/seams/retained_settle.hpp"

namespace nomvel::agent_controller::testing {

inline AgentRuntimeEvent retained_page_event(std::uint8_t sub_kind, bool own_page = true) {
  RuntimeData<2> data;
  data.payload[0] = sub_kind;
  data.payload[1] = own_page ? 1 : 0;
  return {data};
}

class ScriptedRetainedSettle final : public RetainedSettlePort {
 public:
  void open_settle_marks() override {
    steps.push_back("open marks");
    settled = false;
  }
  void mark_settled(std::uint8_t sub_kind) override {
    steps.push_back("settled by " + std::to_string(sub_kind));
    settled = true;
  }
  bool retained_settled() override { return settled; }
  PageEventIdentity registration_identity() override { return own; }
  // A body of another type, or the sub-kind 0xff, reads as no page event. Any other event takes
  // `own` as its identity, with the navigation epoch one higher when the second byte is not 1, so
  // it differs from the registration's in that field alone.
  std::optional<RetainedPageEvent> read_page_event(const AgentRuntimeEvent& event) override {
    const auto* data = std::get_if<RuntimeData<2>>(&event.body);
    if (data == nullptr || data->payload[0] == 0xff) return std::nullopt;
    auto identity = own;
    if (data->payload[1] != 1) ++identity.navigation_epoch;
    return RetainedPageEvent{data->payload[0], identity};
  }
  void apply_navigation(const RetainedPageEvent&) override { steps.push_back("navigation"); }
  bool record_context_event(const RetainedPageEvent&) override {
    steps.push_back("record");
    return records;
  }
  std::uint8_t page_model_check(const AgentRuntimeEvent&) override { return check; }
  void clear_pending_item(std::uint8_t sub_kind) override { steps.push_back("clear item " + std::to_string(sub_kind)); }
  void clear_pending_reply() override { steps.push_back("clear reply"); }
  void take_context_state() override { steps.push_back("take context state"); }
  bool external_host_agrees(const AgentRuntimeEvent&) override { return host_agrees; }
  bool retained_state_accepts(const AgentRuntimeEvent&) override { return accepts; }
  void prepare_registration_for_waiting() override { ++prepared; }
  bool has_external_host() override { return host; }
  // Finishes without suspending and ignores the deadline, so the wait itself takes no clock time.
  asio::awaitable<void> wait_for_external_host(platform::Clock::time_point) override {
    ++host_waits;
    co_return;
  }

  // Read at each call by both the registration and the event reader, so changing it keeps own-page
  // events matching the registration.
  PageEventIdentity own{{1, 2}, 3, 4, {5, 6}, "https://shop.test/"};
  bool settled = false;
  bool records = true;
  std::uint8_t check = 0;
  bool host_agrees = true;
  bool accepts = false;
  bool host = false;
  int prepared = 0;
  int host_waits = 0;
  std::vector<std::string> steps;
};

}  // namespace nomvel::agent_controller::testing
