// The fixed failure values with their kinds and texts, and the lexical path check of the blocker cache.
#include "nomvel/agentic/provider_transport/fixed_failures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fixed_failures_test {

using namespace nomvel::agentic::provider_transport;

TEST(FixedFailures, KindsAndTexts) {
  EXPECT_EQ(update_key_unavailable(),
            (UpdateFailure{UpdateFailureKind::KeyUnavailable, "update verification key is unavailable"}));
  EXPECT_EQ(update_signature_failed(),
            (UpdateFailure{UpdateFailureKind::Signature, "update signature verification failed"}));
  EXPECT_EQ(package_not_signed(),
            (PackageFailure{PackageFailureKind::NotSigned, "The package isn't correctly signed."}));
  std::string text = "update download failed";
  // The failure has to own its text: the source string is cleared before the comparison, so a
  // failure that only pointed to it would no longer match.
  const UpdateFailure failure = update_failure_with_text(text);
  text.clear();
  EXPECT_EQ(failure, (UpdateFailure{UpdateFailureKind::Failed, "update download failed"}));
}

TEST(FixedFailures, AbsolutePathWithParent) {
  // A path is kept if it starts at the root and names something below it. "/" and "//" name
  // nothing below the root, and the rest of the refused ones are relative or empty.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/a/b", true}, {"/a", true}, {"/a/", true}, {"/", false}, {"//", false},
      {"a/b", false}, {"a", false}, {"", false},  {"./a", false},
  };
  for (const auto& [text, kept] : cases) {
    const auto path = absolute_path_with_parent(text);
    EXPECT_EQ(path.has_value(), kept) << text;
    // The text comes back as given, so "/a/" keeps its trailing slash.
    if (path) EXPECT_EQ(path->string(), text);
  }
}

}  // namespace fixed_failures_test
