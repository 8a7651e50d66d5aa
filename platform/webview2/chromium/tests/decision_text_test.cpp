// The browser layer's texts of the requests a view decides: the file names and moves of downloads, authentication
// challenges and answers, certificate statuses and actions, and the dismissal of script dialogs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../src/authentication.hpp"
#include "../src/certificates.hpp"
#include "../src/downloads.hpp"
#include "../src/script_dialogs.hpp"

namespace decision_text_test {

using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::chromium;
namespace fs = std::filesystem;

TEST(DownloadNames, SuggestedNamesCannotLeaveTheFolder) {
  struct Case {
    std::string_view suggested;
    std::string_view safe;
  };
  constexpr Case kCases[] = {
      {"report.pdf", "report.pdf"},   {"../../.bashrc", ".bashrc"}, {"/etc/passwd", "passwd"},
      {"..", "download"},             {".", "download"},            {"", "download"},
      {"a/", "download"},             {"tab\there.txt", "tabhere.txt"}, {"Ünïcode ✓.txt", "Ünïcode ✓.txt"},
  };
  for (const Case& c : kCases) EXPECT_EQ(safe_file_name(c.suggested), c.safe) << c.suggested;
}

TEST(DownloadNames, MovedFilesReplaceTheTargetAndLeaveNothingBehind) {
  const fs::path root = fs::temp_directory_path() / ("nomvel-download-move-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const auto write = [](const fs::path& path, std::string_view text) { std::ofstream(path) << text; };
  write(root / "staged", "new");
  write(root / "target", "old");
  EXPECT_TRUE(move_file(root / "staged", root / "target"));
  EXPECT_FALSE(fs::exists(root / "staged"));
  EXPECT_EQ(fs::file_size(root / "target"), 3u);
  write(root / "staged", "again");
  EXPECT_FALSE(move_file(root / "staged", root / "no-such-folder" / "target"));
  EXPECT_TRUE(fs::exists(root / "staged"));  // left for the caller to remove
  fs::remove_all(root);
}

TEST(Authentication, ChallengeTextsAndAnswers) {
  struct ChallengeCase {
    const char* challenge_json;
    const char* text;
  };
  constexpr ChallengeCase kChallenges[] = {
      {R"({"source":"Server","scheme":"basic","realm":"nomvel"})", "Basic realm=\"nomvel\""},
      {R"({"source":"Server","scheme":"basic","realm":"say \"hi\"\\"})", "Basic realm=\"say \\\"hi\\\"\\\\\""},
      {R"({"source":"Server","scheme":"digest"})", "Digest"},
  };
  for (const ChallengeCase& c : kChallenges) {
    EXPECT_EQ(challenge_text(nlohmann::json::parse(c.challenge_json)), c.text) << c.challenge_json;
  }
  struct AnswerCase {
    bool cancel;
    const char* user;
    const char* password;
    const char* json;
  };
  constexpr AnswerCase kAnswers[] = {
      {false, "u", "p",
       R"({"authChallengeResponse":{"password":"p","response":"ProvideCredentials","username":"u"},"requestId":"r"})"},
      {true, "u", "p", R"({"authChallengeResponse":{"response":"CancelAuth"},"requestId":"r"})"},
      {false, "", "p", R"({"authChallengeResponse":{"response":"CancelAuth"},"requestId":"r"})"},
  };
  for (const AnswerCase& c : kAnswers) EXPECT_EQ(auth_answer("r", c.cancel, c.user, c.password).dump(), c.json);
}

TEST(Certificates, StatusesAndActions) {
  struct StatusCase {
    std::string_view error_type;
    WebErrorStatus status;
  };
  constexpr StatusCase kStatuses[] = {
      {"net::ERR_CERT_AUTHORITY_INVALID", WebErrorStatus::CERTIFICATE_IS_INVALID},
      {"net::ERR_CERT_COMMON_NAME_INVALID", WebErrorStatus::CERTIFICATE_COMMON_NAME_IS_INCORRECT},
      {"net::ERR_CERT_DATE_INVALID", WebErrorStatus::CERTIFICATE_EXPIRED},
      {"net::ERR_CERT_REVOKED", WebErrorStatus::CERTIFICATE_REVOKED},
      {"net::ERR_CERT_WEAK_KEY", WebErrorStatus::CERTIFICATE_IS_INVALID},
      {"net::ERR_CONNECTION_REFUSED", WebErrorStatus::CERTIFICATE_IS_INVALID},
  };
  for (const StatusCase& c : kStatuses) EXPECT_EQ(certificate_status_of(c.error_type), c.status) << c.error_type;
  EXPECT_EQ(certificate_action_of(ServerCertificateErrorAction::ALWAYS_ALLOW), "continue");
  EXPECT_EQ(certificate_action_of(ServerCertificateErrorAction::CANCEL), "cancel");
  EXPECT_EQ(certificate_action_of(ServerCertificateErrorAction::DEFAULT), "cancel");
}

TEST(ScriptDialogs, DismissedAsAPageWithoutDialogsWouldSee) {
  struct Case {
    std::string_view type;
    bool accept;
  };
  constexpr Case kCases[] = {{"alert", true}, {"beforeunload", true}, {"confirm", false}, {"prompt", false}};
  for (const Case& c : kCases) EXPECT_EQ(dismissal_of_dialog(c.type)["accept"], c.accept) << c.type;
}

}  // namespace decision_text_test
