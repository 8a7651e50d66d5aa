#pragma once
// The page assistant's reply loop as the program installs it: the loop is the page-assist component's; the desktop
// gives it the model of the Work models for a profile, streaming through the lead client on that model's route.
//
// Only the page-assistant host, the program and their tests include this header: it brings in Asio's coroutine
// support and the provider transport's JSON requests.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "nomvel/agentic/provider_transport/lead_client.hpp"
#include "nomvel/page_assist/reply/handle.hpp"
#include "nomvel/page_assist/reply/loop.hpp"
#include "nomvel/page_assist/reply/tool_catalogue.hpp"
#include "nomvel/page_assist/stream/fences.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::app::work_models {
class WorkModels;
}

namespace nomvel::desktop {

using page_assist::element_block_text;
using page_assist::kPageAssistCallLimit;
using page_assist::kPageAssistHistoryExchanges;
using page_assist::kPageAssistLeastOutput;
using page_assist::kPageAssistModelCalls;
using page_assist::kPageAssistMostOutput;
using page_assist::kPageAssistStopToolsText;
using page_assist::kPageAssistTextPace;
using page_assist::kPageAssistToolCalls;
using page_assist::kPageAssistTooManyToolsText;
using page_assist::neutralise_block_markers;
using page_assist::page_assist_cache_key;
using page_assist::page_assist_call_line;
using page_assist::page_assist_computed_cost;
using page_assist::page_assist_deadline_fault;
using page_assist::page_assist_earlier_attachments;
using page_assist::page_assist_history_for_model;
using page_assist::page_assist_log_line;
using page_assist::page_assist_lowered_effort;
using page_assist::page_assist_model_fault;
using page_assist::page_assist_model_request;
using page_assist::page_assist_output_limit;
using page_assist::page_assist_page_letter;
using page_assist::page_assist_person_parts;
using page_assist::page_assist_provider_name;
using page_assist::page_assist_reply_cost;
using page_assist::page_assist_request_effort;
using page_assist::page_assist_start_line;
using page_assist::page_assist_stop_name;
using page_assist::page_assist_system_prompt;
using page_assist::page_assist_unread_page_text;
using page_assist::page_block_text;
using page_assist::PageAssistAgentOutcome;
using page_assist::PageAssistCatalogueTools;
using page_assist::PageAssistEffort;
using page_assist::PageAssistExchange;
using page_assist::PageAssistModelFor;
using page_assist::PageAssistModelStream;
using page_assist::PageAssistPageIndex;
using page_assist::PageAssistReplyInput;
using page_assist::PageAssistReplyModel;
using page_assist::PageAssistReplyPorts;
using page_assist::PageAssistReplyTools;
using page_assist::PageAssistStopReason;
using page_assist::PageAssistStopSignal;
using page_assist::PageAssistTextPacer;
using page_assist::PageAssistToolAnswer;
using page_assist::PageAssistTurnOutcome;
using page_assist::PageAssistUsage;
using page_assist::PageAssistWake;
using page_assist::person_text_for_model;
using page_assist::run_page_assist_agent;
using page_assist::selection_block_text;
using page_assist::usd_estimate_text;
namespace page_assist_outcome = page_assist::page_assist_outcome;

// The lead client on one model route, one turn per call and no retries (a rate limit ends the reply with the
// provider's delay). The route's prices are left out of the call, so the cost a call answers is only what the
// provider reported; the reply prices tokens itself. `record` is told each call's outcome tag.
std::shared_ptr<PageAssistModelStream> page_assist_lead_stream(agentic::provider_transport::LeadProviderClient route,
                                                               std::function<void(std::uint8_t outcome)> record);

// A Work model on its route as the page side's model; `record` is told each call's outcome.
PageAssistReplyModel page_assist_route_model(const core::work::model::WorkModelEntry& entry,
                                             agentic::provider_transport::LeadProviderClient route,
                                             std::function<void(std::uint8_t outcome)> record);

// The page role's model of the Work models for the profile (its identifier text), streaming through the lead client
// on the model's route; the provider's key is asked afresh for every call, and each call's outcome is recorded
// against the key as Work's own calls are. A profile without a page model answers that no key is stored.
asio::awaitable<PageAssistModelFor> page_assist_work_model(app::work_models::WorkModels& models, std::string profile);

}  // namespace nomvel::desktop
