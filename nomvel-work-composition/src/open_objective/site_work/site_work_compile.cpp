/*
 * Compiles a page task specification into a launched task. It checks pricing, profile and budgets,
 * derives the navigation scope from the target, builds the instructions and the output schema,
 * then picks the steward and calls the launcher as the last step that can fail. A durable run
 * follows the same path but brings its own allowance, deadline and account.
 * compile_priced_site_work wraps compile_site_work and carries the second model route around it.
 */
#include "nomvel/work_composition/open_objective/site_work/site_work_compile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "nomvel/agentic/agent_work_journal/pricing.hpp"
#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/core/work/links.hpp"
#include "nomvel/work_composition/open_objective/site_work/site_prompt.hpp"

namespace nomvel::work_composition::open_objective {

namespace obs = agentic::observation;

namespace {

// Reports the label and returns the refusal in one step. Some refusals below return directly and
// so reach the reporter with no label.
std::unexpected<WorkRefusal> refuse(const PageAgentSetup& setup, std::string_view label, WorkRefusal kind) {
  report_compile_refusal(setup, label);
  return std::unexpected(kind);
}

// Site work is tested first, so a signed-in task with a goal gets a site-work allowance, not the
// signed-in read one. The app list allowance needs both the flag and an address that belongs to a
// known app.
std::uint32_t step_allowance(const PageTaskSpec& spec, const seams::Decisions& decisions) {
  if (is_site_work(spec)) {
    return spec.app_list_read && is_known_app_address(spec, decisions) ? kAppListReadSteps : kSiteWorkSteps;
  }
  return spec.account_session ? kSignedInReadSteps : kPublicReadSteps;
}

// one_page records that the scope was built for a single pinned page, which later decides the
// scope check and how a durable run rebuilds it.
struct TargetScope {
  obs::ScopeResult scope;
  bool one_page = false;
};

bool is_one_page_scope(const obs::NavigationScope& scope) {
  return scope.kind == obs::kScopeKindPublicWeb && scope.navigation_limit == 0;
}

}  // namespace

// The reporter is optional. The label "pricing" arrives as "compile:pricing".
void report_compile_refusal(const PageAgentSetup& setup, std::string_view label) {
  if (setup.reporter) setup.reporter(fmt::format("compile:{}", label));
}

// Keeps a missing session apart from one whose id does not parse: the first is an ordinary public
// task, the second must stop the compile rather than run as public.
AccountSession parse_account_session(const PageTaskSpec& spec) {
  if (!spec.account_session) return {};
  const auto id = core::parse_canonical_ulid(*spec.account_session);
  if (!id) return {.kind = AccountSessionKind::Invalid, .id = {}};
  return {.kind = AccountSessionKind::Session, .id = *id};
}

std::optional<std::uint64_t> price_model_call(const seams::PageModelRoute& route, std::uint64_t input,
                                              std::uint64_t output) {
  // A page route has one input price: it stands for the cached input and cache write prices too.
  const agentic::agent_work_journal::ModelPrices prices{route.input_price, route.input_price, route.input_price,
                                                        route.output_price};
  return agentic::agent_work_journal::price_model_call(prices, input, output);
}

// A Site target without a goal is a plain page read, so the goal is what separates acting on a
// site from reading one page.
bool is_site_work(const PageTaskSpec& spec) { return spec.target.kind == PageTaskTargetKind::Site && spec.goal; }

// Needs a first route, and a second one only if it is set. A price that cannot be worked out
// compares unequal to zero, so that route counts as not free.
bool models_are_free(const PageAgentSetup& setup) {
  const auto free = [](const seams::PageModelRoute& route) { return price_model_call(route, 1, 1) == 0u; };
  return setup.route && free(*setup.route) && (!setup.second_route || free(*setup.second_route));
}

bool is_known_app_address(const PageTaskSpec& spec, const seams::Decisions& decisions) {
  if (spec.target.kind != PageTaskTargetKind::Site) return false;
  const auto address = obs::parse_web_url(spec.target.text);
  if (!address || !address->has_host() || address->host().empty()) return false;
  return decisions.known_app_for_host(address->host()).has_value();
}

// Packs the task's traits into twelve bytes. Without a spec, slots 4 to 11 stay 0, and slot 4
// tells that case apart from a spec whose traits are all off.
std::array<std::uint8_t, 12> describe_task_shape(const PageTaskSpec* spec, std::uint8_t a, std::uint8_t b,
                                                 std::uint8_t c) {
  // The subtraction wraps in eight bits, so one comparison tests a range: b of 3, 4 or 5 gives 1,
  // while b of 2 becomes 255 and gives 0.
  std::array<std::uint8_t, 12> shape{3, a, static_cast<std::uint8_t>(static_cast<std::uint8_t>(b - 3) < 3), c};
  shape[4] = spec != nullptr;
  if (spec == nullptr) return shape;
  shape[5] = !spec->account_session;
  shape[6] = spec->target.kind == PageTaskTargetKind::Site;
  shape[7] = is_site_work(*spec);
  shape[8] = spec->app_list_read;
  shape[9] = spec->may_ask;
  shape[10] = spec->flags[0];
  shape[11] = spec->flags[1];
  return shape;
}

CompileResult compile_site_work(const CompileServices& services, PageTaskSpec spec, PageAgentSetup setup,
                                std::optional<SiteCollectionSpec> collection, std::optional<DurableRunContext> durable,
                                std::optional<SharedPageTaskState> state, std::shared_ptr<PageReadStatus> read_status) {
  if (services.run.no_usage_charge() && !models_are_free(setup)) {
    return refuse(setup, "pricing", WorkRefusal::Invalid);
  }
  if (setup.profile_id != services.run.profile_id()) {
    return refuse(setup, "profile", WorkRefusal::ProfileUnavailable);
  }
  // The first two budgets may be zero, but the third must be at least 1.
  const auto& [first, second, third] = spec.budgets;
  if (second > kMaxSecondBudget || first > kMaxFirstBudget || third == 0 || third > kMaxThirdBudget) {
    return refuse(setup, "budget", WorkRefusal::Capacity);
  }
  // A count of 0 becomes 1 and a larger one is cut to the maximum, so this value is adjusted where
  // the budgets are refused.
  const auto result_count = std::clamp<std::uint8_t>(spec.result_count, 1, kMaxSearchResults);
  const AccountSession session = parse_account_session(spec);
  if (session.kind == AccountSessionKind::Invalid) return std::unexpected(WorkRefusal::Invalid);
  const bool signed_in = session.kind == AccountSessionKind::Session;

  // Starts as refused, so a scope counts only once a case below has set it.
  TargetScope target{.scope = std::unexpected(obs::kScopeRefused)};
  switch (spec.target.kind) {
    case PageTaskTargetKind::Site: {
      const auto start = obs::parse_web_url(spec.target.text);
      if (!start) return std::unexpected(WorkRefusal::Invalid);
      // The goal is tested before the session: site work gets kSiteWorkPages with or without a
      // session. A signed-in read gets a site scope with a limit of 1, and a public read is pinned
      // to its page.
      if (is_site_work(spec)) {
        target.scope = obs::site_scope_from_url(*start, kSiteWorkPages);
      } else if (signed_in) {
        target.scope = obs::site_scope_from_url(*start, 1);
      } else {
        target = {.scope = obs::pinned_web_scope_from_url(*start), .one_page = true};
      }
      break;
    }
    case PageTaskTargetKind::WebSearch: {
      // The same count bounds the hops of the search and the navigation limit of the scope made
      // from its address.
      const auto results = core::work::bing_search_url({.search_query = spec.target.text, .max_hops = result_count});
      if (!results) return std::unexpected(results.error().refusal());
      const auto address = obs::parse_web_url(*results);
      if (!address) return std::unexpected(WorkRefusal::Invalid);
      target.scope = obs::public_web_scope_from_url(*address, result_count, obs::kMaxScopeRevisits);
      break;
    }
    default:
      return std::unexpected(WorkRefusal::Invalid);
  }
  if (!target.scope) return refuse(setup, "navigation", WorkRefusal::Invalid);
  obs::NavigationScope scope = *std::move(target.scope);

  seams::ScopeUse scope_use = seams::ScopeUse::Navigation;
  if (!durable) {
    // A pinned page must really allow no further navigation before it is launched as a read. The
    // presence of read_status then tells a search result read from an ordinary page read.
    if (target.one_page) {
      if (!is_one_page_scope(scope)) return refuse(setup, "navigation", WorkRefusal::Invalid);
      scope_use = read_status ? seams::ScopeUse::SearchResultRead : seams::ScopeUse::PageRead;
    }
  } else {
    // A durable run rebuilds site scopes from their own start and limit, and one-page scopes from
    // the stored scope byte; a search scope passes through. Only the chosen branch runs, so scope
    // is moved from in that last case alone.
    auto rebuilt = scope.kind == obs::kScopeKindSite ? obs::site_scope_from_url(scope.start, scope.navigation_limit)
                   : target.one_page                 ? obs::rule_scope_from_url(scope.start, durable->scope_byte)
                                                     : obs::ScopeResult(std::move(scope));
    if (!rebuilt) return std::unexpected(WorkRefusal::Invalid);
    scope = *std::move(rebuilt);
  }

  // The goal, exact content and person's message are views and the collection is a pointer, so
  // spec, durable and collection must stay intact until the instructions are built.
  const SitePromptTask prompt_task{
      .target = spec.target.kind,
      .address_or_query = spec.target.text,
      .goal = spec.goal ? std::optional<std::string_view>(*spec.goal) : std::nullopt,
      .exact_content = spec.exact_content ? std::optional<std::string_view>(*spec.exact_content) : std::nullopt,
      .objective = spec.objective,
      .account_session = signed_in,
      .person_message =
          durable && durable->person_message ? std::optional<std::string_view>(*durable->person_message) : std::nullopt,
      .collection = collection ? &*collection : nullptr,
  };
  auto instructions = site_work_instructions(prompt_task, services.connections);
  if (!instructions) return refuse(setup, instructions.error().label, instructions.error().kind);

  // Both schemas use the same field name: records for a collection, otherwise a required list of
  // finding texts.
  auto schema =
      collection ? records_schema(*collection)
                 : obs::text_list_field(std::string(kRecordsFieldName), true, kFindingsMaxItems, kFindingsMaxItemBytes);
  if (!schema) return refuse(setup, collection ? "extraction" : "findings", WorkRefusal::Invalid);

  // Instructions and schema are copied here because the compiled task takes the originals after
  // the launch. Without a durable run, the deadline is the earlier of the run's active time and
  // the compiled task's lifetime. A durable run passes its own account and leaves account_session
  // empty.
  seams::PageTaskConfiguration configuration{
      .scope = std::move(scope),
      .scope_use = scope_use,
      .instructions = *instructions,
      .schema = *schema,
      .budgets = spec.budgets,
      .step_allowance = durable ? durable->step_allowance : step_allowance(spec, services.decisions),
      .deadline =
          durable ? durable->deadline : std::min(services.run.run_active_time(), services.now + kCompiledTaskLifetime),
      .account_session = !durable && signed_in ? std::optional(session.id) : std::nullopt,
      .durable_account = durable ? durable->account : std::nullopt,
      .settings = std::move(setup.settings),
      .route = setup.route.value_or(seams::PageModelRoute{}),
      .profile_id = setup.profile_id,
  };

  seams::StewardChoice steward;
  // read_status wins over the kind of task, so it is tested first.
  if (read_status) {
    steward = {.kind = seams::StewardKind::SearchResult,
               .state = std::nullopt,
               .may_ask = false,
               .read_status = read_status,
               .check_limit = seams::kSearchResultCheckLimit,
               .effects_fixed = true};
  } else if (is_site_work(spec)) {
    // Site work is the one steward here that carries state and may be allowed to ask. A missing
    // state is replaced by a fresh one for the steward, while the state in the compiled task stays
    // empty.
    steward = {.kind = seams::StewardKind::SiteWork,
               .state = state ? *state : SharedPageTaskState(PageTaskState{}),
               .may_ask = spec.may_ask,
               .read_status = nullptr,
               .check_limit = seams::kSiteWorkCheckLimit,
               .effects_fixed = false};
  } else {
    steward = {.kind = signed_in ? seams::StewardKind::SignedInRead : seams::StewardKind::PublicRead,
               .state = std::nullopt,
               .may_ask = false,
               .read_status = nullptr,
               .check_limit = seams::kReadCheckLimit,
               .effects_fixed = true};
  }

  // Read once, so the launch and the compiled task carry the same ids.
  const seams::WorkRunIds ids = services.run.run_ids();
  auto launched = services.launcher.launch(std::move(configuration), std::move(steward), ids, spec.flags[0]);
  if (!launched) return std::unexpected(launched.error());
  // Members are initialised in the order written, so flags is read before spec is moved from.
  return CompiledPageTask{
      .task = *std::move(launched),
      .instructions = *std::move(instructions),
      .schema = *std::move(schema),
      .ids = ids,
      .flags = spec.flags,
      .second_route = std::nullopt,
      .spec = std::move(spec),
      .state = std::move(state),
      .read_status = std::move(read_status),
  };
}

CompileResult compile_priced_site_work(const CompileServices& services, PageTaskSpec spec, PageAgentSetup setup,
                                       std::optional<SiteCollectionSpec> collection,
                                       std::optional<DurableRunContext> durable,
                                       std::optional<SharedPageTaskState> state,
                                       std::shared_ptr<PageReadStatus> read_status) {
  // Must run while setup still holds both routes. compile_site_work makes the same check, but by
  // then the second route has been taken out and a price on it would go unnoticed.
  if (services.run.no_usage_charge() && !models_are_free(setup)) {
    return refuse(setup, "pricing", WorkRefusal::Invalid);
  }
  // exchange leaves the setup with an empty second route; the saved one is attached only if the
  // compile succeeds.
  auto second_route = std::exchange(setup.second_route, std::nullopt);
  auto compiled = compile_site_work(services, std::move(spec), std::move(setup), std::move(collection),
                                    std::move(durable), std::move(state), std::move(read_status));
  if (compiled) compiled->second_route = std::move(second_route);
  return compiled;
}

}  // namespace nomvel::work_composition::open_objective
