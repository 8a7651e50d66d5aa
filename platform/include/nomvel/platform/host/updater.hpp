#pragma once
// The host's updater as the update commands call it: ask whether a newer version is offered, download it, and have
// it installed when the program exits. The calls block; callers make them on the blocking pool, never on the main
// thread. Until the program's update service exists, the stand-in answers that no update is offered.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace nomvel::platform::host {

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string date;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// Bytes received so far and the total, when known.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  virtual ~Updater() = default;
  // The offer, or nothing when this version is current; an error text when the check failed.
  virtual std::expected<std::optional<UpdateOffer>, std::string> check() = 0;
  virtual std::expected<void, std::string> download(const UpdateOffer& offer, DownloadProgress progress) = 0;
  // Installs the downloaded update once the program has exited.
  virtual std::expected<void, std::string> install_on_exit() = 0;
};

// The stand-in: never an offer; downloading or installing is refused, as there is nothing to take.
class NoUpdateUpdater final : public Updater {
 public:
  std::expected<std::optional<UpdateOffer>, std::string> check() override { return std::nullopt; }
  std::expected<void, std::string> download(const UpdateOffer&, DownloadProgress) override {
    return std::unexpected("no update was offered");
  }
  std::expected<void, std::string> install_on_exit() override {
    return std::unexpected("no update was downloaded");
  }
};

}  // namespace nomvel::platform::host
