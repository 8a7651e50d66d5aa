#include "nomvel/desktop/page_assist_reply.hpp"

#include <array>
#include <fmt/format.h>
#include <limits>

#include "nomvel/app/work_models/model_routes.hpp"
#include "nomvel/app/work_models/models_state.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/desktop/page_assist_commands.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::desktop {

namespace {

namespace pa = ipc::page_assist;
namespace pt = agentic::provider_transport;
using core::work::model::WorkModelProvider;
using core::work::model::WorkModelPrice;
using core::work::runtime::WorkModelFaultV1;

std::uint64_t reply_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view reply_effort_name(PageAssistEffort effort) {
  switch (effort) {
    case PageAssistEffort::Low: return "Low";
    case PageAssistEffort::Medium: return "Medium";
    case PageAssistEffort::High: return "High";
    case PageAssistEffort::XHigh: return "XHigh";
    case PageAssistEffort::Max: return "Max";
  }
  return "High";
}

constexpr std::array<std::string_view, 11> kReplySuggestionNames{
    "Summarize", "KeyPoints", "KeyNumbers", "Catch", "Explain", "Steps", "Compare", "Picks",
    "Redesign",  "Darker",    "Readable",
};

class PageAssistRouteStream final : public PageAssistModelStream {
 public:
  PageAssistRouteStream(pt::LeadProviderClient route, std::function<void(std::uint8_t)> record)
      : route_(std::move(route)), record_(std::move(record)) {}
  asio::awaitable<pt::LeadTurnResult> stream_model_turn(pt::LeadRequest request, pt::LeadStreamObserver observer) override {
    pt::LeadProviderClient client = route_;
    client.price.reset();
    pt::LeadTurnOptions options;
    options.retry = false;
    pt::LeadTurnResult result = co_await pt::run_lead_turn(std::move(client), std::move(request), std::move(observer),
                                                           std::move(options));
    if (record_) record_(result ? pt::kLeadTurnSucceeded : pt::lead_failure_tag(result.error()));
    co_return result;
  }

 private:
  pt::LeadProviderClient route_;
  std::function<void(std::uint8_t)> record_;
};

}  // namespace

std::shared_ptr<PageAssistModelStream> page_assist_lead_stream(pt::LeadProviderClient route,
                                                               std::function<void(std::uint8_t)> record) {
  return std::make_shared<PageAssistRouteStream>(std::move(route), std::move(record));
}

asio::awaitable<PageAssistModelFor> page_assist_work_model(app::work_models::WorkModels& models, std::string profile) {
  const auto id = core::ids::ProfileId::read_text(profile);
  if (!id) co_return std::unexpected(pt::lead_failure(pt::LeadModelFailureKind::MissingKey));
  auto routed = co_await app::work_models::model_route_for_role(models, *id, core::work::model::WorkModelRole::Page);
  if (!routed) {
    co_return std::unexpected(pt::lead_failure(routed.error() == app::work_models::kModelsKeyMissing
                                                   ? pt::LeadModelFailureKind::MissingKey
                                                   : pt::LeadModelFailureKind::BadRequest));
  }
  const core::work::model::WorkModelEntry& entry = routed->model;
  PageAssistReplyModel model;
  model.provider = entry.model.provider;
  model.wire = entry.model.wire;
  model.model = entry.model.model;
  model.display_name = entry.display_name;
  model.output_limit = entry.max_output;
  model.tools = entry.supports.tools;
  model.takes_effort = entry.supports.reasoning;
  model.price = entry.price;
  const app::work_models::ModelRoute route = routed->route;
  model.stream = page_assist_lead_stream(std::move(routed->route), [&models, route](std::uint8_t outcome) {
    app::work_models::record_route_outcome(models, route, outcome);
  });
  co_return model;
}

// ---- Request --------------------------------------------------------------------------------------------------------

std::string page_assist_cache_key(std::span<const std::string> tool_names) {
  const std::array<std::string_view, 1> system{page_assist_system_prompt()};
  std::vector<std::string_view> names(tool_names.begin(), tool_names.end());
  return core::work::texts_fnv1a_digest(system, names);
}

std::uint32_t page_assist_output_limit(std::uint32_t model_limit) {
  return std::clamp(model_limit, kPageAssistLeastOutput, kPageAssistMostOutput);
}

std::optional<PageAssistEffort> page_assist_lowered_effort(std::optional<PageAssistEffort> effort) {
  if (effort && (*effort == PageAssistEffort::XHigh || *effort == PageAssistEffort::Max)) return PageAssistEffort::High;
  return effort;
}

std::optional<PageAssistEffort> page_assist_request_effort(const PageAssistReplyModel& model) {
  if (!model.takes_effort) return std::nullopt;
  return page_assist_lowered_effort(model.effort);
}

pt::LeadRequest page_assist_model_request(const PageAssistReplyModel& model,
                                          std::span<const pt::LeadToolDefinition> tools, std::string_view cache_key,
                                          std::vector<pt::LeadMessage> messages) {
  pt::LeadRequest request;
  request.model = model.model;
  request.wire_family = model.wire;
  request.provider_kind = model.provider;
  request.system.push_back({std::string(page_assist_system_prompt()), true});
  if (model.tools) request.tools.assign(tools.begin(), tools.end());
  request.messages = std::move(messages);
  request.prompt_cache_key = std::string(cache_key);
  request.max_output_tokens = page_assist_output_limit(model.output_limit);
  request.effort = page_assist_request_effort(model);
  return request;
}

pa::PageAssistFaultV1 page_assist_model_fault(const pt::LeadModelFailure& failure) {
  using K = pt::LeadModelFailureKind;
  const auto model = [](WorkModelFaultV1 fault) { return pa::PageAssistFaultV1(pa::fault::Model{fault, std::nullopt}); };
  switch (failure.kind) {
    case K::RateLimited: {
      pa::fault::Model limited{WorkModelFaultV1::RateLimited, std::nullopt};
      if (failure.retry_after_ms) {
        limited.retry_after_ms = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(*failure.retry_after_ms, std::numeric_limits<std::uint32_t>::max()));
      }
      return limited;
    }
    case K::MissingKey: return model(WorkModelFaultV1::MissingKey);
    case K::Unauthorized: return model(WorkModelFaultV1::KeyRefused);
    case K::Overloaded: return model(WorkModelFaultV1::ProviderDown);
    case K::ContextTooLong: return model(WorkModelFaultV1::TooLarge);
    case K::Network: return model(WorkModelFaultV1::Unreachable);
    case K::OverBudget: return model(WorkModelFaultV1::ProviderCredit);
    case K::PlanLimit: return model(WorkModelFaultV1::PlanLimit);
    case K::BadRequest:
    case K::Protocol:
    case K::Cancelled: break;
  }
  return pa::fault::Unavailable{};
}

pa::PageAssistFaultV1 page_assist_deadline_fault() {
  return pa::fault::Model{WorkModelFaultV1::ProviderDown, std::nullopt};
}

// ---- Usage and cost -------------------------------------------------------------------------------------------------

void PageAssistUsage::add(const PageAssistUsage& call) {
  input = reply_saturating_add(input, call.input);
  cached = reply_saturating_add(cached, call.cached);
  cache_write = reply_saturating_add(cache_write, call.cache_write);
  output = reply_saturating_add(output, call.output);
  reasoning = reply_saturating_add(reasoning, call.reasoning);
  if (reported_cost && call.reported_cost) {
    reported_cost = reply_saturating_add(*reported_cost, *call.reported_cost);
  } else if (call.reported_cost) {
    reported_cost = call.reported_cost;
  }
}

std::string_view page_assist_provider_name(WorkModelProvider provider) {
  switch (provider) {
    case WorkModelProvider::OpenAi: return "OpenAI";
    case WorkModelProvider::Anthropic: return "Anthropic";
    case WorkModelProvider::Google: return "Google";
    case WorkModelProvider::DeepSeek: return "DeepSeek";
    case WorkModelProvider::OpenRouter: return "OpenRouter";
    case WorkModelProvider::XAi: return "xAI";
    case WorkModelProvider::Mistral: return "Mistral";
    case WorkModelProvider::Groq: return "Groq";
    case WorkModelProvider::Cerebras: return "Cerebras";
    case WorkModelProvider::Compatible: break;
  }
  return "your server";
}

std::uint64_t page_assist_computed_cost(const PageAssistUsage& usage, const WorkModelPrice& price) {
  using u128 = unsigned __int128;
  constexpr u128 kMost = ~u128(0);
  const auto sum = [](u128 a, u128 b) { return a > kMost - b ? kMost : a + b; };
  const auto ceil_millionth = [](u128 v) { return v / 1'000'000 + (v % 1'000'000 != 0 ? 1 : 0); };
  const std::uint64_t cached = std::min(usage.cached, usage.input);
  const std::uint64_t uncached = usage.input - cached;
  // Each product of two 64-bit counts fits in 128 bits; only the sums can pass them.
  const u128 fresh = ceil_millionth(sum(u128(uncached) * price.input, u128(usage.output) * price.output));
  const u128 total = sum(fresh, ceil_millionth(u128(cached) * price.cached_input));
  return total > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                            : static_cast<std::uint64_t>(total);
}

pa::PageAssistCostV1 page_assist_reply_cost(const PageAssistReplyModel& model, const PageAssistUsage& usage) {
  const auto& price = model.price;
  if (model.provider == WorkModelProvider::Compatible && price && price->input == 0 && price->cached_input == 0 &&
      price->output == 0) {
    return pa::cost::Local{model.display_name};
  }
  pa::cost::Byok byok{model.display_name, std::string(page_assist_provider_name(model.provider)), std::nullopt};
  if (usage.reported_cost) {
    byok.usd = usd_estimate_text(*usage.reported_cost);
  } else if (price) {
    byok.usd = usd_estimate_text(page_assist_computed_cost(usage, *price));
  }
  return byok;
}

std::string usd_estimate_text(std::uint64_t micro_usd) {
  if (micro_usd == 0) return "0";
  std::uint64_t value = micro_usd;
  unsigned decimals = 6;
  if (micro_usd >= 1'000'000) {
    value = static_cast<std::uint64_t>((static_cast<unsigned __int128>(micro_usd) + 5'000) / 10'000);
    decimals = 2;
  } else {
    unsigned digits = 0;
    for (std::uint64_t rest = micro_usd; rest >= 10; rest /= 10) ++digits;
    if (digits >= 2) {
      decimals = std::min(7U - digits, 6U);
      std::uint64_t step = 1;
      for (unsigned i = decimals; i < 6; ++i) step *= 10;
      value = (micro_usd + step / 2) / step;
    }
  }
  std::uint64_t scale = 1;
  for (unsigned i = 0; i < decimals; ++i) scale *= 10;
  const std::uint64_t whole = value / scale;
  const std::uint64_t fraction = value % scale;
  if (fraction == 0) return std::to_string(whole);
  std::string digits = fmt::format("{:0{}}", fraction, decimals);
  while (digits.ends_with('0')) digits.pop_back();
  return std::to_string(whole) + "." + digits;
}

// ---- The person's message -------------------------------------------------------------------------------------------

std::string page_assist_page_letter(std::size_t index) {
  if (index > page_assist::kMaxPageLetterIndex) return "?";
  return page_assist::page_letters(static_cast<std::uint16_t>(index)).value_or("?");
}

std::string page_assist_unread_page_text(std::string_view host) {
  return fmt::format("(The page {} could not be read just now.)", host);
}

asio::awaitable<std::vector<std::string>> page_assist_person_parts(std::shared_ptr<PageAssistReplyPorts> ports,
                                                                   pa::message::Person message) {
  std::vector<std::string> parts;
  // The tabs read in this reply, by letter position: a tab read twice has two letters, the later one its latest.
  std::vector<std::string> read_tabs;
  const auto letter_of = [&read_tabs](std::string_view tab) -> std::string {
    for (std::size_t i = read_tabs.size(); i > 0; --i) {
      if (read_tabs[i - 1] == tab) return page_assist_page_letter(i - 1);
    }
    return "?";
  };
  for (const pa::PageAssistAttachmentV1& attached : message.attachments) {
    if (const auto* page = std::get_if<pa::attachment::Page>(&attached)) {
      auto read = co_await ports->read_attached_page(*page);
      if (!read) {
        parts.push_back(page_assist_unread_page_text(page->host));
        continue;
      }
      const std::string letter = page_assist_page_letter(read_tabs.size());
      read_tabs.push_back(page->tab);
      std::optional<std::string_view> title;
      if (read->title) title = *read->title;
      parts.push_back(page_block_text(letter, read->host, title, read->readout));
    } else if (const auto* selection = std::get_if<pa::attachment::Selection>(&attached)) {
      parts.push_back(selection_block_text(letter_of(selection->tab), selection->excerpt));
    } else if (const auto* element = std::get_if<pa::attachment::Element>(&attached)) {
      parts.push_back(element_block_text(element->host, element->label, std::nullopt, ""));
    }
  }
  parts.push_back(person_text_for_model(message.text, message.suggestion));
  co_return parts;
}

std::vector<PageAssistExchange> page_assist_history_for_model(const pa::PageAssistConversationV1& conversation,
                                                              std::uint32_t before) {
  const auto& messages = conversation.messages;
  const auto end = std::ranges::find_if(messages, [before](const pa::PageAssistMessageV1& message) {
    return std::visit([](const auto& held) { return held.id; }, message) >= before;
  });
  return page_assist::conversation_history_for_model(
      std::span(messages.data(), static_cast<std::size_t>(end - messages.begin())));
}

// ---- Transcript -----------------------------------------------------------------------------------------------------

std::string page_assist_start_line(const PageAssistReplyModel& model, std::size_t attachments,
                                   std::optional<pa::PageAssistSuggestionV1> suggestion) {
  const auto effort = page_assist_lowered_effort(model.effort);
  const std::string effort_text = effort ? fmt::format("Some({})", reply_effort_name(*effort)) : "None";
  const std::string suggestion_text =
      suggestion ? fmt::format("Some({})", kReplySuggestionNames.at(static_cast<std::size_t>(*suggestion))) : "None";
  return fmt::format("start model={} effort={} tools={} attachments={} suggestion={}", model.model, effort_text,
                     model.tools, attachments, suggestion_text);
}

std::string_view page_assist_stop_name(pt::LeadStopReason reason) {
  switch (reason) {
    case pt::LeadStopReason::ToolUse: return "ToolUse";
    case pt::LeadStopReason::OutputLimit: return "MaxTokens";
    case pt::LeadStopReason::Refused: return "Refused";
    case pt::LeadStopReason::EndTurn:
    case pt::LeadStopReason::PauseTurn: break;
  }
  return "EndTurn";
}

std::string page_assist_call_line(const pt::LeadTurnSuccess& answer, std::size_t blocks) {
  return fmt::format("call stop={} in={} cached={} out={} reasoning={} text_blocks={}",
                     page_assist_stop_name(answer.stop_reason), answer.usage.input_tokens,
                     answer.usage.cached_input_tokens, answer.usage.output_tokens, answer.usage.reasoning_tokens,
                     blocks);
}

// ---- Tools ----------------------------------------------------------------------------------------------------------

std::vector<pt::LeadToolDefinition> PageAssistCatalogueTools::catalogue() {
  return page_assist::page_assist_tool_catalogue();
}

PageAssistReplyTools::Admit PageAssistCatalogueTools::read_tool_arguments(const pt::LeadToolCall& call) {
  const auto read = page_assist::read_tool_arguments(call.name, call.arguments);
  if (!read) return Admit::Refused;
  return std::holds_alternative<page_assist::tool_call::HandOff>(*read) ? Admit::AcceptedLast : Admit::Accepted;
}

std::string_view PageAssistCatalogueTools::tool_name_for_log(std::string_view name) {
  return page_assist::tool_name_for_log(name);
}

// ---- Stop and text --------------------------------------------------------------------------------------------------

void PageAssistStopSignal::fire(PageAssistStopReason reason) {
  std::shared_ptr<PageAssistWake> wake;
  {
    const std::lock_guard lock(mutex_);
    if (!reason_) reason_ = reason;
    wake = wake_.lock();
  }
  if (wake) wake->try_send(asio::error_code{}, true);
}

std::optional<PageAssistStopReason> PageAssistStopSignal::reason() const {
  const std::lock_guard lock(mutex_);
  return reason_;
}

void PageAssistStopSignal::watch(std::shared_ptr<PageAssistWake> wake) {
  bool fired = false;
  {
    const std::lock_guard lock(mutex_);
    wake_ = wake;
    fired = reason_.has_value();
  }
  if (fired && wake) wake->try_send(asio::error_code{}, true);
}

std::optional<PageAssistTextPacer::time_point> PageAssistTextPacer::due() const {
  const auto due = buffer_.due_ms();
  if (!due) return std::nullopt;
  return time_point(std::chrono::milliseconds(*due));
}

std::uint64_t PageAssistTextPacer::milliseconds_of(time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint16_t PageAssistTextPacer::Reply::current_block_count() {
  return static_cast<std::uint16_t>(std::min<std::size_t>(ports_.block_count(), 65'535));
}

bool PageAssistTextPacer::Reply::apply_text(std::uint16_t block, std::string delta) {
  return ports_.apply(pa::event::Text{block, std::move(delta)});
}

void PageAssistTextPacer::Reply::apply_cites(std::uint16_t block, std::vector<pa::PageAssistCiteV1> cites) {
  ports_.apply(pa::event::Cites{block, std::move(cites)});
}

std::optional<pa::PageAssistCiteV1> PageAssistTextPacer::Reply::cite_passage(page_assist::PageRef ref) {
  return ports_.cite_passage(ref);
}

}  // namespace nomvel::desktop
