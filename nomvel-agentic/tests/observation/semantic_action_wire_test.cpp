#include "nomvel/agentic/observation/semantic_action_wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "observation/action_page.hpp"

namespace {

using namespace nomvel::agentic::observation;
using namespace action_page;

constexpr std::uint64_t kUnsafe = std::uint64_t{1} << 53;

// A click on the page's "Home" link, as an approval with a proof sends it.
ActionToSend home_click() {
  const ActionPage page;
  auto approval = prepare_approval(prepared_on(page, click(kHome)), page.observation.snapshot.frames[0]);
  EXPECT_TRUE(approval);
  ActionToSend action = action_to_send(*approval, false, false, 0, 0);
  action.expected_rect = NodeRect{.x = -4, .y = 20, .w = 80, .h = 16};
  return action;
}

TEST(ActionCommand, WritesTheKeysInTheRuntimeOrder) {
  ActionToSend scroll = home_click();
  scroll.kind = PageActionKind::Scroll;
  scroll.direction = ScrollDirection::Down;
  scroll.amount = ScrollAmount::HalfPage;
  ApprovalProof proof{};
  proof.kind = kProofTargetKey;
  proof.target_nonce = {0x00, 0x01, 0xAB, 0xFF, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  proof.target_key = 7;
  scroll.proof = proof;
  scroll.quiet = true;
  scroll.settle_from = 1'000;
  scroll.settle_until = 6'000;
  EXPECT_EQ(encode_action_request(scroll)->command,
            R"({"ap":["0001abff0405060708090a0b0c0d0e0f",7,null],"sc":["down","half_page"],"q":1500,"v":1,)"
            R"("o":"action_execute","a":99,"i":7,"g":8,"t":107,"r":"link","k":"scroll",)"
            R"("e":{"x":-4,"y":20,"w":80,"h":16},"p":0,"z":null,)"
            R"("f":{"r":6,"o":9,"q":1,"s":0,"n":"Home","vk":0,"vt":null,"vo":0,"vb":false},"of":null})");

  ActionToSend press = home_click();
  press.kind = PageActionKind::Press;
  press.press_key = static_cast<std::uint8_t>(PressKey::ArrowUp);
  press.dialog_watch = true;
  press.quiet = true;
  press.settle_from = 5'000;
  press.settle_until = 5'000;
  const std::string pressed = encode_action_request(press)->command;
  EXPECT_TRUE(pressed.starts_with(R"({"pk":"arrow_up","u":true,"v":1,)")) << pressed;
  EXPECT_EQ(pressed.find("\"sc\""), std::string::npos);

  ActionToSend quiet = home_click();
  quiet.quiet = true;
  quiet.settle_from = 0;
  quiet.settle_until = 5'000;
  EXPECT_TRUE(encode_action_request(quiet)->command.starts_with(R"({"q":1500,"v":1,)"));
  quiet.quiet = false;
  EXPECT_TRUE(encode_action_request(quiet)->command.starts_with(R"({"v":1,)"));

  ActionToSend select = home_click();
  select.kind = PageActionKind::Select;
  select.option_key = 105;
  select.option_descriptor = RuntimeDescriptor{};
  proof.kind = kProofTargetAndOptionKeys;
  proof.option_key = 8;
  select.proof = proof;
  const std::string selected = encode_action_request(select)->command;
  EXPECT_TRUE(selected.starts_with(R"({"ap":["0001abff0405060708090a0b0c0d0e0f",7,8],"v":1,)")) << selected;
  EXPECT_NE(selected.find(R"("p":105,)"), std::string::npos);
  EXPECT_NE(selected.find(R"("of":{"r":1,)"), std::string::npos);
}

TEST(ActionCommand, RefusesBeforeSending) {
  struct Case {
    const char* name;
    void (*change)(ActionToSend&);
    std::uint8_t code;
  };
  const std::vector<Case> cases = {
      {"action number", [](ActionToSend& a) { a.action_number = kUnsafe; }, 0},
      {"invocation", [](ActionToSend& a) { a.invocation = kUnsafe; }, 0},
      {"generation", [](ActionToSend& a) { a.generation = kUnsafe; }, 0},
      {"target key", [](ActionToSend& a) { a.target_key = kUnsafe; }, 0},
      {"option key",
       [](ActionToSend& a) {
         a.kind = PageActionKind::Select;
         a.option_descriptor = RuntimeDescriptor{};
         a.option_key = kUnsafe;
       },
       0},
      {"empty width", [](ActionToSend& a) { a.expected_rect.w = 0; }, 1},
      {"empty height", [](ActionToSend& a) { a.expected_rect.h = 0; }, 1},
      {"select without option", [](ActionToSend& a) { a.kind = PageActionKind::Select; }, 2},
      {"click with option", [](ActionToSend& a) { a.option_descriptor = RuntimeDescriptor{}; }, 2},
      {"broken fill text",
       [](ActionToSend& a) {
         a.kind = PageActionKind::Fill;
         a.fill_text = "\xC3";
       },
       3},
  };
  for (const Case& c : cases) {
    ActionToSend action = home_click();
    c.change(action);
    const auto pending = encode_action_request(action);
    EXPECT_FALSE(pending) << c.name;
    if (!pending) EXPECT_EQ(pending.error(), c.code) << c.name;
  }
  EXPECT_EQ(encode_action_request(home_click())->command.find("\"u\""), std::string::npos);

  ActionToSend fill_action = home_click();
  fill_action.kind = PageActionKind::Fill;
  const std::size_t base = encode_action_request(fill_action)->command.size();
  fill_action.fill_text.assign(kMaxActionCommandBytes - base, 'a');
  const auto largest = encode_action_request(fill_action);
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->command.size(), 17'707u);
  EXPECT_EQ(largest->action_number, 99u);
  fill_action.fill_text.push_back('a');
  EXPECT_EQ(encode_action_request(fill_action).error(), 3);
}

PendingAction pending_command() {
  return PendingAction{
      .identity = page_identity(), .action_number = 99, .invocation = 7, .generation = 8, .command = {}};
}

std::string evidence(std::string overrides = {}) {
  std::string members = R"("v":1,"a":99,"i":7,"g":8,"r":"visible","x":-10,"y":20,"w":30,"h":40,)"
                        R"("vw":1280,"vh":720,"px":5,"py":6,"d":0,"b":"fixed_semantic_recipe")";
  return "{" + overrides + (overrides.empty() ? "" : ",") + members + "}";
}

// `override` replaces one member of the evidence: the member is dropped from the default list first.
std::string evidence_with(const std::string& key, const std::string& value) {
  std::string text = evidence();
  const std::string marker = "\"" + key + "\":";
  const std::size_t at = text.find(marker);
  const std::size_t end = text.find_first_of(",}", at + marker.size());
  return text.substr(0, at + marker.size()) + value + text.substr(end);
}

std::optional<std::uint8_t> verdict_code(std::string_view reply) {
  const ActionVerdict verdict = action_verdict_from_relay(pending_command(), reply);
  if (const auto* code = std::get_if<std::uint8_t>(&verdict)) return *code;
  return std::nullopt;
}

TEST(ActionVerdict, ReadsTheFortyFaultWordsWhole) {
  const std::vector<std::string_view> words = {"invalid_request",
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
                                               "internal"};
  ASSERT_EQ(words.size(), 40u);
  for (std::size_t code = 0; code < words.size(); ++code) {
    EXPECT_EQ(verdict_code("E2:" + std::string(words[code])), code) << words[code];
  }
  const std::vector<std::pair<std::string, std::uint8_t>> others = {
      {"E2:busy ", 42}, {"E2:", 42},  {"E2:BUSY", 42}, {"E2:applied_unverified_relay_roo", 42},
      {"E1:busy", 43},  {"busy", 43}, {"\xFF", 43},
  };
  for (const auto& [reply, code] : others) EXPECT_EQ(verdict_code(reply), code) << reply;
}

TEST(ActionVerdict, TellsTheAppliedFaultsFromTheOthers) {
  const std::vector<std::pair<std::string_view, bool>> words = {
      {"busy", false},
      {"invalid_request", false},
      {"document_loading", false},
      {"target_changed", false},
      {"stale_reference", false},
      {"credential_boundary", false},
      {"target_disabled", false},
      {"unsupported_interaction", false},
      {"target_operations_changed", false},
      {"target_descriptor_incomplete", false},
      {"target_name_changed", false},
      {"target_state_changed", false},
      {"target_descriptor_changed", false},
      {"target_occluded", false},
      {"target_geometry_changed", false},
      {"applied_unverified", true},
      {"applied_unverified_postcondition", true},
      {"applied_unverified_mutation", true},
      {"applied_unverified_beforeinput_revalidation", true},
      {"applied_unverified_beforeinput_cancelled", true},
      {"page_dialog_sample_unavailable", false},
      {"page_dialog_sample_limit", false},
      {"internal", false},
  };
  for (const auto& [word, applied] : words) {
    const auto code = verdict_code("E2:" + std::string(word));
    ASSERT_TRUE(code && *code < kVerdictTooLong) << word;
    EXPECT_EQ(action_fault_applied(*code), applied) << word;
  }
  for (const std::uint8_t reader_code :
       {kVerdictTooLong, kVerdictUnknownFault, kVerdictUnreadable, kVerdictOtherCommand, kVerdictOutOfRange}) {
    EXPECT_FALSE(action_fault_applied(reader_code)) << int{reader_code};
  }
}

TEST(ActionVerdict, ChecksTheEvidence) {
  const ActionVerdict read = action_verdict_from_relay(pending_command(), evidence());
  ASSERT_TRUE(std::holds_alternative<RuntimeActionEvidence>(read));
  EXPECT_EQ(std::get<RuntimeActionEvidence>(read), (RuntimeActionEvidence{.x = -10,
                                                                          .y = 20,
                                                                          .w = 30,
                                                                          .h = 40,
                                                                          .vw = 1280,
                                                                          .vh = 720,
                                                                          .px = 5,
                                                                          .py = 6,
                                                                          .d = 0,
                                                                          .backend = ActionBackend::FixedSemanticRecipe,
                                                                          .readiness = ActionReadiness::Visible}));

  std::string padded = evidence();
  padded.insert(1, kMaxActionReplyBytes - padded.size(), ' ');
  EXPECT_EQ(verdict_code(padded), std::nullopt);
  padded.insert(1, " ");
  EXPECT_EQ(verdict_code(padded), 40);

  const std::vector<std::tuple<std::string, std::string, std::optional<std::uint8_t>>> cases = {
      {"vw", "32768", std::nullopt},
      {"vw", "32769", 45},
      {"vw", "0", 45},
      {"px", "1280", 45},
      {"py", "-1", 45},
      {"x", "1000001", 45},
      {"w", "0", 45},
      {"d", "-2147483649", 45},
      {"g", "7", 44},
      {"v", "2", 44},
      {"a", "98", 44},
      {"b", "\"engine_native\"", 43},
      {"r", "\"hidden\"", 43},
      {"x", "1.5", 43},
      {"x", "\"1\"", 43},
  };
  for (const auto& [key, value, code] : cases) {
    EXPECT_EQ(verdict_code(evidence_with(key, value)), code) << key << "=" << value;
  }
  EXPECT_EQ(verdict_code(evidence(R"("extra":1)")), 43);
  for (const std::string key : {"v", "a", "i", "g", "r", "x", "y", "w", "h", "vw", "vh", "px", "py", "d", "b"}) {
    std::string without = evidence();
    const std::size_t at = without.find("\"" + key + "\":");
    const std::size_t end = without.find_first_of(",}", at);
    without.erase(at, end - at + (without[end] == ',' ? 1 : 0));
    if (without.ends_with(",}")) without.erase(without.size() - 2, 1);
    EXPECT_EQ(verdict_code(without), 43) << without;
  }

  const auto native = action_verdict_from_relay(
      pending_command(),
      evidence_with("b", "\"engine_native_input\"").replace(evidence().find("visible"), 7, "scroll"));
  ASSERT_TRUE(std::holds_alternative<RuntimeActionEvidence>(native));
  EXPECT_EQ(std::get<RuntimeActionEvidence>(native).backend, ActionBackend::EngineNativeInput);
  EXPECT_EQ(std::get<RuntimeActionEvidence>(native).readiness, ActionReadiness::Scroll);
}

TEST(ModelSafeText, AdmitsOnlyPlainBoundedText) {
  const std::string key_header = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----";
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> cases = {
      {"", std::nullopt},
      {"a\tb\nc\n", std::nullopt},
      {"a\r\nb", 1},
      {"\xE2\x81\xA5 and \xE2\x80\xA8", std::nullopt},  // U+2065, U+2028
      {std::string(4'096, 'a'), std::nullopt},
      {std::string(4'096, 'a') + "\x01", 0},
      {"soft\xC2\xADhyphen", 1},
      {"zero\xE2\x80\x8Bwidth", 1},
      {"tag\xF3\xA0\x80\x81", 1},  // U+E0001
      {"\xEF\xBB\xBF", 1},
      {"\x7F", 1},
      {"broken \xC3", 1},
      {"\x01" + key_header, 1},
      {key_header, 2},
  };
  for (const auto& [text, code] : cases) {
    const auto safe = is_model_safe_text(text);
    if (code) {
      EXPECT_EQ(safe.error(), *code) << text;
    } else {
      EXPECT_EQ(safe.value(), text);
    }
  }
}

}  // namespace
