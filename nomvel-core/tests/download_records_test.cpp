#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/download_records.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::downloads {
namespace {

using json::read;
using json::write;

TEST(DownloadRecords, ErrorIsOneOfTwentyThreeStrings) {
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
    EXPECT_EQ(read<DownloadError>(quoted), value);
  }
  for (const char* text : {R"("DiskFull")", R"("diskFull")", R"("canceled")", "22"}) {
    EXPECT_FALSE(read<DownloadError>(text)) << text;
  }
}

TEST(DownloadRecords, CleanupAlwaysWritesItsError) {
  EXPECT_EQ(write(DownloadCleanup{}), R"({"running":false,"error":null})");
  EXPECT_EQ(write(DownloadCleanup{true, DownloadError::DiskFull}), R"({"running":true,"error":"disk_full"})");
  EXPECT_EQ(read<DownloadCleanup>(R"({"running":true,"since":"1"})"), (DownloadCleanup{true, std::nullopt}));
  EXPECT_FALSE(read<DownloadCleanup>(R"({"error":null})"));
}

}  // namespace
}  // namespace nomvel::core::downloads
