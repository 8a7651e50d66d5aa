#pragma once
// Scripted stand-ins for what the run handle asks of its neighbours: the run's control, the site lookups and the
// folder screening. Each answers from a script the test writes and records what it was asked.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/seams/folder_screening.hpp"
#include "nomvel/app/work_lead/seams/run_control.hpp"
#include "nomvel/app/work_lead/seams/site_names.hpp"
#include "nomvel/app/work_lead/seams/store_road.hpp"
#include "nomvel/platform/clock.hpp"

namespace work_run_seams {

namespace seams = nomvel::app::work_lead::seams;

// Answers each control check with the next scripted answer (nothing: unconfirmed), then with `otherwise`.
class ScriptedRunControl final : public seams::RunControl {
 public:
  asio::awaitable<std::optional<std::uint8_t>> check_run_ownership() override {
    ++checks;
    std::lock_guard lock(mutex_);
    if (script.empty()) co_return otherwise;
    const std::optional<std::uint8_t> answer = script.front();
    script.pop_front();
    co_return answer;
  }
  nomvel::platform::Clock::time_point run_deadline() override { return deadline; }

  std::deque<std::optional<std::uint8_t>> script;
  std::optional<std::uint8_t> otherwise = nomvel::app::work_lead::kRunGoesOn;
  nomvel::platform::Clock::time_point deadline = nomvel::platform::Clock::time_point::max();
  std::atomic<int> checks{0};

 private:
  std::mutex mutex_;
};

// Known apps by name; the site of an address is its host lower-cased with a leading "www." dropped and, past two
// labels, only the last two kept: enough of the public-suffix rule for the names the tests write.
class FakeSiteNames final : public seams::SiteNames {
 public:
  struct App {
    std::string name;
    std::string host;
  };
  std::vector<App> apps;

  std::vector<std::string> known_app_hosts_in_text(std::string_view text) override {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::vector<std::string> hosts;
    for (const App& app : apps) {
      if (has_word(lower, app.name) && std::find(hosts.begin(), hosts.end(), app.host) == hosts.end()) {
        hosts.push_back(app.host);
      }
    }
    return hosts;
  }

  std::optional<std::string> registrable_site_of_url(std::string_view url) override {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view host = url.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#:"));
    if (host.empty() || host.find('.') == std::string_view::npos) return std::nullopt;
    std::string out(host);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::size_t last = out.rfind('.');
    const std::size_t before = out.rfind('.', last - 1);
    if (before != std::string::npos) out = out.substr(before + 1);
    return out;
  }

 private:
  static bool has_word(const std::string& text, const std::string& word) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      const bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
      const std::size_t end = at + word.size();
      const bool ends = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
      if (starts && ends) return true;
    }
    return false;
  }
};

// Grants every path that does not begin with "/refused"; records each list it screened.
class FakeFolderScreening final : public seams::FolderScreening {
 public:
  seams::ScreenedFolders screen_work_folder_grants(const std::vector<std::string>& paths) override {
    screened.push_back(paths);
    seams::ScreenedFolders out;
    for (const std::string& path : paths) (path.starts_with("/refused") ? out.refused : out.granted).push_back(path);
    return out;
  }
  std::vector<std::vector<std::string>> screened;
};

// Answers admissions, reads and suspension commands from scripts, then admits, gives an empty run state and takes
// the command; gives the sources of its Work; notes when each admission was asked on the test's clock.
class ScriptedStoreRoad final : public seams::RunStoreRoad {
 public:
  explicit ScriptedStoreRoad(nomvel::platform::Clock& clock) : clock_(clock) {}

  asio::awaitable<seams::StoreAdmissionAnswer> try_store_admission() override {
    admissions_at.push_back(clock_.now());
    if (admissions.empty()) co_return seams::StoreAdmissionAnswer{};
    seams::StoreAdmissionAnswer answer = admissions.front();
    admissions.pop_front();
    co_return answer;
  }
  asio::awaitable<std::optional<std::vector<seams::RunStepView>>> read_run_state() override {
    ++reads;
    if (states.empty()) co_return std::vector<seams::RunStepView>{};
    auto state = states.front();
    states.pop_front();
    co_return state;
  }
  // Sources as the test's Work keeps them.
  asio::awaitable<std::optional<seams::StoredSource>> read_stored_source(nomvel::core::work::ids::WorkArtifactId read,
                                                                         std::uint16_t item) override {
    source_reads.emplace_back(read, item);
    co_return nomvel::app::work_lead::stored_source_in_work(work, read, item);
  }
  asio::awaitable<seams::StoreCommandAnswer> submit_suspension(nomvel::core::work::ids::WorkCommandId command,
                                                               std::int64_t wall_ms) override {
    commands.push_back(command);
    wall_times.push_back(wall_ms);
    if (answers.empty()) co_return seams::StoreCommandAnswer::Done;
    const seams::StoreCommandAnswer answer = answers.front();
    answers.pop_front();
    co_return answer;
  }

  std::deque<seams::StoreAdmissionAnswer> admissions;
  std::deque<std::optional<std::vector<seams::RunStepView>>> states;
  std::deque<seams::StoreCommandAnswer> answers;
  std::vector<nomvel::platform::Clock::time_point> admissions_at;
  std::vector<nomvel::core::work::ids::WorkCommandId> commands;
  std::vector<std::int64_t> wall_times;
  int reads = 0;
  nomvel::core::work::runtime::WorkRuntimeProjection work;
  std::vector<std::pair<nomvel::core::work::ids::WorkArtifactId, std::uint16_t>> source_reads;

 private:
  nomvel::platform::Clock& clock_;
};

}  // namespace work_run_seams
