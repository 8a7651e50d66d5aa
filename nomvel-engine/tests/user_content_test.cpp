/*
 * Checks how injected scripts and styles are validated, charged and turned into a table's
 * registrations, and how refusals are written as text. The charging tests build a content set from
 * small helpers, charge it to an owner key in a new table and read the registration back for its
 * charge, generation and entries. Charging the same key again replaces its registration, so the
 * order of calls matters within a test. The failure tests need no table: they pin the names and
 * their order, and the full text of a refusal.
 */
#include "nomvel/engine/user_content.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace user_content_test {

using namespace nomvel::engine;
using namespace nomvel::core;
using Kind = UserContentErrorKind;
using Reason = UserScriptRefusalReason;

// Reports no reserved scopes, so that validation can find problems only in the content itself.
class NoReservedScopes final : public ReservedScopeCheck {
 public:
  std::vector<ReservedScopeProblem> find_reserved_scope_problems(std::span<const UserScriptEntry>,
                                                                 std::span<const UserStyleEntry>) override {
    return {};
  }
};

SharedSource source(std::string text) { return std::make_shared<const std::string>(std::move(text)); }
ids::ScriptId script_id(std::uint64_t n) { return ids::ScriptId(Ulid{0, n}); }

// The empty grant keeps the fixed part of the charge the same in every test. The final 2 and 1 are
// the run time and the frame target, which the test of entries reads back.
UserScriptEntry script(std::string text, std::uint64_t id = 1) {
  return {UserScriptOwner::builtin(), UserScriptOwner::builtin(), source(std::move(text)), script_id(id), {}, 2, 1};
}
UserStyleEntry style(std::string text, std::uint64_t id = 2) {
  return {UserScriptOwner::builtin(), source(std::move(text)), script_id(id), {}};
}

// An absent key gives an empty registration with charge 0, just like a key with empty content. A
// test that expects zeros must therefore check the table's size as well. The fallback is static so
// that the returned reference stays valid.
const UserContentRegistration& registered(const UserContentTable& table, const UserContentOwnerKey& key) {
  static const UserContentRegistration kNone{};
  const auto it = table.find(key);
  return it == table.end() ? kNone : it->second;
}

// Charging empty content still makes a registration that carries its generation; it does not leave
// the key out of the table.
TEST(UserContentCharge, EmptyContentHasNoProblemsNoChargeAndNoEntries) {
  NoReservedScopes scopes;
  EXPECT_EQ(validate_user_content({}, scopes), std::nullopt);
  auto table = new_user_content_table();
  ASSERT_TRUE(charge_user_content(table, UserContentOwnerKey::global(), 3, {}).has_value());
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(registered(table, UserContentOwnerKey::global()).charge, 0u);
  EXPECT_EQ(registered(table, UserContentOwnerKey::global()).generation, 3u);
  EXPECT_TRUE(registered(table, UserContentOwnerKey::global()).entries.empty());
}

// A size of 0 leaves the entry out, so no case here charges an empty source.
struct ChargeCase {
  std::size_t scripts_bytes;  // one script of this size, when not 0
  std::size_t style_bytes;    // one style of this length, when not 0
  std::uint64_t charge;
};

// With empty grants (40 each): a script costs s + 296, a style 6n + 808.
constexpr ChargeCase kChargeCases[] = {
    {1, 0, 297},
    {1'000, 0, 1'296},
    {0, 1, 814},
    {0, 1'000, 6'808},
    {10, 10, 306 + 868},
};

// Charges of several entries add up: in the last case the script costs 10 + 296 = 306 and the
// style 6 * 10 + 808 = 868, together 1174.
TEST(UserContentCharge, ScriptsAndStylesWithEmptyGrants) {
  for (const ChargeCase& c : kChargeCases) {
    SCOPED_TRACE(testing::Message() << c.scripts_bytes << " / " << c.style_bytes);
    UserContentSet content;
    if (c.scripts_bytes) content.scripts.push_back(script(std::string(c.scripts_bytes, 's')));
    if (c.style_bytes) content.styles.push_back(style(std::string(c.style_bytes, 'c')));
    auto table = new_user_content_table();
    ASSERT_TRUE(charge_user_content(table, UserContentOwnerKey::owner(1, 2), 0, content).has_value());
    EXPECT_EQ(registered(table, UserContentOwnerKey::owner(1, 2)).charge, c.charge);
  }
}

// The style is added to the set first, yet the script must come out first: the order of entries
// goes by kind, not by the order of calls.
TEST(UserContentCharge, EntriesAreTheScriptsThenTheWrappedStyles) {
  UserContentSet content;
  // The text holds a quote, a backslash, a line feed and a byte that is not valid UTF-8, each of
  // which needs its own treatment inside a script's string literal.
  content.styles.push_back(style("a{content:\"\\\"}\n\xff", 5));
  content.scripts.push_back(script("run()", 4));
  auto table = new_user_content_table();
  ASSERT_TRUE(charge_user_content(table, UserContentOwnerKey::global(), 1, content).has_value());
  const auto& entries = registered(table, UserContentOwnerKey::global()).entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(*entries[0].source, "run()");
  EXPECT_EQ(entries[0].id, script_id(4));
  EXPECT_EQ(entries[0].run_at, 2);
  EXPECT_EQ(entries[0].frame_target, 1);
  EXPECT_FALSE(entries[0].from_style);
  EXPECT_EQ(entries[1].id, script_id(5));
  EXPECT_TRUE(entries[1].from_style);
  // Quotes, the backslash and the line feed escaped; the ill-formed byte written as U+FFFD.
  EXPECT_EQ(*entries[1].source,
            "(function(){var css=\"a{content:\\\"\\\\\\\"}\\n\xEF\xBF\xBD\";function add(){var "
            "s=document.createElement('style');s.textContent=css;(document.head||document.documentElement)."
            "appendChild(s)}if(document.head||document.documentElement){add()}else{new MutationObserver(function(_,o)"
            "{if(document.documentElement){o.disconnect();add()}}).observe(document,{childList:true})}})()");
}

// The owner key (0, 0) is not the global key, so the two stand side by side. The second charge to
// that owner replaces the script with a style, and the table stays at two registrations.
TEST(UserContentCharge, AnOwnerKeyHoldsOneRegistrationBesideTheGlobalOne) {
  auto table = new_user_content_table();
  ASSERT_TRUE(charge_user_content(table, UserContentOwnerKey::global(), 1, {{script("g")}, {}}).has_value());
  ASSERT_TRUE(charge_user_content(table, UserContentOwnerKey::owner(0, 0), 2, {{script("a")}, {}}).has_value());
  ASSERT_TRUE(charge_user_content(table, UserContentOwnerKey::owner(0, 0), 3, {{}, {style("b")}}).has_value());
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(registered(table, UserContentOwnerKey::global()).generation, 1u);
  const auto& owner = registered(table, UserContentOwnerKey::owner(0, 0));
  EXPECT_EQ(owner.generation, 3u);
  ASSERT_EQ(owner.entries.size(), 1u);
  EXPECT_TRUE(owner.entries[0].from_style);
  // Just the style's cost, 6 * 1 + 808. The 297 of the replaced script is no longer counted.
  EXPECT_EQ(owner.charge, 814u);
}

// One key must hash alike within a table but differently in two tables, so a hash taken from one
// table cannot be used with another. The global key also hashes apart from owner (0, 0).
TEST(UserContentCharge, EachTableHashesWithKeysOfItsOwn) {
  const auto a = new_user_content_table(), b = new_user_content_table();
  const auto key = UserContentOwnerKey::owner(5, 6);
  EXPECT_NE(a.hash_function()(key), b.hash_function()(key));
  EXPECT_EQ(a.hash_function()(key), a.hash_function()(key));
  EXPECT_NE(a.hash_function()(UserContentOwnerKey::global()), a.hash_function()(UserContentOwnerKey::owner(0, 0)));
}

// ---- Failure kinds -----------------------------------------------------------------------------------------------

TEST(UserContentFailureKinds, NamesInTheirOrder) {
  // The index is cast to the kind, so this list must follow the enum's order. Scripts prints with
  // brackets because it carries a list of refusals, which is empty here.
  constexpr std::array<const char*, 13> kKinds{
      "StaleGeneration",       "TooManyScripts",     "TooManyStyles",      "TooManyScopes",
      "ReservedScope",         "TotalSourceTooLarge", "TotalRetainedTooLarge", "OwnerBudgetExceeded",
      "ProcessBudgetExceeded", "Scripts([])",        "NativeInstallation", "NativeCleanup",
      "UnsupportedPlatform"};
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    EXPECT_EQ(debug_text(UserContentError{static_cast<Kind>(i), {}}), kKinds[i]);

  // These also follow the enum's order; a reason inserted in the middle shifts all the names after
  // it.
  constexpr std::array<const char*, 12> kReasons{
      "EmptySource",         "SourceTooLarge", "EmbeddedNul",   "OwnerWorldMismatch",
      "DuplicateId",         "UnsupportedWorld", "UnsupportedRunAt", "UnsupportedFrameTarget",
      "UnsupportedMatchSet", "HostOnlyOwner",  "InvalidScope",  "ProtectedRegistration"};
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    EXPECT_EQ(user_script_refusal_reason_name(static_cast<Reason>(i)), kReasons[i]);
}

// One refusal for each form of owner, printed in the order of the list. Script ids print in base
// 32, so id 31 ends in Z, the last of the 32 digits.
TEST(UserContentFailureKinds, RefusedScriptsPrintTheirKeysAndReasons) {
  std::array<std::uint8_t, 16> extension{};
  // Setting the first and the last byte shows that the extension's bytes print in order, as two
  // hex digits each with their zeros kept.
  extension[0] = 0xab;
  extension[15] = 0x01;
  const UserContentError error{
      Kind::Scripts,
      {{{UserScriptOwner::builtin(), script_id(1)}, Reason::EmptySource},
       {{UserScriptOwner::userscript(ids::UserscriptId(Ulid{0, 2})), script_id(31)}, Reason::DuplicateId},
       {{UserScriptOwner::extension(extension), script_id(3)}, Reason::ProtectedRegistration}}};
  EXPECT_EQ(debug_text(error),
            "Scripts([UserScriptRefusal { registration: UserScriptKey { owner: Builtin, id: "
            "ScriptId(00000000000000000000000001) }, reason: EmptySource }, UserScriptRefusal { registration: "
            "UserScriptKey { owner: Principal(Userscript(UserscriptId(00000000000000000000000002))), id: "
            "ScriptId(0000000000000000000000000Z) }, reason: DuplicateId }, UserScriptRefusal { registration: "
            "UserScriptKey { owner: Principal(Extension(ab000000000000000000000000000001)), id: "
            "ScriptId(00000000000000000000000003) }, reason: ProtectedRegistration }])");
}

}  // namespace user_content_test
