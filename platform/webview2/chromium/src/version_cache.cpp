/*
 * Stores a program's version text in a small file and returns it while the program file is
 * unchanged. A record consists of a fixed header, a key describing the program file, and the text.
 * Reading rebuilds the key from the file's present state and requires the record to begin with it;
 * writing goes through a staged file that is renamed into place.
 */
#include "version_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>

#include "nomvel/platform/cdp/browser_arguments.hpp"
#include "nomvel/platform/file_system.hpp"

namespace nomvel::platform::webview2::chromium {

namespace {

constexpr std::string_view kRecordHeader = "nomvel browser version 1\n";

std::string record_name(const std::string& binary) {
  // 16 hexadecimal digits and the terminating zero.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(binary));
  return "nomvel-browser-version-" + std::string(hash);
}

bool usable_folder(const std::string& folder) { return !folder.empty() && folder.front() == '/'; }

}  // namespace

std::optional<std::string> version_record_key(const std::string& binary) {
  struct stat file{};
  if (::stat(binary.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  // The path comes last and is closed by a newline, so the text starts right after it. As the path
  // is part of the key, two programs whose hashes coincide cannot read each other's text.
  return std::to_string(file.st_dev) + " " + std::to_string(file.st_ino) + " " + std::to_string(file.st_size) + " " +
         std::to_string(file.st_mtim.tv_sec) + "." + std::to_string(file.st_mtim.tv_nsec) + " " +
         std::to_string(file.st_ctim.tv_sec) + "." + std::to_string(file.st_ctim.tv_nsec) + " " + binary + "\n";
}

std::optional<std::string> kept_version_text(const std::string& folder, const std::string& binary) {
  if (!usable_folder(folder)) return std::nullopt;
  const auto key = version_record_key(binary);
  if (!key) return std::nullopt;
  auto file = real_file_system().open(folder + "/" + record_name(binary), OpenMode::read);
  if (!file) return std::nullopt;
  struct stat record{};
  // Checked on the open descriptor, so the answers concern the very file that is read below.
  if (::fstat(file->fd(), &record) != 0 || !S_ISREG(record.st_mode) || record.st_uid != ::geteuid() ||
      (record.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  const std::string expected = std::string(kRecordHeader) + *key;
  // One byte beyond the largest valid record is requested, so an overlong text shows up as too
  // long instead of being cut to fit.
  auto content = file->read_up_to(expected.size() + cdp::kMaxVersionTextBytes + 1);
  if (!content || !content->starts_with(expected)) return std::nullopt;
  std::string text = content->substr(expected.size());
  if (text.empty() || text.size() > cdp::kMaxVersionTextBytes) return std::nullopt;
  return text;
}

void keep_version_text(const std::string& folder, const std::string& binary, const std::string& key,
                       std::string_view text) {
  if (!usable_folder(folder) || text.empty() || text.size() > cdp::kMaxVersionTextBytes) return;
  // A file that can no longer be read yields nullopt, which also differs from the key.
  if (version_record_key(binary) != key) return;
  static std::atomic<unsigned> serial{0};
  const std::string record = folder + "/" + record_name(binary);
  // Process id and serial keep concurrent writers, in this process or another, on separate staged
  // files.
  const std::string staged = folder + "/." + record_name(binary) + "." + std::to_string(::getpid()) + "." +
                             std::to_string(serial.fetch_add(1));
  FileSystem& files = real_file_system();
  auto file = files.open(staged, OpenMode::create_new);
  if (!file) return;
  const bool written = ::fchmod(file->fd(), 0600) == 0 && file->write_all(std::string(kRecordHeader) + key) &&
                       file->write_all(text);
  file->close();
  // Readers find either the old record or the complete new one; a staged file that did not make it
  // is removed.
  if (!written || !files.rename_file(staged, record)) (void)files.remove_file(staged);
}

}  // namespace nomvel::platform::webview2::chromium
