/*
 * Turns an approved page action into one JSON command, and turns the relay's reply into a verdict.
 * action_to_send flattens a PreparedApproval, encode_action_request checks and writes it, and the
 * PendingAction it returns keeps the three numbers that action_verdict_from_relay later compares
 * with the reply. A reply is either a fault word after "E2:" or a JSON object of evidence. The
 * word tables tie wire words to codes and enum values by position, so their order is part of the
 * protocol. is_model_safe_text stands apart from that path and screens free text by size,
 * characters and key material.
 */
#include "nomvel/agentic/observation/semantic_action_wire.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::agentic::observation {

namespace {

constexpr std::size_t kActionCommandInitialBytes = 128;

// Indexed by the numeric value of PageActionKind with no bounds check, so a new kind needs its
// word here at the same position.
constexpr std::array<std::string_view, 5> kKindNames = {"click", "fill", "select", "press", "scroll"};
// Indexed by the approved key code; the code 3, for example, goes out as "tab".
constexpr std::array<std::string_view, 14> kPressKeyNames = {
    "enter",       "escape", "space", "tab",     "arrow_up",  "arrow_down", "arrow_left",
    "arrow_right", "home",   "end",   "page_up", "page_down", "backspace",  "delete",
};
constexpr std::array<std::string_view, 4> kDirectionNames = {"up", "down", "left", "right"};
constexpr std::array<std::string_view, 4> kAmountNames = {"line", "half_page", "page", "into_view"};

// By code.
constexpr std::array<std::string_view, 40> kFaultWords = {
    "invalid_request",
    "document_loading",
    "page_relay_not_ready",
    "busy",
    "stale_reference",
    "target_changed",
    "target_descriptor_changed",
    "target_descriptor_incomplete",
    "target_name_changed",
    "target_state_changed",
    "target_operations_changed",
    "target_geometry_changed",
    "target_disabled",
    "credential_boundary",
    "target_occluded",
    "unsupported_interaction",
    "page_dialog_sample_limit",
    "page_dialog_sample_unavailable",
    "applied_unverified",
    "applied_unverified_beforeinput_cancelled",
    "applied_unverified_beforeinput_revalidation",
    "applied_unverified_mutation",
    "applied_unverified_relay",
    "applied_unverified_relay_deadline",
    "applied_unverified_relay_command_gone",
    "applied_unverified_relay_command_changed",
    "applied_unverified_relay_detached",
    "applied_unverified_relay_root",
    "applied_unverified_relay_terminal_malformed",
    "applied_unverified_relay_terminal_foreign",
    "applied_unverified_relay_terminal_unknown",
    "applied_unverified_relay_read",
    "applied_unverified_relay_setup",
    "applied_unverified_relay_publication",
    "applied_unverified_relay_cleanup",
    "applied_unverified_relay_overflow",
    "applied_unverified_relay_page_exception",
    "applied_unverified_postcondition",
    "applied_unverified_logical_editor",
    "internal",
};

// Read in the other direction: a word's position in the reply tables is cast straight to
// ActionBackend or ActionReadiness, so the enums must keep this order.
constexpr std::array<std::string_view, 3> kBackendWords = {"fixed_semantic_recipe", "page_world_compatibility_fill",
                                                           "engine_native_input"};
constexpr std::array<std::string_view, 3> kReadinessWords = {"visible", "form", "scroll"};

// Linear search for an exact, case-sensitive match, returning the first position. The result is a
// uint8_t, so a table may hold at most 256 words.
template <std::size_t N>
std::optional<std::uint8_t> action_word_index(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i].size() == word.size() && std::memcmp(words[i].data(), word.data(), word.size()) == 0) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return std::nullopt;
}

// These numbers travel as JSON numbers, and a reader that keeps them as doubles would round large
// ones. Three of them are compared for equality when the reply comes back, so a rounded one would
// no longer match.
bool action_number_is_safe(std::uint64_t value) { return value <= kMaxPageSafeInteger; }

// Appends two lowercase digits per byte, high half first, so 0xA7 becomes "a7" and the 16 bytes
// become 32 characters.
void write_nonce_hex(std::string& out, const std::array<std::uint8_t, 16>& bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
}

// Covers control characters and code points that show nothing or alter how nearby text is laid
// out, such as zero-width characters, direction marks and tag characters.
bool is_excluded_char(char32_t c) {
  // Must come before the control range below, which would otherwise take in tab and newline.
  // Carriage return gets no such exception and is excluded.
  if (c == U'\t' || c == U'\n') return false;
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x061C || c == 0x180E) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E)) return true;
  if ((c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F)) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  return c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

// The integer member `key` within [low, high]; none when absent or not an integer, `out_of_range` when it lies
// outside.
struct EvidenceNumbers {
  // Held by reference, so the parsed object must outlive this reader.
  const nlohmann::json& object;
  // Both flags stay set once raised. The caller can therefore read every member in one pass and
  // afterwards choose which failure to report first.
  bool malformed = false;
  bool out_of_range = false;

  // A value with a fraction or exponent, such as 10.0, parses as a float and counts as malformed.
  // `high` must not be negative, since it is cast to unsigned below.
  std::int64_t get(const char* key, std::int64_t low, std::int64_t high) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
      malformed = true;
      return 0;
    }
    // An unsigned value above the int64_t range would turn negative in the signed conversion
    // below, so it is compared while still unsigned.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(high)) {
      out_of_range = true;
      return 0;
    }
    const auto value = it->get<std::int64_t>();
    // The value is returned even when it lies outside the range; callers must look at the flag
    // before they use it.
    if (value < low || value > high) out_of_range = true;
    return value;
  }
  // Negative numbers parse as signed integers and so count as malformed here, not as out of range.
  std::uint64_t get_unsigned(const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) {
      malformed = true;
      return 0;
    }
    return it->get<std::uint64_t>();
  }
};

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

// Copies what the command needs out of the approval without checking it; the checks are in
// encode_action_request. An action without an option gets option key 0, and an approval without a
// rect gets a default NodeRect.
ActionToSend action_to_send(const PreparedApproval& approval, bool dialog_watch, bool quiet, std::uint64_t settle_from,
                            std::uint64_t settle_until) {
  const PreparedPageAction& action = approval.action;
  ActionToSend out{.identity = action.target.identity,
                   .action_number = action.action_number,
                   .invocation = action.invocation,
                   .generation = action.generation,
                   .target_key = action.target.runtime_key,
                   .role = action.target.role,
                   .kind = action.kind,
                   .fill_text = action.fill_text,
                   .option_key = action.option ? action.option->runtime_key : 0,
                   .option_descriptor = approval.option_descriptor,
                   .press_key = kNoPressKey,
                   .direction = ScrollDirection::Down,
                   .amount = ScrollAmount::Page,
                   .target_descriptor = approval.target_descriptor,
                   .expected_rect = approval.rect.value_or(NodeRect{}),
                   .proof = std::nullopt,
                   .dialog_watch = dialog_watch,
                   .quiet = quiet,
                   .settle_from = settle_from,
                   .settle_until = settle_until};
  // key_or_direction holds a key for a press and a direction for a scroll, so it is read according
  // to the kind. Other kinds keep the defaults set above.
  if (action.kind == PageActionKind::Press) out.press_key = action.key_or_direction;
  if (action.kind == PageActionKind::Scroll) {
    out.direction = static_cast<ScrollDirection>(action.key_or_direction);
    out.amount = static_cast<ScrollAmount>(action.amount);
  }
  // A proof of kind kProofNone may still carry nonces and keys from the frame. Leaving it out here
  // keeps them off the wire.
  if (approval.proof.kind != kProofNone) out.proof = approval.proof;
  return out;
}

// All checks on the input run before any JSON is written, and the size limit is applied to the
// finished text. On an error no partial command leaves the function.
std::expected<PendingAction, std::uint8_t> encode_action_request(const ActionToSend& action) {
  const bool select = action.kind == PageActionKind::Select;
  // The option key is checked for a select alone, because other kinds write 0 in its place.
  if (!action_number_is_safe(action.action_number) || !action_number_is_safe(action.invocation) ||
      !action_number_is_safe(action.generation) || !action_number_is_safe(action.target_key) ||
      (select && !action_number_is_safe(action.option_key))) {
    return std::unexpected(kActionCommandNumberUnsafe);
  }
  if (action.expected_rect.w == 0 || action.expected_rect.h == 0) return std::unexpected(kActionCommandEmptyRect);
  // A select must bring an option descriptor and any other kind must not, so this one comparison
  // refuses both mismatches.
  if (select != action.option_descriptor.has_value()) return std::unexpected(kActionCommandOptionMisplaced);
  // The writer would put U+FFFD in place of a broken sequence and type another text than the one approved.
  if (action.kind == PageActionKind::Fill && !core::utf8::is_valid(action.fill_text)) {
    return std::unexpected(kActionCommandTooLong);
  }

  std::string command;
  command.reserve(kActionCommandInitialBytes);
  json::Writer writer(command);
  writer.begin_object();
  // Holds the nonce in hex, the target key, and the option key or null. One nonce is enough for a
  // select, because prepare_approval grants a two-key proof just when target and option share it.
  if (action.proof) {
    writer.key("ap");
    writer.begin_array();
    std::string nonce;
    write_nonce_hex(nonce, action.proof->target_nonce);
    writer.string(nonce);
    writer.unsigned_integer(action.proof->target_key);
    if (select) {
      writer.unsigned_integer(action.proof->option_key);
    } else {
      writer.null();
    }
    writer.end_array();
  }
  if (action.kind == PageActionKind::Scroll) {
    writer.key("sc");
    writer.begin_array();
    // The mask keeps the index within the four entries of each table whatever the enum holds.
    writer.string(kDirectionNames[static_cast<std::size_t>(action.direction) & 3]);
    writer.string(kAmountNames[static_cast<std::size_t>(action.amount) & 3]);
    writer.end_array();
  }
  // A code past the end of the table leaves the member out instead of reading beyond the array.
  if (action.kind == PageActionKind::Press && action.press_key < kPressKeyNames.size()) {
    writer.key("pk");
    writer.string(kPressKeyNames[action.press_key]);
  }
  if (action.dialog_watch) {
    writer.key("u");
    writer.boolean(true);
  }
  // The quiet time is half the settle window, capped at the ceiling. A window from 1000 to 1600
  // gives 300 before the cap. An empty or reversed window gives 0 rather than wrapping around, and
  // then "q" is left out.
  const std::uint64_t half_window =
      action.settle_until > action.settle_from ? (action.settle_until - action.settle_from) / 2 : 0;
  const std::uint64_t quiet = std::min<std::uint64_t>(half_window, kMaxQuietCeilingMillis);
  if (action.quiet && quiet != 0) {
    writer.key("q");
    writer.unsigned_integer(quiet);
  }
  // From here on the members are written for every kind, with 0 or null where one does not apply.
  // The ones above appear just when they carry something.
  writer.key("v");
  writer.unsigned_integer(1);
  writer.key("o");
  writer.string("action_execute");
  writer.key("a");
  writer.unsigned_integer(action.action_number);
  writer.key("i");
  writer.unsigned_integer(action.invocation);
  writer.key("g");
  writer.unsigned_integer(action.generation);
  writer.key("t");
  writer.unsigned_integer(action.target_key);
  writer.key("r");
  writer.string(agent_protocol::semantic_role_name(action.role));
  writer.key("k");
  writer.string(kKindNames[static_cast<std::size_t>(action.kind)]);
  writer.key("e");
  writer.begin_object();
  writer.key("x");
  writer.signed_integer(action.expected_rect.x);
  writer.key("y");
  writer.signed_integer(action.expected_rect.y);
  writer.key("w");
  writer.unsigned_integer(action.expected_rect.w);
  writer.key("h");
  writer.unsigned_integer(action.expected_rect.h);
  writer.end_object();
  writer.key("p");
  // An option key set on an action that is not a select is dropped here; it was not range-checked
  // above either.
  writer.unsigned_integer(select ? action.option_key : 0);
  writer.key("z");
  if (action.kind == PageActionKind::Fill) {
    writer.string(action.fill_text);
  } else {
    writer.null();
  }
  writer.key("f");
  write_runtime_descriptor(action.target_descriptor, writer);
  writer.key("of");
  if (action.option_descriptor) {
    write_runtime_descriptor(*action.option_descriptor, writer);
  } else {
    writer.null();
  }
  writer.end_object();
  // Measured on the encoded bytes, so JSON escapes and the descriptors count towards the limit as
  // well as the fill text.
  if (command.size() > kMaxActionCommandBytes) return std::unexpected(kActionCommandTooLong);
  return PendingAction{.identity = action.identity,
                       .action_number = action.action_number,
                       .invocation = action.invocation,
                       .generation = action.generation,
                       .command = std::move(command)};
}

// The code is the word's position in the table: "busy" gives 3 and "internal" gives 39. Inserting
// a word in the middle would shift the codes after it.
std::optional<std::uint8_t> action_fault_code(std::string_view word) { return action_word_index(kFaultWords, word); }

// Depends on the word's prefix rather than a range of codes, so a new fault counts as applied by
// its name alone. Codes past the table give false.
bool action_fault_applied(std::uint8_t code) {
  return code < kFaultWords.size() && kFaultWords[code].starts_with("applied_");
}

// The order of the checks decides which verdict wins: malformed evidence first, then a reply to
// another command, then unknown words, and numbers out of range last.
ActionVerdict action_verdict_from_relay(const PendingAction& pending, std::string_view reply) {
  if (reply.size() > kMaxActionReplyBytes) return kVerdictTooLong;
  if (!core::utf8::is_valid(reply)) return kVerdictUnreadable;
  // Fault replies are not JSON, so they must be recognised before parsing. "E2:busy" yields code
  // 3, and a word outside the table yields kVerdictUnknownFault.
  if (reply.starts_with("E2:")) return action_fault_code(reply.substr(3)).value_or(kVerdictUnknownFault);

  // Parsing without exceptions returns a discarded value for bad JSON, which the next line tests.
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  // Exactly 15 members are looked up below and each one is required, so this count also rules out
  // extra members.
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 15) return kVerdictUnreadable;
  EvidenceNumbers numbers{parsed};
  const std::uint64_t version = numbers.get_unsigned("v");
  const std::uint64_t action_number = numbers.get_unsigned("a");
  const std::uint64_t invocation = numbers.get_unsigned("i");
  const std::uint64_t generation = numbers.get_unsigned("g");
  // The returned view points into `parsed` and is valid just as long as that object lives.
  const auto word_of = [&](const char* key) -> std::optional<std::string_view> {
    const auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
  };
  const auto backend_word = word_of("b");
  const auto readiness_word = word_of("r");
  // The viewport is read before the rest because px and py take their upper bounds from it: with
  // vw 1280, px may run from 0 to 1279. If vw is zero or negative, kInt32Max stands in, so the
  // bound passed to `get` stays non-negative.
  const std::int64_t vw = numbers.get("vw", 1, 32'768);
  const std::int64_t vh = numbers.get("vh", 1, 32'768);
  RuntimeActionEvidence evidence{
      .x = static_cast<std::int32_t>(numbers.get("x", -kMaxRectExtent, kMaxRectExtent)),
      .y = static_cast<std::int32_t>(numbers.get("y", -kMaxRectExtent, kMaxRectExtent)),
      .w = static_cast<std::uint32_t>(numbers.get("w", 1, kMaxRectExtent)),
      .h = static_cast<std::uint32_t>(numbers.get("h", 1, kMaxRectExtent)),
      .vw = static_cast<std::uint32_t>(vw),
      .vh = static_cast<std::uint32_t>(vh),
      .px = static_cast<std::int32_t>(numbers.get("px", 0, vw > 0 ? vw - 1 : kInt32Max)),
      .py = static_cast<std::int32_t>(numbers.get("py", 0, vh > 0 ? vh - 1 : kInt32Max)),
      .d = static_cast<std::int32_t>(numbers.get("d", kInt32Min, kInt32Max)),
      .backend = ActionBackend::FixedSemanticRecipe,
      .readiness = ActionReadiness::Visible,
  };
  if (numbers.malformed || !backend_word || !readiness_word) return kVerdictUnreadable;
  // The reply must echo all three numbers of the pending command. Otherwise its evidence belongs
  // to another action and is not used.
  if (version != 1 || action_number != pending.action_number || invocation != pending.invocation ||
      generation != pending.generation) {
    return kVerdictOtherCommand;
  }
  const auto backend = action_word_index(kBackendWords, *backend_word);
  const auto readiness = action_word_index(kReadinessWords, *readiness_word);
  if (!backend || !readiness) return kVerdictUnreadable;
  // The narrowing casts above may have cut an out-of-range value, so the evidence is returned just
  // when this flag is clear.
  if (numbers.out_of_range) return kVerdictOutOfRange;
  evidence.backend = static_cast<ActionBackend>(*backend);
  evidence.readiness = static_cast<ActionReadiness>(*readiness);
  return evidence;
}

// Gives the text back unchanged, or an error code: 0 for too long, 1 for a broken or excluded
// character, 2 for a private key block. The size check comes first and bounds the work of the two
// scans.
std::expected<std::string, std::uint8_t> is_model_safe_text(std::string text) {
  if (text.size() > kMaxModelSafeTextBytes) return std::unexpected(0);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = core::utf8::next(text, pos);
    // A broken sequence is no visible text either.
    if (!c || is_excluded_char(*c)) return std::unexpected(1);
  }
  if (core::contains_private_key_block(text)) return std::unexpected(2);
  return text;
}

}  // namespace nomvel::agentic::observation
