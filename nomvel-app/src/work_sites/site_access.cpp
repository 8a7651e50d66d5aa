#include "nomvel/app/work_sites/site_access.hpp"

#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/core/work/record_media.hpp"

namespace nomvel::app::work_sites {

std::optional<work_runtime::WorkFailureV1> check_site_access_change(std::string_view host, std::uint8_t access) {
  if (!core::work::is_plain_lowercase_host(host) || access > work_lead::kSiteDecisionNever) {
    return work_runtime::WorkFailureV1::Invalid;
  }
  if (access == work_lead::kSiteDecisionAlways && work_commands::is_sensitive_site_host(host)) {
    return work_runtime::WorkFailureV1::Invalid;
  }
  return std::nullopt;
}

}  // namespace nomvel::app::work_sites
