#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nomvel/core/download_records.hpp"
#include "nomvel/core/download_response.hpp"
#include "nomvel/core/downloads_call.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/json/registry.hpp"
#include "refusal_of.hpp"

namespace nomvel::core::downloads {
namespace download_records_test {

using json::read;
using json::write;

TEST(DownloadReplies, ErrorIsOneOfTwentyThreeStrings) {
  const std::pair<DownloadError, std::string_view> values[] = {
      {DownloadError::Invalid, "invalid"},
      {DownloadError::Unavailable, "unavailable"},
      {DownloadError::Unsupported, "unsupported"},
      {DownloadError::Capacity, "capacity"},
      {DownloadError::Storage, "storage"},
      {DownloadError::Destination, "destination"},
      {DownloadError::Permission, "permission"},
      {DownloadError::Network, "network"},
      {DownloadError::ConnectionLost, "connection_lost"},
      {DownloadError::Timeout, "timeout"},
      {DownloadError::Authentication, "authentication"},
      {DownloadError::Certificate, "certificate"},
      {DownloadError::Server, "server"},
      {DownloadError::Source, "source"},
      {DownloadError::FileBusy, "file_busy"},
      {DownloadError::FileTooLarge, "file_too_large"},
      {DownloadError::Integrity, "integrity"},
      {DownloadError::Runtime, "runtime"},
      {DownloadError::DiskFull, "disk_full"},
      {DownloadError::Protection, "protection"},
      {DownloadError::MissingFile, "missing_file"},
      {DownloadError::ChangedFile, "changed_file"},
      {DownloadError::Cancelled, "cancelled"},
  };
  for (const auto& [value, name] : values) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    EXPECT_EQ(write(value), quoted);
    EXPECT_EQ(read<DownloadError>(quoted, nomvel::json::persisted), value);
  }
  const std::string expected =
      ", expected one of `invalid`, `unavailable`, `unsupported`, `capacity`, `storage`, `destination`, `permission`, "
      "`network`, `connection_lost`, `timeout`, `authentication`, `certificate`, `server`, `source`, `file_busy`, "
      "`file_too_large`, `integrity`, `runtime`, `disk_full`, `protection`, `missing_file`, `changed_file`, "
      "`cancelled`";
  const std::pair<const char*, std::string> refused[] = {
      {R"("DiskFull")", "unknown variant `DiskFull`" + expected},
      {R"("diskFull")", "unknown variant `diskFull`" + expected},
      {R"("canceled")", "unknown variant `canceled`" + expected},
      {"22", "expected value"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<DownloadError>(text, nomvel::json::persisted)), message) << text;
  }
}

TEST(DownloadReplies, CleanupAlwaysWritesItsError) {
  EXPECT_EQ(write(DownloadCleanup{}), R"({"running":false,"error":null})");
  EXPECT_EQ(write(DownloadCleanup{true, DownloadError::DiskFull}), R"({"running":true,"error":"disk_full"})");
  EXPECT_EQ(read<DownloadCleanup>(R"({"running":true,"since":"1"})", nomvel::json::persisted),
            (DownloadCleanup{true, std::nullopt}));
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<DownloadCleanup>(R"({"error":null})", nomvel::json::persisted)),
            "missing field `running`");
}

DownloadView view() {
  return {"01HZX3Y8J6W4QK5N2B7C9D0E1F", 7, 1700000000000, "a.zip", "https://example.com", false,
          DownloadState::Interrupted, 5, std::nullopt, DownloadError::ConnectionLost, false};
}

constexpr std::string_view kViewJson =
    R"({"id":"01HZX3Y8J6W4QK5N2B7C9D0E1F","revision":"7","created_at":"1700000000000","filename":"a.zip",)"
    R"("source":"https://example.com","source_is_context":false,"state":"interrupted","received":"5","total":null,)"
    R"("error":"connection_lost","insecure":false})";

TEST(DownloadReplies, ResponsesWriteEveryKey) {
  const std::string v(kViewJson);
  const std::pair<std::string, std::string> cases[] = {
      {write(DownloadResponse{response::Updates{}}),
       R"({"kind":"updates","entries":[],"removed":[],"cleanup":{"running":false,"error":null}})"},
      {write(DownloadResponse{response::Updates{{view()}, {"01HZX3Y8J6W4QK5N2B7C9D0E1G"}, {true, std::nullopt}}}),
       R"({"kind":"updates","entries":[)" + v +
           R"(],"removed":["01HZX3Y8J6W4QK5N2B7C9D0E1G"],"cleanup":{"running":true,"error":null}})"},
      {write(DownloadResponse{response::Page{}}),
       R"({"kind":"page","entries":[],"next":null,"supported":false,"cleanup":{"running":false,"error":null}})"},
      {write(DownloadResponse{response::Page{{view()}, "c", true, {false, DownloadError::Storage}}}),
       R"({"kind":"page","entries":[)" + v +
           R"(],"next":"c","supported":true,"cleanup":{"running":false,"error":"storage"}})"},
      {write(DownloadResponse{response::Preferences{{false, std::nullopt, std::nullopt}, true, true}}),
       R"({"kind":"preferences","preferences":{"ask_destination":false,"directory":null,"directory_identity":null},)"
       R"("supported":true,"site_downloads_require_confirmation":true})"},
      {write(DownloadResponse{response::Accepted{}}), R"({"kind":"accepted"})"},
      {write(DownloadResponse{response::Applied{}}), R"({"kind":"applied"})"},
      {write(DownloadResponse{response::Error{DownloadError::Cancelled}}), R"({"kind":"error","error":"cancelled"})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(DownloadReplies, ReadingDefaultsAndRefusals) {
  std::string without_context(kViewJson);
  without_context.erase(without_context.find(R"("source_is_context":false,)"), 26);
  const auto read_view = read<DownloadView>(without_context, nomvel::json::persisted);
  ASSERT_TRUE(read_view) << read_view.error().to_string();
  EXPECT_EQ(*read_view, view());
  EXPECT_EQ(read<DownloadView>(std::string(kViewJson), nomvel::json::persisted), view());

  const auto stored =
      read<DownloadPreferences>(R"({"ask_destination":true,"directory":"/home/u/Downloads"})", nomvel::json::persisted);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (DownloadPreferences{true, "/home/u/Downloads", std::nullopt}));
  EXPECT_EQ(write(*stored), R"({"ask_destination":true,"directory":"/home/u/Downloads","directory_identity":null})");

  EXPECT_EQ(read<DownloadResponse>(R"({"kind":"accepted","entries":[]})", nomvel::json::persisted),
            DownloadResponse{response::Accepted{}});
  const std::pair<const char*, const char*> refused[] = {
      {R"({"kind":"Accepted"})",
       "unknown variant `Accepted`, expected one of `updates`, `page`, `preferences`, `accepted`, `applied`, `error`"},
      {R"({"kind":"updates","entries":[],"removed":[]})", "missing field `cleanup`"},
      {R"({"kind":"error","error":"DiskFull"})",
       "unknown variant `DiskFull`, expected one of `invalid`, `unavailable`, `unsupported`, `capacity`, `storage`, "
       "`destination`, `permission`, `network`, `connection_lost`, `timeout`, `authentication`, `certificate`, "
       "`server`, `source`, `file_busy`, `file_too_large`, `integrity`, `runtime`, `disk_full`, `protection`, "
       "`missing_file`, `changed_file`, `cancelled`"},
      {R"("applied")", R"(invalid type: string "applied", expected internally tagged enum DownloadResponse)"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<DownloadResponse>(text, nomvel::json::persisted)), message)
        << text;
  }
  std::string numeric_revision(kViewJson);
  numeric_revision.replace(numeric_revision.find(R"("7")"), 3, "7");
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(read<DownloadView>(numeric_revision, nomvel::json::persisted)),
            "invalid type: integer `7`, expected a string");
}

TEST(DownloadReplies, RegistryEntries) {
  json::Registry r;
  r.add<DownloadResponse>();
  const auto* view_entry = r.find("nomvel_core::downloads::DownloadView");
  ASSERT_TRUE(view_entry);
  std::vector<std::string> fields;
  for (const auto& f : view_entry->fields) fields.push_back(f.name + ": " + f.type.to_string());
  EXPECT_EQ(fields, (std::vector<std::string>{"id: string", "revision: string", "created_at: string",
                                              "filename: string", "source: string", "source_is_context: bool",
                                              "state: nomvel_core::downloads::DownloadState", "received: string",
                                              "total: optional<string>",
                                              "error: optional<nomvel_core::downloads::DownloadError>",
                                              "insecure: bool"}));
  const auto* preferences = r.find("nomvel_core::downloads::DownloadPreferences");
  ASSERT_TRUE(preferences);
  EXPECT_EQ(preferences->doc,
            " The default saves straight to the system Downloads folder, as other\n browsers do; asking first is a "
            "choice people opt into.");
  ASSERT_EQ(preferences->fields.size(), 3u);
  EXPECT_EQ(preferences->fields[2].doc, " Read-only native directory identity; only the OS picker can mint it.");
  EXPECT_EQ(preferences->fields[2].attributes, (std::vector<json::Attribute>{{"default", std::nullopt}}));
  EXPECT_TRUE(preferences->fields[1].attributes.empty());
  const auto* response_entry = r.find("nomvel_core::downloads::DownloadResponse");
  ASSERT_TRUE(response_entry);
  std::vector<std::string> variants;
  for (const auto& v : response_entry->variants) variants.push_back(v.name);
  EXPECT_EQ(variants,
            (std::vector<std::string>{"Updates", "Page", "Preferences", "Accepted", "Applied", "Error"}));
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());
}

TEST(DownloadCallJson, UnitCallsReadPastAnyOtherKeys) {
  const std::pair<std::string_view, DownloadCall> cases[] = {
      {R"({"kind":"updates","id":"x","limit":3})", call::Updates{}},
      {R"({"since":"1","kind":"retry_cleanup"})", call::RetryCleanup{}},
      {R"({"kind":"clear","since":1})", call::Clear{}},
      {R"({"kind":"preferences","directory":"/tmp"})", call::Preferences{}},
      {R"({"kind":"choose_directory","directory_identity":"a:b","enabled":true})", call::ChooseDirectory{}},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(read<DownloadCall>(text, nomvel::json::persisted), value) << text;
}

TEST(DownloadCallJson, TheInternalVariantIsSkippedBothWaysInTheRegistry) {
  json::Registry r;
  r.add<DownloadCall>();
  const auto* entry = r.find("nomvel_core::downloads::DownloadCall");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->variants.size(), 16u);
  const auto& since = entry->variants[12];
  EXPECT_EQ(since.name, "ClearSince");
  const auto has = [&](std::string_view key) {
    return std::any_of(since.attributes.begin(), since.attributes.end(),
                       [&](const json::Attribute& a) { return a.key == key; });
  };
  EXPECT_TRUE(has("never_written"));
  EXPECT_TRUE(has("never_read"));
}

}  // namespace
}  // namespace nomvel::core::downloads
