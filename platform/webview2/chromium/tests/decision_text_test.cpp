// The browser layer's texts of the requests a view decides: the file names of downloads, authentication
// challenges and answers, certificate statuses and actions, and the dismissal of script dialogs.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <nlohmann/json.hpp>

#include "nomvel/platform/webview2/factories.hpp"

#include "../src/authentication.hpp"
#include "../src/certificates.hpp"
#include "../src/downloads.hpp"
#include "../src/permissions.hpp"
#include "../src/save_as.hpp"
#include "../src/script_dialogs.hpp"
#include "../src/server_certificate.hpp"
#include "nomvel/platform/loopback_server.hpp"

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
  for (const AnswerCase& c : kAnswers) EXPECT_EQ(auth_answer("r", c.cancel, c.user, c.password).view(), c.json);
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

TEST(Permissions, OriginsNamesAndSettings) {
  struct OriginCase {
    std::string_view address;
    std::optional<std::string_view> origin;
  };
  const OriginCase kOrigins[] = {
      {"https://A.Test/path?q#f", "https://a.test"}, {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://a.test:443/", "https://a.test"},     {"file:///etc/passwd", std::nullopt},
      {"data:text/html,x", std::nullopt},            {"not a url", std::nullopt},
  };
  for (const OriginCase& c : kOrigins) {
    const auto origin = permission_origin_of(c.address);
    EXPECT_EQ(origin ? std::optional<std::string_view>(*origin) : std::nullopt, c.origin) << c.address;
  }
  for (const PermissionKind kind : kPermissionKindsDecidedAhead) EXPECT_FALSE(permission_name_of(kind).empty());
  EXPECT_TRUE(permission_name_of(PermissionKind::AUTOPLAY).empty());
  EXPECT_EQ(set_permission_params(PermissionKind::GEOLOCATION, "https://a.test", PermissionState::DENY, "").dump(),
            R"({"origin":"https://a.test","permission":{"name":"geolocation"},"setting":"denied"})");
  EXPECT_EQ(set_permission_params(PermissionKind::CAMERA, "https://a.test", PermissionState::DEFAULT, "C").dump(),
            R"({"browserContextId":"C","origin":"https://a.test","permission":{"name":"videoCapture"},"setting":"prompt"})");
}

TEST(Permissions, KeptSettingsReadBackOnlyWhenWellFormed) {
  const std::vector<PermissionSetting> settings{
      {PermissionKind::NOTIFICATIONS, "https://a.test", PermissionState::ALLOW},
      {PermissionKind::CAMERA, "http://b.test:81", PermissionState::DENY},
  };
  EXPECT_EQ(permission_settings_of(permission_settings_text(settings)), settings);
  constexpr std::string_view kRefused[] = {
      "", "{}", "[1]", R"([{"kind":99,"origin":"https://a.test","state":1}])",
      R"([{"kind":4,"origin":"https://a.test","state":0}])",  // DEFAULT is never kept
      R"([{"kind":4,"origin":"file:///x","state":1}])",
  };
  for (const std::string_view text : kRefused) EXPECT_FALSE(permission_settings_of(text)) << text;
}

// What a page's script sends through the binding: a page may call it with anything, and only a short request for a
// kind the prompt shows, with its number, is taken.
TEST(Permissions, APagesRequestIsTakenOnlyWhenShortAndForAKindThePromptShows) {
  for (const auto& [text, kind] : {std::pair{"geolocation", PermissionKind::GEOLOCATION},
                                   std::pair{"camera", PermissionKind::CAMERA},
                                   std::pair{"microphone", PermissionKind::MICROPHONE}}) {
    const auto request = page_request_of(std::string(R"({"name":")") + text + R"(","id":7})");
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(request->kind, kind);
    EXPECT_EQ(request->id, 7u);
  }
  const std::string padded = R"({"name":"camera","id":1,"pad":")" + std::string(256, 'x') + R"("})";
  const std::string refused[] = {
      "", "null", "[]", "not json", R"({"name":"notifications","id":1})", R"({"name":"camera"})",
      R"({"id":1})", R"({"name":"camera","id":-1})", R"({"name":"camera","id":"1"})", R"({"name":5,"id":1})",
      padded,
  };
  for (const std::string& text : refused) EXPECT_FALSE(page_request_of(text)) << text.substr(0, 60);
}

// The kept AUTOPLAY settings choose the process's switch: a denial wins, an allowance alone lets every page play,
// none leaves the browser's default; the switch reads every profile's file, and only those.
TEST(Permissions, KeptAutoplaySettingsChooseTheBrowsersSwitch) {
  using enum PermissionKind;
  using enum PermissionState;
  struct Case {
    std::vector<PermissionSetting> settings;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {{}, std::nullopt},
      {{{NOTIFICATIONS, "https://a.test", ALLOW}}, std::nullopt},
      {{{AUTOPLAY, "https://a.test", ALLOW}}, "--autoplay-policy=no-user-gesture-required"},
      {{{AUTOPLAY, "https://a.test", ALLOW}, {AUTOPLAY, "https://b.test", DENY}},
       "--autoplay-policy=document-user-activation-required"},
  };
  for (const Case& c : kCases) EXPECT_EQ(autoplay_switch_of(c.settings), c.expected) << c.settings.size();

  const fs::path folder = fs::temp_directory_path() / ("nomvel-autoplay-" + std::to_string(::getpid()));
  EXPECT_EQ(kept_autoplay_switch(folder), std::nullopt);  // no folder yet
  fs::create_directories(folder);
  std::ofstream(folder / "Default.json") << permission_settings_text({{NOTIFICATIONS, "https://a.test", ALLOW}});
  std::ofstream(folder / "Work.json") << permission_settings_text({{AUTOPLAY, "https://a.test", ALLOW}});
  std::ofstream(folder / "Work.json.part") << permission_settings_text({{AUTOPLAY, "https://a.test", DENY}});
  EXPECT_EQ(kept_autoplay_switch(folder), "--autoplay-policy=no-user-gesture-required");
  std::ofstream(folder / "Other.json") << permission_settings_text({{AUTOPLAY, "https://c.test", DENY}});
  EXPECT_EQ(kept_autoplay_switch(folder), "--autoplay-policy=document-user-activation-required");
  fs::remove_all(folder);
}

TEST(SaveAs, PageNamesStayInTheFolder) {
  struct Case {
    std::string_view title;
    std::string_view name;
  };
  constexpr Case kCases[] = {{"home", "home.mhtml"}, {"a/b", "a_b.mhtml"}, {"", "page.mhtml"}, {"..", "page.mhtml"}};
  for (const Case& c : kCases) EXPECT_EQ(saved_page_name(c.title), c.name) << c.title;
}

// The server a certificate is read from: the https address's host and port, brackets and credentials left out.
TEST(ServerCertificates, AreAskedOfTheHttpsAddressesHostAndPort) {
  struct Case {
    std::string_view url;
    std::optional<TlsEndpoint> endpoint;
  };
  const Case cases[] = {
      {"https://192.168.1.10/", TlsEndpoint{"192.168.1.10", "443"}},
      {"https://printer.local:8443/status?x=1#top", TlsEndpoint{"printer.local", "8443"}},
      {"https://[fd00::1]:9443/", TlsEndpoint{"fd00::1", "9443"}},
      {"https://[fd00::1]/", TlsEndpoint{"fd00::1", "443"}},
      {"https://user:secret@router/", TlsEndpoint{"router", "443"}},
      {"https://router", TlsEndpoint{"router", "443"}},
      {"http://router/", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://[fd00::1/", std::nullopt},
      {"https://[fd00::1]x/", std::nullopt},
      {"https://router:65536/", std::nullopt},
      {"https://router:44a/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tls_endpoint_of(c.url), c.endpoint) << c.url;
  // Nothing listens there: no certificate.
  const std::uint16_t closed = nomvel::platform::closed_port();
  ASSERT_NE(closed, 0);
  EXPECT_FALSE(read_server_certificate_pem("https://127.0.0.1:" + std::to_string(closed) + "/",
                                           std::chrono::milliseconds(2000)));

  // A server that resets every connection at once: no certificate, each time.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  constexpr int kTries = 20;
  std::thread resetting([listener] {
    for (int i = 0; i < kTries; ++i) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
  });
  const std::string dropping = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  for (int i = 0; i < kTries; ++i) EXPECT_FALSE(read_server_certificate_pem(dropping, std::chrono::milliseconds(2000)));
  resetting.join();
  ::close(listener);
}

}  // namespace decision_text_test
