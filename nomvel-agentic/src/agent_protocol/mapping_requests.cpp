/*
 * Builds the mapper turn that follows an extract step: the objective and the mapping input become
 * a serialized request body, kept in a PendingMapping with the route, recorded state and evidence
 * it came from. request_mapping_turn consumes a live agent step and can write either wire form.
 * The other request functions go through evidence_mapping, which first compares recorded and
 * current page state and then writes the Responses form. Both paths take their answer schema from
 * mapping_answer_schema. attach_mapping_screenshot is an optional later pass that rewrites a body
 * already built.
 */
#include "nomvel/agentic/agent_protocol/mapping_requests.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "nomvel/agentic/agent_protocol/bounded_prompts.hpp"
#include "nomvel/agentic/agent_protocol/digest_tags.hpp"
#include "nomvel/agentic/agent_protocol/extraction_request.hpp"
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"
#include "nomvel/agentic/agent_protocol/turn_items.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using Json = nlohmann::json;

// One fault stands for every failed test in mapping_extraction_current, so a caller cannot tell a
// changed page from a changed schema or a route that lacks the extract tool.
constexpr TurnFault kMappingStale{kStateFaultClass, kTurnRefused};
constexpr TurnFault kMapperOnMessages = body_fault(BodyFault::NoMessagesForm);
constexpr TurnFault kMappingScreenshotRefused = mapping_fault(MappingFault::ScreenshotRefused);

// A route without an offer counts as not Messages, so such a route takes the Responses path.
bool mapping_on_messages(const ModelRoute& route) {
  return route.offer && route.offer->wire_family == WireFamily::Messages;
}

// Translates one schema field into the mapper's spec. Limits that a kind does not use keep the
// spec's default values, so a reader of the spec must look at kind first.
MappingFieldSpec mapping_field_spec(const observation::SchemaField& field) {
  MappingFieldSpec spec{.name = field.name, .required = field.required};
  // The last branch takes every kind not named above it and reads max_items and fields. A new kind
  // without those members stops the build here, while one that has them would be treated as Rows
  // until it gets its own branch.
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, observation::TextKind>) {
          spec.kind = MappingFieldKind::Text;
          spec.max_length = kind.max_bytes;
          // Only text carries the verbatim flag over; on the other kinds the flag has no effect on
          // the spec.
          spec.source_bound = field.verbatim;
        } else if constexpr (std::is_same_v<Kind, observation::UrlKind>) {
          spec.kind = MappingFieldKind::Url;
        } else if constexpr (std::is_same_v<Kind, observation::ImageUrlKind>) {
          spec.kind = MappingFieldKind::ImageUrl;
        } else if constexpr (std::is_same_v<Kind, observation::MoneyKind>) {
          spec.kind = MappingFieldKind::Money;
          spec.currencies = kind.permitted_currencies;
        } else if constexpr (std::is_same_v<Kind, observation::BooleanKind>) {
          spec.kind = MappingFieldKind::Boolean;
        } else if constexpr (std::is_same_v<Kind, observation::UnsignedKind>) {
          spec.kind = MappingFieldKind::Unsigned;
          spec.maximum = kind.maximum;
        } else if constexpr (std::is_same_v<Kind, observation::TextListKind>) {
          spec.kind = MappingFieldKind::TextList;
          spec.item_limit = kind.max_items;
          spec.max_item_length = kind.max_item_bytes;
        } else {
          spec.kind = MappingFieldKind::Rows;
          spec.row_limit = kind.max_items;
          // Row fields pass through the same function, so the recursion follows the schema's own
          // nesting and keeps the field order.
          for (const observation::SchemaField& nested : kind.fields) spec.nested.push_back(mapping_field_spec(nested));
        }
      },
      field.kind);
  return spec;
}

// The conversation a mapping turn starts from; the mapping input has its own limit inside the continuation rules.
std::expected<MappingConversation, TurnFault> start_mapping_conversation(std::shared_ptr<const std::string> objective,
                                                                         std::string_view mapping_input) {
  // Tested before the input is copied. An input of exactly kMaxMappingInputBytes still passes.
  if (mapping_input.size() > kMaxMappingInputBytes) return std::unexpected(mapping_fault(MappingFault::InputTooLong));
  // Taken before the return below moves objective away. With an objective of 200 bytes and an
  // input of 1,000 the size is 1,200; a null objective adds 0.
  const std::uint64_t size = (objective ? objective->size() : 0) + mapping_input.size();
  return MappingConversation{
      .objective = std::move(objective), .mapping_input = std::string(mapping_input), .size = size};
}

// The per-run answer schema: the approved schema's fields, narrowed to the delivered fragments.
Json mapping_answer_schema(const PendingExtraction& extraction) {
  const std::vector<MappingFieldSpec> specs = mapping_field_specs(extraction.schema);
  // Missing evidence leaves this empty, which differs from evidence with no fragments: that passes
  // a span of length zero. The span only borrows the fragments, so the extraction has to stay
  // alive during the call below.
  std::optional<std::span<const observation::ReadFragment>> delivered;
  if (extraction.evidence) delivered = std::span<const observation::ReadFragment>(extraction.evidence->fragments);
  return extraction_answer_schema(extraction.schema.schema_id, specs, delivered);
}

// The checks every evidence-mapping entry makes before anything is built: the extraction still belongs to the
// current page state.
bool mapping_extraction_current(const ModelRoute& route, const PendingExtraction& extraction,
                                const MappingPageState& recorded, const MappingPageState& current) {
  // Identity and generations must be equal, but the observation step must have moved on: recorded
  // step 4 passes against current step 5 and fails against 4. The digest is computed again from
  // the schema as it is now, so a schema altered since the recording fails even on an unchanged
  // page.
  return recorded.page == current.page && recorded.document == current.document &&
         recorded.document_generation == current.document_generation &&
         recorded.frame_generation == current.frame_generation &&
         recorded.observation_step < current.observation_step &&
         extraction_schema_digest(extraction.schema) == extraction.recorded.schema_digest &&
         observation::observation_identity_matches(recorded.observation, current.observation) &&
         model_route_supports(route, BrowserTool::Extract);
}

// Shared path of the first mapping, the retries and the evidence entry. The order is page state,
// input size, then body, so a stale extraction reports staleness even when its input is also too
// long. A Messages route is refused inside build_mapper_request_responses, which is why the wire
// family below can be fixed.
std::expected<PendingMapping, TurnFault> evidence_mapping(
    const ModelRoute& route, std::shared_ptr<const std::string> objective, const PendingExtraction& extraction,
    const MappingPageState& recorded, const MappingPageState& current, std::optional<std::string_view> retry_note) {
  if (!mapping_extraction_current(route, extraction, recorded, current)) return std::unexpected(kMappingStale);
  // Passes a copy of the shared pointer, because the text is read again for the body. Moving it
  // here would leave a null pointer and send an empty objective.
  auto conversation = start_mapping_conversation(objective, extraction.mapping_input);
  if (!conversation) return std::unexpected(conversation.error());
  auto body = build_mapper_request_responses(route, objective ? *objective : std::string_view(),
                                             extraction.mapping_input, retry_note, mapping_answer_schema(extraction));
  if (!body) return std::unexpected(body.error());
  return PendingMapping{.body = std::move(*body),
                        .wire_family = WireFamily::Responses,
                        .route = route,
                        .recorded = extraction.recorded,
                        .evidence = extraction.evidence,
                        .conversation = std::move(*conversation),
                        .record_kind = extraction.record_kind};
}

// The Messages-form mapper body: one user message with the objective and the mapping input, the schema in
// "output_config".
std::expected<std::string, TurnFault> mapper_request_anthropic(const ModelRoute& route,
                                                               const PlanningConversation& conversation,
                                                               std::string_view mapping_input, Json schema) {
  // The body below has no place for action progress, so a conversation that holds some is refused
  // and not sent without it.
  if (conversation.action_progress) return std::unexpected(mapping_fault(MappingFault::ActionProgress));
  auto settings = messages_settings(route);
  if (!settings) return std::unexpected(settings.error());
  // The objective and the input are two text blocks of a single user message, objective first; the
  // Responses form sends them as separate messages.
  MessagesStructuredRequest request{
      .settings = std::move(*settings),
      .system = std::string(extraction_mapper_prompt),
      .messages = {MessagesMessage{
          .role = "user",
          .content = {TextBlock{conversation.objective ? *conversation.objective : std::string()},
                      TextBlock{std::string(mapping_input)}}}},
      .schema = std::make_shared<const Json>(std::move(schema))};
  return serialize_request_body(request);
}

}  // namespace

std::vector<MappingFieldSpec> mapping_field_specs(const observation::ExtractionSchema& schema) {
  std::vector<MappingFieldSpec> specs;
  specs.reserve(schema.fields.size());
  for (const observation::SchemaField& field : schema.fields) specs.push_back(mapping_field_spec(field));
  return specs;
}

// Writes the Responses form and refuses a Messages route itself, so direct callers get the same
// answer as those that come through evidence_mapping.
std::expected<std::string, TurnFault> build_mapper_request_responses(const ModelRoute& route,
                                                                     std::string_view objective,
                                                                     std::string_view mapping_input,
                                                                     std::optional<std::string_view> retry_note,
                                                                     const nlohmann::json& extraction_schema) {
  if (mapping_on_messages(route)) return std::unexpected(kMapperOnMessages);
  auto settings = responses_settings(route);
  if (!settings) return std::unexpected(settings.error());
  ResponsesStructuredRequest request{.settings = std::move(*settings),
                                     .instructions = std::string(extraction_mapper_prompt),
                                     .input = {},
                                     .format = {.schema = std::make_shared<const Json>(extraction_schema)}};
  // The order is objective, mapping input, then the retry note. A first attempt sends two
  // messages; a retry sends three, with the note last, after the input it comments on.
  request.input.reserve(retry_note ? 3 : 2);
  request.input.emplace_back(user_message(std::string(objective)));
  request.input.emplace_back(user_message(std::string(mapping_input)));
  if (retry_note) request.input.emplace_back(user_message(std::string(*retry_note)));
  return serialize_request_body(request);
}

// Every refusal comes before the first change to the step: the tool check, the input size, the
// body and the history limit are all settled before anything is moved. New checks belong above
// those moves, or a refused turn would leave a half-changed conversation.
std::expected<PendingMapping, TurnFault> request_mapping_turn(ExtractStepState state) {
  AgentStepState& step = state.step;
  const PendingExtraction& extraction = state.extraction;
  if (step.pending.tool != BrowserTool::Extract) return std::unexpected(mapping_fault(MappingFault::NotExtract));
  auto conversation = start_mapping_conversation(step.conversation.objective, extraction.mapping_input);
  if (!conversation) return std::unexpected(conversation.error());

  const ModelRoute& route = step.route;
  // Chooses the body here and the wire_family label further down, so the two cannot disagree.
  const bool messages = mapping_on_messages(route);
  auto body = messages ? mapper_request_anthropic(route, step.conversation, extraction.mapping_input,
                                                  mapping_answer_schema(extraction))
                       : build_mapper_request_responses(
                             route, step.conversation.objective ? *step.conversation.objective : std::string_view(),
                             extraction.mapping_input, std::nullopt, mapping_answer_schema(extraction));
  if (!body) return std::unexpected(body.error());

  // The extract call leaves the pending slot for the conversation's last step; the step before it joins the earlier
  // ones, so the next planning turn replays both.
  PlanningConversation& planning = step.conversation;
  // An empty call_id marks last_step as unused, as on the first step, and then there is nothing to
  // move. The history limit is tested only when a step really has to be stored, so a full history
  // with an empty last_step is still accepted.
  if (!planning.last_step.call.call_id.empty()) {
    if (planning.steps.size() >= kMaxPlanningSteps)
      return std::unexpected(mapping_fault(MappingFault::StepHistoryFull));
    planning.steps.push_back(std::move(planning.last_step));
  }
  // The output stays empty because the extract call has no answer yet; the request that will
  // produce it is only now being built.
  planning.last_step = PlanningStep{.call = std::move(step.pending), .output = {}};
  // A moved-from call has no promised contents, so the slot is reset to a default one explicitly.
  step.pending = PendingCall{};

  PendingMapping pending{.body = std::move(*body),
                         .wire_family = messages ? WireFamily::Messages : WireFamily::Responses,
                         .route = route,
                         .recorded = extraction.recorded,
                         .evidence = extraction.evidence,
                         .conversation = std::move(*conversation),
                         .record_kind = extraction.record_kind};
  // Has to come last: route is a reference into step, and its copy in pending must be made before
  // step is moved.
  pending.planning = std::move(step);
  return pending;
}

// Measures the current page against the state recorded with the extraction itself, with no retry
// note.
std::expected<PendingMapping, TurnFault> request_mapping_for_extraction(const ModelRoute& route,
                                                                        std::shared_ptr<const std::string> objective,
                                                                        const PendingExtraction& extraction,
                                                                        const MappingPageState& current) {
  return evidence_mapping(route, std::move(objective), extraction, extraction.recorded.page, current, std::nullopt);
}

std::expected<PendingMapping, TurnFault> request_mapping_for_evidence(const ModelRoute& route,
                                                                      std::shared_ptr<const std::string> objective,
                                                                      const PendingExtraction& extraction,
                                                                      ExpectedGenerations expected,
                                                                      const MappingPageState& current) {
  // The caller's two generations replace the recorded ones; page, document, step and observation
  // still come from the extraction. If the extraction was recorded at document generation 3 and
  // the caller expects 5, a current page at 5 passes here, where the recorded 3 would be refused.
  MappingPageState recorded = extraction.recorded.page;
  recorded.document_generation = expected.document;
  recorded.frame_generation = expected.frame;
  auto pending = evidence_mapping(route, std::move(objective), extraction, recorded, current, std::nullopt);
  // Stores the adjusted state because attach_mapping_screenshot later compares against it. In the
  // example above a screenshot of generation 5 then matches; against the old 3 it would be
  // refused.
  if (pending) pending->recorded.page = recorded;
  return pending;
}

// A retry repeats all the state checks of the first attempt, so a page that changed in between
// ends the mapping.
std::expected<PendingMapping, TurnFault> request_mapping_retry(const ModelRoute& route,
                                                               std::shared_ptr<const std::string> objective,
                                                               const PendingExtraction& extraction,
                                                               const MappingPageState& current,
                                                               std::string_view retry_note) {
  return evidence_mapping(route, std::move(objective), extraction, extraction.recorded.page, current, retry_note);
}

std::expected<PendingMapping, TurnFault> request_mapping_retry_for_refusal(const ModelRoute& route,
                                                                           std::shared_ptr<const std::string> objective,
                                                                           const PendingExtraction& extraction,
                                                                           const MappingPageState& current,
                                                                           observation::ExtractionRefusal refusal) {
  // The note needs a named string, since request_mapping_retry takes only a view of it. The view
  // is copied into the request before the call returns, so the string may end with this function.
  const std::string note = observation::refusal_retry_message(static_cast<std::uint8_t>(refusal));
  return request_mapping_retry(route, std::move(objective), extraction, current, note);
}

// One Screenshot fragment is enough, and evidence without fragments gives false.
bool evidence_has_viewport_image(const observation::BoundedRead& evidence) {
  return std::ranges::any_of(evidence.fragments, [](const observation::ReadFragment& fragment) {
    return fragment.kind == observation::FragmentKind::Screenshot;
  });
}

// Takes the mapping by value, so a caller that moves it in gets only the fault back on refusal. To
// fall back to the mapping without an image, the caller has to keep a copy.
std::expected<PendingMapping, TurnFault> attach_mapping_screenshot(PendingMapping pending,
                                                                   const observation::ObservationAck& current,
                                                                   const MappingScreenshot& screenshot) {
  const MappingPageState& recorded = pending.recorded.page;
  // The image must belong to the document and both generations that were recorded, so that picture
  // and text show the same page state. An image of exactly the size limit passes, and the evidence
  // pointer is tested before it is followed.
  if (pending.route.route_mode != kImageDataAddressRoute || screenshot.png.size() > kMaxMappingScreenshotBytes ||
      screenshot.acknowledgement.key != recorded.document ||
      screenshot.document_generation != recorded.document_generation ||
      screenshot.frame_generation != recorded.frame_generation ||
      !observation::observation_identity_matches(recorded.observation, current) || !pending.evidence ||
      !evidence_has_viewport_image(*pending.evidence)) {
    return std::unexpected(kMappingScreenshotRefused);
  }
  // Parsing runs with exceptions off, so bad text yields a discarded value and not a throw. A body
  // without an "input" array is refused as well, since the image is appended as one more input
  // message.
  Json body = Json::parse(pending.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::unexpected(kMappingScreenshotRefused);
  const auto input = body.find("input");
  if (input == body.end() || !input->is_array()) return std::unexpected(kMappingScreenshotRefused);
  auto address = image_data_address(screenshot.png, kPngDataAddressPrefix);
  if (!address) return std::unexpected(address.error());
  // Goes after the existing messages, including a retry note, with the explaining text ahead of
  // the image in the same message.
  input->push_back(
      Json{{"role", "user"},
           {"content",
            Json::array({Json{{"type", "input_text"}, {"text", std::string(kMappingScreenshotNote)}},
                         Json{{"type", "input_image"}, {"image_url", std::move(*address)}, {"detail", "high"}}})}});
  auto written = serialize_request_body(body);
  if (!written) return std::unexpected(written.error());
  // The body, digest and flag change together, only after serialization has succeeded, so the flag
  // is never set on a body that lacks the image.
  pending.body = std::move(*written);
  pending.screenshot_digest = screenshot_delivery_digest(screenshot);
  pending.screenshot_attached = true;
  return pending;
}

}  // namespace nomvel::agentic::agent_protocol
