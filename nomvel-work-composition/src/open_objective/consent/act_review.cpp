#include "nomvel/work_composition/open_objective/consent/act_review.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <variant>

#include "nomvel/core/sha256.hpp"
#include "nomvel/work_composition/open_objective/consent/consent_controls.hpp"
#include "nomvel/work_composition/open_objective/consent/consent_reuse.hpp"
#include "nomvel/work_composition/open_objective/site_work/action_effect.hpp"
#include "nomvel/work_composition/open_objective/site_work/dialog_scopes.hpp"
#include "nomvel/work_composition/open_objective/site_work/node_selection.hpp"
#include "nomvel/work_composition/open_objective/site_work/page_tests.hpp"
#include "nomvel/work_composition/open_objective/site_work/steward_digests.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

namespace obs = agentic::observation;
using agent_controller::ControllerFaultKind;
using agent_controller::EffectClass;
using agent_controller::FaultKind;
using obs::ActionEffect;
using obs::SemanticRole;
using Review = std::expected<seams::PreparedSiteAct, ControllerFaultKind>;

constexpr std::string_view kKeyNames[] = {"Enter",     "Escape",    "Space",      "Tab",   "ArrowUp",
                                          "ArrowDown", "ArrowLeft", "ArrowRight", "Home",  "End",
                                          "PageUp",    "PageDown",  "Backspace",  "Delete"};

constexpr std::string_view kAddToCartEntries[] = {"add to cart",       "add to basket",        "add to bag",
                                                  "add to trolley",    "update cart",          "dodaj do koszyka",
                                                  "do koszyka",        "in den warenkorb",     "ajouter au panier",
                                                  "añadir al carrito", "aggiungi al carrello", "add to wishlist"};

const PhraseList& add_to_cart_phrases() {
  static const PhraseList phrases{kAddToCartEntries};
  return phrases;
}

std::unexpected<ControllerFaultKind> refused(FaultKind kind) { return std::unexpected(ControllerFaultKind::of(kind)); }
std::unexpected<ControllerFaultKind> effect_required(ActionEffect effect) {
  return std::unexpected(ControllerFaultKind::with(FaultKind::EffectRequired, static_cast<EffectClass>(effect)));
}

// The four effects that name a consent class of their own, and that class.
std::optional<std::uint8_t> class_of_declared(ActionEffect effect) {
  switch (effect) {
    case ActionEffect::ExternalWrite:
      return kClassExternalWrite;
    case ActionEffect::Communication:
      return kClassCommunication;
    case ActionEffect::Purchase:
      return kClassPurchase;
    case ActionEffect::Destructive:
      return kClassDestructive;
    default:
      return std::nullopt;
  }
}

bool declares_required(std::uint8_t effect_class, ActionEffect declared) {
  if (effect_class == kTypingEffectClass) return declared == ActionEffect::Read || declared == ActionEffect::LocalWrite;
  return declared == required_effect(effect_class);
}

bool is_secret_target(const obs::SemanticNode& node) {
  return node.role == SemanticRole::Password || node.sensitivity == obs::Sensitivity::Secret;
}

// Acts that work a consent notice's control: a click, Space on a control that toggles or activates, Enter on one
// that activates.
bool works_notice_control(const obs::PageActionPayload& act, const obs::SemanticNode& target) {
  if (std::holds_alternative<obs::ClickPayload>(act)) return true;
  const auto* press = std::get_if<obs::PressPayload>(&act);
  if (!press) return false;
  if (press->key == obs::PressKey::Space)
    return obs::role_is_any_of(target.role,
                               {SemanticRole::Link, SemanticRole::Button, SemanticRole::Checkbox, SemanticRole::Radio});
  if (press->key == obs::PressKey::Enter)
    return obs::role_is_any_of(target.role,
                               {SemanticRole::Link, SemanticRole::Button, SemanticRole::Tab, SemanticRole::MenuItem});
  return false;
}

ControlState control_state(const obs::SemanticNode& node) {
  // Checked, selected, expanded, disabled, required, invalid: the six lowest state bits, focus left out.
  return ControlState{.value = value_text(node), .flags = static_cast<std::uint8_t>(node.states & 0x3F)};
}

Sha256Digest page_identity_of(const obs::SemanticFrame& frame) {
  core::Sha256 hash;
  hash.framed_be(frame.identity.origin.href_without_fragment());
  return hash.finish();
}

// At most `limit` bytes, never ending inside a UTF-8 sequence.
std::string cut_at_character(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
}

std::vector<ConsentDetail> details_of(std::span<const obs::SemanticNode> container, std::size_t target_offset) {
  std::vector<ConsentDetail> details;
  for (std::size_t i = 0; i < container.size() && details.size() < kMaxConsentDetails; ++i) {
    const obs::SemanticNode& node = container[i];
    if (i == target_offset || node.sensitivity != obs::Sensitivity::Public) continue;
    if (obs::role_is_any_of(
            node.role, {SemanticRole::Paragraph, SemanticRole::ListItem, SemanticRole::Cell, SemanticRole::Status})) {
      const std::string text = control_label(node);
      const auto colon = text.find(':');
      if (colon == std::string::npos) continue;
      details.push_back({std::string(trimmed(std::string_view(text).substr(0, colon))),
                         std::string(trimmed(std::string_view(text).substr(colon + 1)))});
    } else if (obs::role_is_any_of(node.role,
                                   {SemanticRole::Textbox, SemanticRole::Combobox, SemanticRole::Spinbutton})) {
      details.push_back({node.name.value_or(std::string()), value_text(node).value_or(std::string())});
    }
  }
  return details;
}

std::string first_heading_label(std::span<const obs::SemanticNode> nodes) {
  for (const obs::SemanticNode& node : nodes) {
    if (node.role != SemanticRole::Heading) continue;
    std::string label = collapse_and_cut(control_label(node), kReviewLabelBytes);
    if (!label.empty()) return label;
  }
  return {};
}

// The highest amount: a total before any other, then the greater value.
std::optional<LabelAmount> highest_amount(std::span<const obs::SemanticNode> nodes) {
  std::optional<LabelAmount> best;
  for (const obs::SemanticNode& node : nodes) {
    std::optional<LabelAmount> amount = amount_in_label(node);
    if (!amount) continue;
    if (!best || std::pair(amount->total, amount->value) > std::pair(best->total, best->value))
      best = std::move(amount);
  }
  return best;
}

std::string question_of(std::uint8_t effect_class, const obs::SemanticNode& target, std::string_view label,
                        std::string_view site, std::span<const std::string> recipients,
                        const std::optional<std::string>& title, std::string_view object,
                        std::span<const obs::SemanticNode> container) {
  const auto verb = [&](std::string_view fallback) -> std::string {
    return label.size() >= 1 && label.size() <= kVerbLabelBytes ? std::string(label) : std::string(fallback);
  };
  switch (effect_class) {
    case kClassCommunication: {
      const std::string send =
          target.role == SemanticRole::Textbox || target.editable ? std::string("Send") : verb("Send");
      if (recipients.size() >= 2)
        return fmt::format("{} to {} and {} more as you?", send, recipients[0], recipients.size() - 1);
      if (recipients.size() == 1) return fmt::format("{} to {} as you?", send, recipients[0]);
      if (title) return fmt::format("{} to {} as you?", send, *title);
      return fmt::format("{} on {} as you?", send, site);
    }
    case kClassPurchase: {
      if (const std::optional<LabelAmount> amount = highest_amount(container))
        return fmt::format("{} for {}?", verb("Book"), amount->text);
      return fmt::format("{} on {}?", verb("Book"), site);
    }
    case kClassDestructive:
      if (!object.empty()) return fmt::format("{} {}?", verb("Delete"), object);
      return fmt::format("{} on {}?", verb("Delete"), site);
    case kTypingEffectClass:
      return fmt::format("Type on {}?", site);
    default:
      return fmt::format("Save changes on {}?", site);
  }
}

std::string description_of(const obs::PageActionPayload& act, std::string_view label) {
  if (std::holds_alternative<obs::FillPayload>(act))
    return fmt::format("type into {}", label.empty() ? std::string_view("the page") : label);
  if (const auto* press = std::get_if<obs::PressPayload>(&act))
    return fmt::format("press {} in {}", kKeyNames[static_cast<std::size_t>(press->key)],
                       label.empty() ? std::string_view("the control") : label);
  return fmt::format("press {}", label.empty() ? std::string_view("the control") : label);
}

seams::ActConsent consent_of(const ConsentRequest& request) {
  seams::ActConsent consent;
  consent.kind = request.effect_class;
  std::copy_n(request.act_digest.begin(), consent.key.size(), consent.key.begin());
  std::copy_n(request.preview_digest.begin(), consent.value.size(), consent.value.begin());
  consent.count = 1;
  return consent;
}

// The texts of a look's items (list items and rows), which an approved act is later compared against.
seams::PreparedSiteAct prepared_of(const seams::ProposedSiteAct& act, const obs::SemanticNode& target,
                                   const obs::SemanticFrame& frame, seams::ActApproval approval) {
  seams::PreparedSiteAct prepared;
  prepared.body = act.body;
  std::visit([](auto& payload) { payload.target = 0; }, prepared.body.action);
  prepared.target_description = collapse_and_cut(control_label(target), kConsentTextBytes);
  const Sha256Digest digest = act_digest(act.body.action, target, frame);
  core::Sha256 binding;
  binding.bytes(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  binding.u64_be(frame.invocation).u64_be(frame.generation).u64_be(target.runtime_key);
  prepared.look_binding = binding.finish();
  prepared.declared_effect = static_cast<std::uint8_t>(act.body.effect);
  prepared.approval = approval;
  return prepared;
}

}  // namespace

obs::ActionEffect required_effect(std::uint8_t effect_class) {
  switch (effect_class) {
    case 0:
      return obs::ActionEffect::Communication;
    case 1:
      return obs::ActionEffect::Purchase;
    case 2:
      return obs::ActionEffect::Destructive;
    case 3:
    case 4:
      return obs::ActionEffect::ExternalWrite;
    case 6:
      return obs::ActionEffect::Read;
    default:
      return obs::ActionEffect::LocalWrite;
  }
}

std::string_view action_effect_wire_name(obs::ActionEffect effect) {
  static constexpr std::string_view kNames[] = {"read",     "local_write", "external_write",     "communication",
                                                "purchase", "destructive", "capability_boundary"};
  const auto index = static_cast<std::size_t>(effect);
  return index < std::size(kNames) ? kNames[index] : kNames[0];
}

std::vector<std::string> page_item_texts(const obs::SemanticFrame& frame) {
  std::vector<std::string> items;
  for (const obs::SemanticNode& node : frame.nodes) {
    if (!obs::role_is_any_of(node.role, {SemanticRole::ListItem, SemanticRole::Row})) continue;
    std::string label = collapse_and_cut(control_label(node), kConsentContentBytes);
    if (!label.empty()) items.push_back(std::move(label));
  }
  return items;
}

Sha256Digest preview_digest(std::string_view question, std::string_view act_description,
                            const std::optional<std::string>& content, std::span<const ConsentDetail> details) {
  core::Sha256 hash;
  hash.bytes(kPreviewDigestTag);
  hash.framed_be(question);
  hash.framed_be(act_description);
  hash.framed_be(content ? "1" : "0");
  hash.framed_be(content ? std::string_view(*content) : std::string_view());
  hash.framed_be(fmt::format("{}", details.size()));
  for (const ConsentDetail& detail : details) {
    hash.framed_be(detail.label);
    hash.framed_be(detail.value);
  }
  return hash.finish();
}

ConsentRequest compose_consent_request(const obs::PageActionPayload& act, std::uint8_t effect_class,
                                       std::size_t target_index, const obs::SemanticFrame& frame, std::string_view site,
                                       bool typed_known_address, std::span<const std::string> person_addresses) {
  const obs::SemanticNode& target = frame.nodes[target_index];
  const std::size_t scope =
      effect_class == kClassCommunication ? editing_scope_index(target, frame) : control_scope_index(target, frame);
  const std::span<const obs::SemanticNode> container = node_span(frame, scope);
  const std::size_t target_offset = target_index >= scope ? target_index - scope : container.size();
  const std::optional<std::size_t> left_out =
      target_offset < container.size() ? std::optional<std::size_t>(target_offset) : std::nullopt;

  const std::string label = collapse_and_cut(control_label(target), kReviewLabelBytes);
  std::vector<std::string> recipients;
  std::optional<std::string> title;
  if (effect_class == kClassCommunication) {
    recipients = page_email_addresses(container, left_out, {});
    if (recipients.empty() && typed_known_address) {
      for (std::string_view address : texts_with_at_sign(person_addresses)) recipients.emplace_back(address);
    }
    const std::vector<std::string> names = recipient_names(container, target, name_after_message_prefix);
    if (!names.empty()) title = names.front();
  }
  std::string object = first_heading_label(container);
  if (object.empty() && recipients.empty()) object = first_heading_label(frame.nodes);

  std::vector<ConsentDetail> details = details_of(container, target_offset);
  std::optional<std::string> content;
  const auto* press = std::get_if<obs::PressPayload>(&act);
  const auto* fill = std::get_if<obs::FillPayload>(&act);
  if (effect_class == kClassCommunication) {
    if (press) {
      content = value_text(target);
    } else if (std::optional<TextEntry> entry = longest_text_entry(
                   container, [&frame](const obs::SemanticNode& node) { return is_search_field(node, frame); })) {
      content = std::move(entry->value);
    }
  } else if (effect_class == kSiteWriteClassHigh || effect_class == kTypingEffectClass) {
    if (fill) content = fill->text;
  } else if (effect_class == kSiteWriteClassLow) {
    std::optional<std::string_view> first;
    const std::optional<std::string> value = press ? value_text(target) : std::nullopt;
    if (value) first = *value;
    // Each line collapsed on its own: collapsing the joined text would fold the lines into one.
    std::vector<std::string> lines = detail_lines(first, details);
    for (std::string& line : lines) line = collapse_and_cut(line, kConsentContentBytes);
    if (!lines.empty()) content = cut_at_character(fmt::format("{}", fmt::join(lines, "\n")), kConsentContentBytes);
  }
  if (content && effect_class != kSiteWriteClassLow) content = collapse_and_cut(*content, kConsentContentBytes);

  ConsentRequest request;
  request.effect_class = effect_class;
  request.question = collapse_and_cut(
      question_of(effect_class, target, label, site, recipients, title, object, container), kConsentTextBytes);
  request.act_description = collapse_and_cut(description_of(act, label), kConsentTextBytes);
  request.target_label = collapse_and_cut(label, kConsentLabelBytes);
  request.target_name = target.name.value_or(std::string());
  request.content = std::move(content);
  request.details = std::move(details);
  request.live_edit = effect_class == kSiteWriteClassHigh || effect_class == kTypingEffectClass;
  request.recipients = std::move(recipients);
  request.site_name = std::string(site);
  request.act_digest = act_digest(act, target, frame);
  request.target.node = control_state(target);
  request.page_identity = page_identity_of(frame);
  request.preview_digest = preview_digest(request.question, request.act_description, request.content, request.details);
  return request;
}

Review review_proposed_act(const SharedPageTaskState& state, bool may_ask, const seams::ProposedSiteAct& act,
                           const obs::SemanticSnapshot& observation) {
  // 1. The act names a node of the main frame.
  if (observation.frames.empty()) return refused(FaultKind::Contract);
  const obs::SemanticFrame& frame = observation.frames.front();
  const std::uint16_t ref = obs::page_action_target(act.body.action);
  const auto found = std::find_if(frame.nodes.begin(), frame.nodes.end(),
                                  [ref](const obs::SemanticNode& node) { return node.ref == ref; });
  if (found == frame.nodes.end()) return refused(FaultKind::Contract);
  const std::size_t target_index = static_cast<std::size_t>(found - frame.nodes.begin());
  const obs::SemanticNode& target = *found;
  const obs::PageActionPayload& action = act.body.action;
  const ActionEffect declared = act.body.effect;
  const auto* press = std::get_if<obs::PressPayload>(&action);
  const auto* fill = std::get_if<obs::FillPayload>(&action);
  const bool edits_value = fill || press || std::holds_alternative<obs::SelectPayload>(action);

  // 2.
  state.with_locked([](PageTaskState& s) { s.pending_outcome.reset(); });

  // 3. Nothing is typed, chosen or keyed into a secret.
  if (edits_value && is_secret_target(target)) return refused(FaultKind::ActionDenied);

  // 4. A consent notice's control: only refusing may be done without the person, and only as a read.
  if (works_notice_control(action, target)) {
    const ConsentControl kind = consent_control_in_notice(target, frame);
    if (kind != ConsentControl::NotConsent) {
      if (kind == ConsentControl::Accept) {
        if (const auto span = consent_notice_span(target, frame)) {
          for (std::size_t i = span->first; i < span->second && i < frame.nodes.size(); ++i) {
            if (consent_control_kind(frame.nodes[i]) == ConsentControl::Reject) return refused(FaultKind::ActionDenied);
          }
        }
      }
      if (declared != ActionEffect::Read) return effect_required(ActionEffect::Read);
      return prepared_of(act, target, frame, seams::ApprovedAsProposed{});
    }
  }

  // 5.
  const std::optional<PressedKey> key = press ? std::optional<PressedKey>(press->key) : std::nullopt;
  std::uint8_t effect_class = classify_action(obs::page_action_kind(action), key, target, frame);

  // 6.
  bool typing_needs = false;
  if (fill) {
    const std::vector<std::string> typed = email_addresses_in(fill->text);
    state.with_locked([&typed](PageTaskState& s) {
      for (const std::string& address : s.person_addresses) {
        if (std::ranges::find(typed, address) != typed.end()) s.typed_known_address = true;
      }
    });
  }
  if (press && key_edits_control(press->key, target)) {
    const bool denied = state
                            .with_locked([effect_class](PageTaskState& s) {
                              if ((effect_class == kSiteWriteClassHigh && !s.external_writes_allowed) ||
                                  (s.typing_needs_consent && !s.typing_consented)) {
                                s.consent_requested = true;
                                return true;
                              }
                              return false;
                            })
                            .value_or(true);
    if (denied) return refused(FaultKind::ActionDenied);
    if (effect_class == kClassDecidedLater && declared == ActionEffect::Read)
      return effect_required(ActionEffect::LocalWrite);
  }
  if (fill || std::holds_alternative<obs::SelectPayload>(action)) {
    typing_needs = state.with_locked([](PageTaskState& s) { return s.typing_needs_consent && !s.typing_consented; })
                       .value_or(true);
  }

  // 7. A harmless control declared as a consequential one.
  const std::optional<std::uint8_t> declared_class = class_of_declared(declared);
  const bool harmless = effect_class == kClassNoConsequence || effect_class == kClassDecidedLater;
  if (harmless && declared_class && !collapse_and_cut(control_label(target), kReviewLabelBytes).empty())
    return effect_required(effect_class == kClassNoConsequence ? ActionEffect::Read : ActionEffect::LocalWrite);

  // 8.
  if (declared_class) {
    if (harmless) effect_class = *declared_class;
  } else if (harmless) {
    if (!typing_needs) {
      if (declared == ActionEffect::CapabilityBoundary) return refused(FaultKind::ActionDenied);
      state.with_locked([&frame](PageTaskState& s) { s.baseline_items = page_item_texts(frame); });
      return prepared_of(act, target, frame, seams::ApprovedAsProposed{});
    }
    effect_class = kTypingEffectClass;
  }

  // 9 to 12, as one step against the page task.
  return state
      .with_locked([&](PageTaskState& s) -> Review {
        if (effect_class == kClassCommunication && !s.person_addresses.empty() && !s.typed_known_address &&
            !scope_mentions_terms(s.person_addresses, target, frame))
          return refused(FaultKind::WrongRecipient);
        if (act.approval_marker == seams::kApprovedAsProposedMarker) {
          s.consent_requested = true;
          return refused(FaultKind::ActionDenied);
        }
        ConsentRequest request = compose_consent_request(action, effect_class, target_index, frame, s.site_name,
                                                         s.typed_known_address, s.person_addresses);

        const auto approve = [&](seams::ActConsent consent, std::optional<Sha256Digest> heading) -> Review {
          s.pending_class = effect_class;
          s.pending_outcome = PendingOutcome{.target_label = request.target_label,
                                             .content = request.content,
                                             .act_digest = request.act_digest,
                                             .target = request.target,
                                             .effect_class = effect_class,
                                             .heading_digest = heading,
                                             .question = request.question,
                                             .act_description = request.act_description,
                                             .preview_digest = request.preview_digest};
          s.baseline_items = page_item_texts(frame);
          return prepared_of(act, target, frame, consent);
        };

        // 11.1
        if ((effect_class == kClassCommunication || (effect_class == kSiteWriteClassLow && request.content)) &&
            std::ranges::any_of(s.done_acts, [&](const DoneAct& done) {
              return done.question == request.question && done.content == request.content;
            }))
          return refused(FaultKind::AlreadyDone);
        // 11.2
        if (effect_class != kTypingEffectClass &&
            std::ranges::any_of(s.unknown_outcome_acts,
                                [&](const UnknownOutcomeAct& u) { return u.act_digest == request.act_digest; }))
          return refused(FaultKind::OutcomeUnknown);
        // 11.3
        if (std::ranges::find(s.approved_acts, ApprovedAct{request.act_digest, request.preview_digest}) !=
            s.approved_acts.end()) {
          if (!declares_required(effect_class, declared)) return effect_required(required_effect(effect_class));
          return approve(consent_of(request), std::nullopt);
        }
        // 11.4
        if (s.held_approval) {
          const bool covers = effect_class == kClassCommunication
                                  ? held_covers_message(s.held_approval, PendingAct{.effect_class = effect_class,
                                                                                    .label = request.target_label,
                                                                                    .content = request.content,
                                                                                    .recipients = request.recipients,
                                                                                    .target_name = request.target_name})
                                  : s.held_approval->effect_class == effect_class &&
                                        s.held_approval->act_digest == request.act_digest &&
                                        s.held_approval->target_name == request.target_name;
          if (covers) {
            if (!declares_required(effect_class, declared)) return effect_required(required_effect(effect_class));
            const seams::ActConsent consent = consent_of(*s.held_approval);
            s.held_approval.reset();
            return approve(consent, std::nullopt);
          }
          if (held_differs(s.held_approval, effect_class, request.target_name)) return refused(FaultKind::ActionDenied);
          s.held_approval.reset();
        }
        // 11.5
        if ((effect_class == kSiteWriteClassLow || effect_class == kSiteWriteClassHigh) && s.external_writes_allowed) {
          if (declared != ActionEffect::ExternalWrite) return effect_required(ActionEffect::ExternalWrite);
          std::optional<Sha256Digest> heading;
          if (contains_listed_phrase(request.target_label, add_to_cart_phrases())) {
            heading = heading_digest(request.page_identity, frame);
            if (std::ranges::find(s.added_items, *heading) != s.added_items.end())
              return refused(FaultKind::AlreadyDone);
            s.added_items.push_back(*heading);
          }
          return approve(consent_of(request), heading);
        }
        // 11.6
        if (std::ranges::find(s.refused_acts, request.act_digest) != s.refused_acts.end()) {
          s.consent_requested = true;
          return refused(FaultKind::ActionDenied);
        }
        // 11.7
        s.consent_requested = true;
        if (may_ask) s.consent_request = std::move(request);
        return refused(FaultKind::ActionDenied);
      })
      .value_or(refused(FaultKind::ActionDenied));
}

}  // namespace nomvel::work_composition::open_objective
