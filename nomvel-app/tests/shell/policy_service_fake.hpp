#pragma once
// A content-policy service whose answers the test scripts: each compile request is answered with `answer` and its
// completion kept for the test to call (on a thread of the test's choosing); the status is whatever `status` holds
// when the shell asks, and each source refresh is answered from `refresh`.

#include <cstdint>
#include <vector>

#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app::test_support {

struct ScriptedPolicyService : ContentPolicyService {
  std::uint8_t compile_profile_policy(core::ids::ProfileId profile, std::uint64_t ticket, std::uint8_t enabled,
                                      PolicyCompileCompletion completion) override {
    requests.push_back({profile, ticket, enabled});
    completions.push_back(std::move(completion));
    return answer;
  }
  SupplySnapshot policy_service_status() override {
    ++status_reads;
    return status;
  }
  SourceRefreshAnswer refresh_policy_sources_in_service() override {
    ++refreshes;
    return refresh;
  }
  struct Request {
    core::ids::ProfileId profile;
    std::uint64_t ticket = 0;
    std::uint8_t enabled = 0;
    friend bool operator==(const Request&, const Request&) = default;
  };
  std::uint8_t answer = kCompileAccepted;
  std::vector<Request> requests;
  std::vector<PolicyCompileCompletion> completions;
  SupplySnapshot status;
  int status_reads = 0;
  SourceRefreshAnswer refresh{kRefreshAccepted, 1};
  int refreshes = 0;
};

}  // namespace nomvel::app::test_support
