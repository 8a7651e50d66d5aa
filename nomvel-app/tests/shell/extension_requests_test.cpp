// The replies of messages 111 and 112 as their two sides write and read them: every form read back as written, and
// a malformed value never mistaken for an answer.

#include "nomvel/app/shell/extension_requests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nomvel::app {
namespace extension_requests_test {

using Answer = std::variant<ExtensionContext, ExtensionContextRefusal>;
// The sixteen bytes all differ, so a reply that swaps the two halves or reverses their bytes on
// one side reads back as another profile and the comparison fails.
const core::ids::ProfileId kProfile(core::Ulid{0x0102030405060708, 0x1112131415161718});

TEST(ExtensionRequests, ContextRepliesReadBackAndMalformedOnesAreNoResponse) {
  const ExtensionContext plain{kProfile, std::nullopt};
  const ExtensionContext with_page{kProfile, std::string("https://store.test/detail/x")};
  const ExtensionContextRefusal message{ExtensionContextFailure::Message, "Engine says no."};
  EXPECT_EQ(read_extension_context_reply(extension_context_reply(plain)), Answer(plain));
  EXPECT_EQ(read_extension_context_reply(extension_context_reply(with_page)), Answer(with_page));
  EXPECT_EQ(read_extension_context_reply(extension_context_refusal(message)), Answer(message));
  // The text of a NoResponse refusal is not kept: "x" goes in, and the reply is expected to read
  // as NoResponse with an empty reason, the same answer that the malformed replies below give.
  EXPECT_EQ(read_extension_context_reply(extension_context_refusal({ExtensionContextFailure::NoResponse, "x"})),
            Answer(ExtensionContextRefusal{ExtensionContextFailure::NoResponse, {}}));

  const Answer no_response(ExtensionContextRefusal{ExtensionContextFailure::NoResponse, {}});
  ShellOutcomeReply truncated = extension_context_reply(plain);
  truncated.value.pop_back();
  ShellOutcomeReply trailing = extension_context_reply(plain);
  trailing.value.push_back('x');
  ShellOutcomeReply bad_flag = extension_context_reply(plain);
  // With no page in the reply, its last byte is the page flag. The value 2 means neither a page
  // nor its absence, so the reader must not take it for either.
  bad_flag.value.back() = 2;
  struct Case {
    const char* name;
    ShellOutcomeReply reply;
    Answer read;
  };
  const Case cases[] = {
      {"the error variant", ShellOutcomeReply{ShellOutcomeReply::kError, {}}, Answer(ExtensionContextRefusal{})},
      {"a truncated profile", truncated, no_response},
      {"bytes after an answer without a page", trailing, no_response},
      {"an unknown page flag", bad_flag, no_response},
      {"an unknown failure", ShellOutcomeReply{kExtensionContextFailure, {3}}, no_response},
      {"a failure without its reason", ShellOutcomeReply{kExtensionContextFailure, {}}, no_response},
      {"an unknown variant", ShellOutcomeReply{7, {0}}, no_response},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_extension_context_reply(c.reply), c.read);
  }
}

TEST(ExtensionRequests, RunStatusEntriesReadBackAndMalformedOnesDoNotRead) {
  const ExtensionRunStatus failed{core::Ulid{1, 2}, ExtensionRunState::Failed, "It crashed."};
  const ExtensionRunStatus running{core::Ulid{3, 4}, ExtensionRunState::Running, {}};
  EXPECT_EQ(read_extension_run_status(extension_run_status_entry(failed)), failed);
  EXPECT_EQ(read_extension_run_status(extension_run_status_entry(running)), running);
  ShellBytes with_text = extension_run_status_entry(running);
  with_text.push_back('x');
  ShellBytes unknown_state = extension_run_status_entry(running);
  // A running entry without text ends in its state byte, and 3 is expected to name no state.
  unknown_state.back() = 3;
  // Besides the two altered entries, these are an empty entry and sixteen zero bytes, which have
  // room for the two halves of an identifier but not for a state. The entry with_text shows that a
  // reason is accepted beside Failed but not beside Running.
  for (const ShellBytes& entry : {ShellBytes{}, ShellBytes(16, 0), with_text, unknown_state}) {
    EXPECT_FALSE(read_extension_run_status(entry)) << entry.size();
  }
}

}  // namespace extension_requests_test
}  // namespace nomvel::app
