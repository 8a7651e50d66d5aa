// The vault command's reply as the front-end reads it.
#include <gtest/gtest.h>

#include "nomvel/ipc/password_reply.hpp"

namespace nomvel::ipc::desktop::passwords {
namespace {

namespace r = password_response;

TEST(PasswordReplyJson, EachResponseIsWrittenWithItsKindAndKeysInOrder) {
  // The texts are views of string literals, which outlive the table.
  struct Case {
    PasswordReply reply;
    std::string_view text;
  };
  // The profile is null in the first case, a refusal for a private profile; the second refusal
  // shows that a refusal can also name one. Responses without data still write their `kind`. A
  // locked vault has no `entries` key at all, while an unlocked one without passwords writes an
  // empty list, so the front-end can tell the two apart.
  const Case cases[] = {
      {{std::nullopt, r::Refused{PasswordProblem::PrivateProfile}},
       R"({"profile":null,"response":{"kind":"refused","error":"private_profile"}})"},
      {{"P", r::Snapshot{vault_view::Unlocked{}}},
       R"({"profile":"P","response":{"kind":"snapshot","view":{"state":"unlocked","entries":[]}}})"},
      {{"P", r::Snapshot{vault_view::Locked{}}},
       R"({"profile":"P","response":{"kind":"snapshot","view":{"state":"locked"}}})"},
      {{"P", r::Imported{vault_view::Unlocked{{{"1f", "https://a.example", "ada"}}}, 1, 2, 3}},
       R"({"profile":"P","response":{"kind":"imported","view":{"state":"unlocked","entries":[{"id":"1f",)"
       R"("origin":"https://a.example","username":"ada"}]},"added":1,"duplicates":2,"skipped":3}})"},
      {{"P", r::Matches{"https://a.example", "I", "t", {}}},
       R"({"profile":"P","response":{"kind":"matches","origin":"https://a.example","item_id":"I","token":"t",)"
       R"("entries":[]}})"},
      {{"P", r::Offer{PasswordVaultState::Unlocked, "", false, true}},
       R"({"profile":"P","response":{"kind":"offer","vault":"unlocked","username":"","saved":false,"update":true}})"},
      {{"P", r::Filled{}}, R"({"profile":"P","response":{"kind":"filled"}})"},
      {{"P", r::Saved{}}, R"({"profile":"P","response":{"kind":"saved"}})"},
      {{"P", r::Cancelled{}}, R"({"profile":"P","response":{"kind":"cancelled"}})"},
      {{"P", r::Refused{PasswordProblem::StalePage}},
       R"({"profile":"P","response":{"kind":"refused","error":"stale_page"}})"},
  };
  // The comparison is on the exact text, so a change in the order of a record's members fails here
  // even though the JSON would mean the same.
  for (const auto& c : cases) EXPECT_EQ(json::write(c.reply), c.text);
  // Both texts are SecretText values built on secret_memory(), and they are written as ordinary
  // JSON strings. An empty note is written as "" and not as null or left out.
  const PasswordReply revealed{"P", r::Revealed{SecretText("pw", &secret_memory()), SecretText("", &secret_memory())}};
  EXPECT_EQ(json::write(revealed), R"({"profile":"P","response":{"kind":"revealed","password":"pw","note":""}})");
}

}  // namespace
}  // namespace nomvel::ipc::desktop::passwords
