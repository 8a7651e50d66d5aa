/*
 * Recognises https addresses on the listed job-board hosts and gives a bare read of one a
 * ready-made collection. A step passes through apply_job_board_default, which tests its address
 * and fills in the collection; a step that already has a collection or a goal comes back
 * unchanged.
 */
#include "nomvel/app/work_agent_reads/job_boards.hpp"

#include <string>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_agent_reads {

namespace collection = core::work::collection;

static_assert(kJobBoardInstruction.size() == 256);

bool is_job_board_url(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_host()) return false;
  const std::string host = core::utf8::ascii_lower(parsed->host());
  for (const std::string_view listed : kJobBoardHosts) {
    if (host == listed) return true;
    // A subdomain matches only if a dot stands right before the listed name: with a 10-character
    // name and a 15-character host, the dot must be at index 4. A longer name that merely ends in
    // the same letters is refused.
    if (host.size() > listed.size() + 1 && host.ends_with(listed) && host[host.size() - listed.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

collection::WorkBrowseCollection job_board_collection() {
  return collection::WorkBrowseCollection{
      std::string(kJobBoardCollectionTitle),
      {
          collection::WorkBrowseColumn{"location", collection::browse_value::Text{}, false,
                                       collection::WorkBrowseExtraction::Verbatim},
          collection::WorkBrowseColumn{"url", collection::browse_value::Url{}, false,
                                       collection::WorkBrowseExtraction::Verbatim},
      },
      kJobBoardMaxItems,
  };
}

core::work::runtime::step_kind::Read apply_job_board_default(core::work::runtime::step_kind::Read step) {
  if (step.url.empty() || step.collection || step.goal || !is_job_board_url(step.url)) return step;
  step.collection = job_board_collection();
  step.verbatim.reset();
  return step;
}

}  // namespace nomvel::app::work_agent_reads
