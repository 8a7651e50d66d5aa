#pragma once
// A content-policy service whose answers the test scripts: each compile request is answered with `answer` and its
// completion kept for the test to call (on a thread of the test's choosing); the status is whatever `status` holds
// when the shell asks, each source refresh is answered from `refresh`, and the runtime matcher's counters are
// `diagnostics` (the artifacts they were asked for are kept).

#include <array>
#include <cstdint>
#include <optional>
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
  std::optional<ipc::BlockerRuntimeDiagnostics> policy_runtime_diagnostics(
      const std::array<PolicyArtifact, 2>& artifacts) override {
    diagnostics_asked.push_back(artifacts);
    return diagnostics;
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
  std::optional<ipc::BlockerRuntimeDiagnostics> diagnostics;
  std::vector<std::array<PolicyArtifact, 2>> diagnostics_asked;
  SourceRefreshAnswer refresh{kRefreshAccepted, 1};
  int refreshes = 0;
};

}  // namespace nomvel::app::test_support
