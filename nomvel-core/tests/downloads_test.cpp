#include "nomvel/core/downloads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/url/url.hpp"
#include "refusal_of.hpp"

namespace downloads_test {

using namespace nomvel::core;

TEST(DownloadNames, SuggestedNamesBecomeSafeFileNames) {
  struct Case {
    std::string suggested;
    std::size_t limit;
    std::string safe;
  };
  const std::string e_acute = "\xC3\xA9";
  std::string many_e;
  for (int i = 0; i < 150; ++i) many_e += e_acute;
  const Case cases[] = {
      {"a/b\\c.txt", 240, "c.txt"},
      {"dir/", 240, "download"},
      {"", 240, "download"},
      {" .. ", 240, "download"},
      {"  ..report.pdf.. ", 240, "report.pdf"},
      {"a:b*c?d|e<f>g\"h.txt", 240, "a_b_c_d_e_f_g_h.txt"},
      {"invoice\xE2\x80\xAE" "fdp.exe", 240, "invoice_fdp.exe"},  // U+202E would show "exe.pdf"
      {"\x01tab\there", 240, "_tab_here"},
      {"x\xFFy", 240, "x_y"},
      {"CON.txt", 240, "_CON.txt"},
      {"con", 240, "_con"},
      {"Con .tar.gz", 240, "_Con .tar.gz"},
      {"lpt9.x", 240, "_lpt9.x"},
      {"COM1", 240, "_COM1"},
      {"LPT\xC2\xB9", 240, "_LPT\xC2\xB9"},
      {"com\xC2\xB3.log", 240, "_com\xC2\xB3.log"},
      {"CLOCK$", 240, "_CLOCK$"},
      {"nul.", 240, "_nul"},
      {"COM0", 240, "COM0"},
      {"LPT10", 240, "LPT10"},
      {"console", 240, "console"},
      {"aux_file", 240, "aux_file"},
      // Cut before the character whose own length would pass the limit, never inside one.
      {many_e + ".txt", 240, many_e.substr(0, 240)},
      {"ab\xE2\x82\xAC", 4, "ab"},
      {"a\xC2\x85z", 2, "a"},  // U+0085 counts its own two bytes, not its one-byte replacement
      {"abc.", 3, "abc"},
  };
  for (const auto& c : cases) {
    const auto safe = safe_download_file_name(c.suggested, c.limit);
    EXPECT_EQ(safe, c.safe) << c.suggested;
    EXPECT_TRUE(utf8::is_valid(safe)) << c.suggested;
  }
}

TEST(DownloadNames, SafeNamesAreThoseTheRuleLeavesAlone) {
  for (const auto& [name, safe] : std::vector<std::pair<std::string, bool>>{
           {"report.pdf", true},
           {"_CON", true},
           {std::string(240, 'a'), true},
           {std::string(241, 'a'), false},
           {"", false},
           {"CON", false},
           {"a:b", false},
           {" a", false},
           {"a/b", false},
       }) {
    EXPECT_EQ(is_safe_download_file_name(name), safe) << name;
  }
}

TEST(DownloadNames, UniqueNamesPutTheCounterBeforeTheExtension) {
  std::string many_e;
  for (int i = 0; i < 148; ++i) many_e += "\xC3\xA9";
  const std::string long_extension = "a." + std::string(33, 'x');
  struct Case {
    std::string name;
    std::uint64_t counter;
    std::string unique;
  };
  const Case cases[] = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"README", 1, "README (1)"},
      {".bashrc", 1, ".bashrc (1)"},
      {".config.json", 1, ".config (1).json"},
      {long_extension, 1, long_extension + " (1)"},
      {"a." + std::string(32, 'x'), 1, "a (1)." + std::string(32, 'x')},
      // 296 bytes of two-byte characters: the stem is cut to 230 bytes so that " (12).pdf" still fits in 240.
      {many_e + ".pdf", 12, many_e.substr(0, 230) + " (12).pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_download_file_name(c.name, c.counter), c.unique) << c.name;
}

TEST(DownloadNames, DangerousExtensions) {
  struct Case {
    const char* name;
    bool plain, with_scripts;
  };
  for (const auto& c : {
           Case{"x.EXE.", true, true},        Case{"setup.exe  ", true, true},     Case{"a.tar.deb", true, true},
           Case{"Tool.AppImage", true, true}, Case{"link.ftploc", true, true},     Case{"x.library-ms", true, true},
           Case{"run.desktop", true, true},   Case{"app.flatpakref", true, true},  Case{"script.py", false, true},
           Case{"db.MAW", false, true},       Case{"page.js", false, true},        Case{"report.pdf", false, false},
           Case{".exe", false, false},        Case{"exe", false, false},           Case{"x.", false, false},
           Case{"x.exe.txt", false, false},   Case{"", false, false},
       }) {
    EXPECT_EQ(is_dangerous_download_extension(c.name, false), c.plain) << c.name;
    EXPECT_EQ(is_dangerous_download_extension(c.name, true), c.with_scripts) << c.name;
  }
}

TEST(DownloadNames, PlainHttpIsInsecureOffTheLocalNetwork) {
  for (const auto& [text, insecure] : std::vector<std::pair<const char*, bool>>{
           {"http://example.com/f.zip", true},
           {"http://8.8.8.8/f", true},
           {"https://example.com/f.zip", false},
           {"http://192.168.1.2/f", false},
           {"http://nas/f", false},
           {"http://[::1]:8080/f", false},
           {"http://printer.local./f", false},
           {"ftp://example.com/f", false},
       }) {
    const auto url = nomvel::url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_insecure_download(*url), insecure) << text;
  }
}

DownloadRecord valid_record() {
  DownloadRecord r;
  r.id = *ids::DownloadId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0E1F");
  r.session = *ids::DownloadId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0E1G");
  r.revision = 3;
  r.created_at = 1'700'000'000'000;
  r.filename = "report.pdf";
  r.source = "https://example.com";
  r.state = DownloadState::Receiving;
  r.received = 10;
  r.total = 100;
  r.staging = "/home/u/Downloads/.report.pdf.part";
  r.writer = DownloadWriter{1234, 77};
  return r;
}

TEST(DownloadRecords, ValidityChecksEachConstrainedField) {
  EXPECT_TRUE(download_record_is_valid(valid_record()));
  struct Case {
    const char* what;
    void (*change)(DownloadRecord&);
    bool valid;
  };
  const Case cases[] = {
      {"unsafe file name", [](DownloadRecord& r) { r.filename = "CON"; }, false},
      {"empty file name", [](DownloadRecord& r) { r.filename.clear(); }, false},
      {"source with a path", [](DownloadRecord& r) { r.source = "https://example.com/x"; }, false},
      {"source not canonical", [](DownloadRecord& r) { r.source = "https://Example.com"; }, false},
      {"source over 1,024 bytes", [](DownloadRecord& r) { r.source = "https://" + std::string(1020, 'a') + ".com"; },
       false},
      {"revision 0", [](DownloadRecord& r) { r.revision = 0; }, false},
      {"created before 1970", [](DownloadRecord& r) { r.created_at = -1; }, false},
      {"relative staging", [](DownloadRecord& r) { r.staging = "part"; }, false},
      {"destination with a zero byte", [](DownloadRecord& r) { r.destination = std::string("/a\0b", 4); }, false},
      {"destination over 4,096 bytes", [](DownloadRecord& r) { r.destination = "/" + std::string(4096, 'a'); },
       false},
      {"destination of 4,096 bytes", [](DownloadRecord& r) { r.destination = "/" + std::string(4095, 'a'); }, true},
      {"writer without process", [](DownloadRecord& r) { r.writer->process = 0; }, false},
      {"writer without creation time", [](DownloadRecord& r) { r.writer->created = 0; }, false},
      {"completed without destination",
       [](DownloadRecord& r) {
         r.state = DownloadState::Completed;
         r.identity = FileIdentity{7, 42, 0, 100, std::nullopt};
       },
       false},
      {"completed without identity",
       [](DownloadRecord& r) {
         r.state = DownloadState::Completed;
         r.destination = "/home/u/Downloads/report.pdf";
       },
       false},
      {"completed",
       [](DownloadRecord& r) {
         r.state = DownloadState::Completed;
         r.destination = "/home/u/Downloads/report.pdf";
         r.identity = FileIdentity{7, 42, 0, 100, std::nullopt};
       },
       true},
  };
  for (const auto& c : cases) {
    auto r = valid_record();
    c.change(r);
    EXPECT_EQ(download_record_is_valid(r), c.valid) << c.what;
  }
}

TEST(DownloadRecords, PreferencesCheckDirectoryAndIdentity) {
  const std::string h16 = "0123456789ABCDEF";
  struct Case {
    std::optional<std::string> directory, identity;
    bool valid;
  };
  for (const auto& c : {
           Case{std::nullopt, std::nullopt, true},
           Case{"/home/u/Downloads", h16 + ":" + h16, true},
           Case{std::nullopt, h16 + ":" + h16 + h16, true},
           Case{"Downloads", std::nullopt, false},
           Case{std::string("/a\0", 3), std::nullopt, false},
           Case{std::nullopt, h16 + ":" + h16.substr(1), false},
           Case{std::nullopt, h16 + "-" + h16, false},
           Case{std::nullopt, "0123456789abcdeg:" + h16, false},
           Case{std::nullopt, h16 + ":" + h16 + h16.substr(1) + "0a", false},
       }) {
    EXPECT_EQ(download_preferences_are_valid({true, c.directory, c.identity}), c.valid)
        << c.directory.value_or("-") << " " << c.identity.value_or("-");
  }
}

TEST(DownloadRecords, ProgressBumpsTheRevisionOnlyOnChangeAndNeverWrapsIt) {
  struct Case {
    const char* what;
    DownloadState state;
    std::uint32_t revision;
    std::uint64_t received;
    bool total_known;
    std::uint64_t total;
    std::optional<std::uint32_t> result;
    std::uint64_t stored_received;
    std::optional<std::uint64_t> stored_total;
  };
  const Case cases[] = {
      {"more bytes", DownloadState::Receiving, 3, 20, false, 0, 4, 20, 100},
      {"more bytes and a total", DownloadState::Receiving, 3, 20, true, 120, 4, 20, 120},
      {"same bytes, no total", DownloadState::Receiving, 3, 10, false, 0, std::nullopt, 10, 100},
      {"same bytes, same total", DownloadState::Receiving, 3, 10, true, 100, std::nullopt, 10, 100},
      {"same bytes, new total", DownloadState::Receiving, 3, 10, true, 90, 4, 10, 90},
      {"paused", DownloadState::Paused, 3, 20, true, 120, std::nullopt, 10, 100},
      {"the last revision", DownloadState::Receiving, 0xFFFFFFFEu, 20, false, 0, 0xFFFFFFFFu, 20, 100},
      // The revision stays at the largest and never wraps to an older-looking one; the bytes still count.
      {"revision exhausted", DownloadState::Receiving, 0xFFFFFFFFu, 20, false, 0, 0xFFFFFFFFu, 20, 100},
      {"revision exhausted, nothing new", DownloadState::Receiving, 0xFFFFFFFFu, 10, false, 0, std::nullopt, 10, 100},
  };
  for (const auto& c : cases) {
    auto r = valid_record();
    r.state = c.state;
    r.revision = c.revision;
    EXPECT_EQ(download_progress_update(r, c.received, c.total_known, c.total), c.result) << c.what;
    EXPECT_EQ(r.revision, c.result.value_or(c.revision)) << c.what;
    EXPECT_EQ(r.received, c.stored_received) << c.what;
    EXPECT_EQ(r.total, c.stored_total) << c.what;
  }
}

TEST(DownloadRecords, ViewCarriesByteCountsAsText) {
  auto r = valid_record();
  r.received = 9'007'199'254'740'993u;  // beyond what a double holds exactly
  r.insecure = true;
  EXPECT_EQ(nomvel::json::write(download_view(r)),
            R"({"id":"01HZX3Y8J6W4QK5N2B7C9D0E1F","revision":"3","created_at":"1700000000000","filename":"report.pdf",)"
            R"("source":"https://example.com","source_is_context":false,"state":"receiving",)"
            R"("received":"9007199254740993","total":"100","error":null,"insecure":true})");

  const auto stored = nomvel::json::write(r);
  EXPECT_EQ(nomvel::json::read<DownloadRecord>(stored, nomvel::json::persisted), r);
}

TEST(DownloadRecords, TheDecisionSlotHandsOneReplyToOneReceiver) {
  DecisionSlot<int> slot;
  EXPECT_FALSE(slot.deliver(1));  // nobody waits: dropped
  std::vector<int> got;
  slot.wait_with([&](int reply) { got.push_back(reply); });
  std::thread other([&] { EXPECT_TRUE(slot.deliver(2)); });
  other.join();
  EXPECT_FALSE(slot.deliver(3));
  EXPECT_EQ(got, std::vector<int>{2});
}

// ---------------------------------------------------------------------------------------------------------------
// Site keys and sign-in credentials.

TEST(SiteKeys, AreMadeFromSchemeHostAndPort) {
  struct Case {
    const char* scheme;
    std::string host;
    bool has_port;
    std::uint16_t port;
    std::optional<SiteKey> key;
  };
  const Case cases[] = {
      {"HTTPS", "[::1]", false, 0, SiteKey{"https", "::1", 443}},
      {"http", "Example.COM..", false, 0, SiteKey{"http", "example.com", 80}},
      {"https", "a.com", true, 0, SiteKey{"https", "a.com", 443}},
      {"https", "a.com", true, 8443, SiteKey{"https", "a.com", 8443}},
      {"ftp", "a.com", true, 21, SiteKey{"ftp", "a.com", 21}},
      {"ftp", "a.com", false, 21, std::nullopt},
      {"ftp", "a.com", true, 0, std::nullopt},
      {"https", "", false, 0, std::nullopt},
      {"https", "[]", false, 0, std::nullopt},
      {"https", "...", false, 0, std::nullopt},
      {"https", "a b", false, 0, std::nullopt},
      {"https", "a\xC2\xA0" "b", false, 0, std::nullopt},
      {"https", "a\xE3\x80\x80" "b", false, 0, std::nullopt},
      {"https", "a\xC2\x85" "b", false, 0, std::nullopt},
      {"https", "a\xFF", false, 0, std::nullopt},
      {"https", std::string(255, 'a'), false, 0, SiteKey{"https", std::string(255, 'a'), 443}},
      {"https", std::string(256, 'a'), false, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(make_site_key(c.scheme, c.host, c.has_port, c.port), c.key) << c.host;
}

TEST(SiteKeys, ComeFromHttpUrlsAndPrintWithoutDefaultPorts) {
  for (const auto& [text, key] : std::vector<std::pair<const char*, std::optional<SiteKey>>>{
           {"https://Example.com:8443/x", SiteKey{"https", "example.com", 8443}},
           {"https://example.com:443/x", SiteKey{"https", "example.com", 443}},
           {"http://[::1]/", SiteKey{"http", "::1", 80}},
           {"ftp://example.com/", std::nullopt},
           {"file:///tmp/x", std::nullopt},
       }) {
    EXPECT_EQ(site_key_of_url(*nomvel::url::parse(text)), key) << text;
  }
  for (const auto& [key, text] : std::vector<std::pair<SiteKey, const char*>>{
           {{"https", "::1", 443}, "[::1]"},
           {{"https", "::1", 8443}, "[::1]:8443"},
           {{"http", "example.com", 80}, "example.com"},
           {{"http", "example.com", 443}, "example.com:443"},
           {{"ftp", "example.com", 21}, "example.com:21"},
       }) {
    EXPECT_EQ(site_key_text(key), text);
  }
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("HTTP"), std::nullopt);
}

TEST(SignInCredentials, RefusedTextsAreWipedAndAcceptedOnesTaken) {
  struct Case {
    std::string user, password;
    bool ok;
  };
  const Case cases[] = {
      {"me", "secret", true},
      {"me", "", true},
      {std::string(1024, 'u'), std::string(1024, 'p'), true},
      {std::string(1025, 'u'), "secret", false},
      {"", "secret", false},
      {"me", std::string(1025, 'p'), false},
      {std::string("m\0e", 3), "secret", false},
      {"me", std::string("se\0cret", 7), false},
  };
  for (const auto& c : cases) {
    auto user = c.user;
    auto password = c.password;
    const auto taken = check_sign_in_credentials(user, password);
    EXPECT_EQ(taken.has_value(), c.ok) << c.user.size();
    if (taken) {
      EXPECT_EQ(taken->user_name, c.user);
      EXPECT_EQ(taken->password, c.password);
    }
    // Either way the caller's texts hold only zero bytes now, at their full length.
    EXPECT_EQ(user, std::string(c.user.size(), '\0'));
    EXPECT_EQ(password, std::string(c.password.size(), '\0'));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The stored form.

constexpr std::string_view kHead =
    R"({"id":"01HZX3Y8J6W4QK5N2B7C9D0E1F","session":"01HZX3Y8J6W4QK5N2B7C9D0E1G","revision":3,)"
    R"("created_at":1700000000000,"filename":"report.pdf","source":"https://example.com",)";

DownloadRecord full_record() {
  DownloadRecord r = valid_record();
  r.state = DownloadState::Completed;
  r.received = 100;
  r.error = downloads::DownloadError::DiskFull;
  r.destination = "/home/u/Downloads/report.pdf";
  r.staging_identity = FileIdentity{7, 42, 0, 100, std::array<std::int64_t, 2>{133'000'000'000'000'000, 0}};
  r.identity = FileIdentity{7, 43, 1, 100, std::nullopt};
  return r;
}

// The record with every optional field absent.
DownloadRecord bare_record(DownloadState state) {
  DownloadRecord r = full_record();
  r.state = state;
  r.total.reset();
  r.error.reset();
  r.destination.reset();
  r.staging.reset();
  r.staging_identity.reset();
  r.identity.reset();
  r.writer.reset();
  return r;
}

TEST(DownloadRecordJson, WritesEveryFieldInOrderAndInsecureOnlyWhenTrue) {
  auto r = full_record();
  const std::string body =
      R"("source_is_context":false,"state":"completed","received":100,"total":100,"error":"disk_full",)"
      R"("destination":"/home/u/Downloads/report.pdf","staging":"/home/u/Downloads/.report.pdf.part",)"
      R"("staging_identity":{"volume":7,"file":42,"file_high":0,"bytes":100,"modified":[133000000000000000,0]},)"
      R"("identity":{"volume":7,"file":43,"file_high":1,"bytes":100,"modified":null},)"
      R"("writer":{"process":1234,"created":77},"writer_released":false)";
  EXPECT_EQ(nomvel::json::write(r), std::string(kHead) + body + "}");
  EXPECT_EQ(nomvel::json::read<DownloadRecord>(nomvel::json::write(r), nomvel::json::persisted), r);
  r.insecure = true;
  EXPECT_EQ(nomvel::json::write(r), std::string(kHead) + body + R"(,"insecure":true})");
  EXPECT_EQ(nomvel::json::read<DownloadRecord>(nomvel::json::write(r), nomvel::json::persisted), r);

  const DownloadRecord bare = bare_record(DownloadState::Interrupted);
  EXPECT_EQ(nomvel::json::write(bare),
            std::string(kHead) +
                R"("source_is_context":false,"state":"interrupted","received":100,"total":null,"error":null,)"
                R"("destination":null,"staging":null,"staging_identity":null,"identity":null,"writer":null,)"
                R"("writer_released":false})");
}

TEST(DownloadRecordJson, ReadsDefaultsAndRefusesWhatDoesNotMatch) {
  const DownloadRecord minimal = bare_record(DownloadState::Receiving);
  EXPECT_EQ(nomvel::json::read<DownloadRecord>(std::string(kHead) + R"("state":"receiving","received":100})",
                                               nomvel::json::persisted),
            minimal);
  EXPECT_EQ(nomvel::json::read<DownloadRecord>(
                std::string(kHead) + R"("state":"receiving","received":100,"insecure":true})", nomvel::json::persisted)
                ->insecure,
            true);
  const DownloadRecord completed = bare_record(DownloadState::Completed);
  EXPECT_EQ(nomvel::json::read<DownloadRecord>(std::string(kHead) + R"("state":{"completed":null},"received":100})",
                                               nomvel::json::persisted),
            completed);

  struct Case {
    const char* tail;
    const char* message;
  };
  static constexpr Case kRefused[] = {
      {R"("received":100})", "missing field `state`"},
      {R"("state":"Completed","received":100})",
       "unknown variant `Completed`, expected one of `pending`, `receiving`, `paused`, `held`, `cancelling`, "
       "`finalizing`, `completed`, `cancelled`, `interrupted`, `failed`"},
      {R"("state":"paused","received":100,"url":"https://example.com/a"})",
       "unknown field `url`, expected one of `id`, `session`, `revision`, `created_at`, `filename`, `source`, "
       "`source_is_context`, `state`, `received`, `total`, `error`, `destination`, `staging`, `staging_identity`, "
       "`identity`, `writer`, `writer_released`, `insecure`"},
      {R"("state":"paused","received":100,"writer":{"process":1,"handle":2}})",
       "unknown field `handle`, expected `process` or `created`"},
      {R"("state":"paused","received":100,"identity":{"volume":1,"file":2}})", "missing field `bytes`"},
      {R"("state":"paused","received":100,"identity":"7:42"})",
       R"(invalid type: string "7:42", expected struct FileIdentity)"},
      {R"("state":"paused","received":100,"identity":{"volume":1,"file":2,"bytes":3,"modified":[1]}})",
       "invalid length 1, expected a tuple of size 2"},
  };
  for (const Case& c : kRefused) {
    EXPECT_EQ(json_refusals::refusal_of(
                  nomvel::json::read<DownloadRecord>(std::string(kHead) + c.tail, nomvel::json::persisted)),
              c.message)
        << c.tail;
  }
}

TEST(DownloadRecordJson, FileIdentityDefaultsItsHighBitsAndReadsTheArrayForm) {
  EXPECT_EQ(nomvel::json::read<FileIdentity>(R"({"volume":1,"file":2,"bytes":3})", nomvel::json::persisted),
            (FileIdentity{1, 2, 0, 3, std::nullopt}));
  EXPECT_EQ(nomvel::json::read<FileIdentity>(R"([1,2,5,3,[9,0]])", nomvel::json::persisted),
            (FileIdentity{1, 2, 5, 3, std::array<std::int64_t, 2>{9, 0}}));
  EXPECT_EQ(json_refusals::refusal_of(nomvel::json::read<FileIdentity>(R"([1,2])", nomvel::json::persisted)),
            "invalid length 3, expected struct FileIdentity with 5 elements");
  EXPECT_EQ(json_refusals::refusal_of(nomvel::json::read<DownloadWriter>(R"([1])", nomvel::json::persisted)),
            "invalid length 1, expected struct DownloadWriter with 2 elements");
}

TEST(DownloadRecordJson, PreferencesWriteEveryFieldAndRefuseUnknownOnes) {
  const DownloadPreferences p{true, "/home/u/Downloads", "00000000000000aa:00000000000000bb"};
  const std::string text = nomvel::json::write(p);
  EXPECT_EQ(text, R"({"ask_destination":true,"directory":"/home/u/Downloads",)"
                  R"("directory_identity":"00000000000000aa:00000000000000bb"})");
  EXPECT_EQ(nomvel::json::read<DownloadPreferences>(text, nomvel::json::persisted), p);
  EXPECT_EQ(nomvel::json::read<DownloadPreferences>(R"({"ask_destination":false})", nomvel::json::persisted),
            DownloadPreferences{});
  EXPECT_EQ(json_refusals::refusal_of(nomvel::json::read<DownloadPreferences>(R"({"ask_destination":false,"zoom":1})",
                                                                              nomvel::json::persisted)),
            "unknown field `zoom`, expected one of `ask_destination`, `directory`, `directory_identity`");
}

// The identities come from the running system: this test file and this very process.
TEST(DownloadRecordJson, CapturesTheIdentityOfAnOpenFileAndOfALiveProcess) {
  const std::string path = ::testing::TempDir() + "download_capture_probe";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("twelve bytes", f);
    std::fclose(f);
  }
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto identity = capture_file_identity(fd);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ::close(fd);
  std::remove(path.c_str());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->volume, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(identity->file, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(identity->file_high, 0u);
  EXPECT_EQ(identity->bytes, 12u);
  ASSERT_TRUE(identity->modified);
  // After 2001 in file time, and the second number always 0.
  EXPECT_GT((*identity->modified)[0], 126'000'000'000'000'000);
  EXPECT_EQ((*identity->modified)[1], 0);
  EXPECT_FALSE(capture_file_identity(-1));

  const auto self = capture_download_writer(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->process, static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(self->created, 0u);
  EXPECT_EQ(capture_download_writer(static_cast<std::uint32_t>(::getpid())), self);
  EXPECT_FALSE(capture_download_writer(0));
}

}  // namespace downloads_test
