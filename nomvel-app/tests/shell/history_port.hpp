#pragma once
// A store port that serves a history of `rows` generated visits in pages, newest first, with failures to inject;
// shared by the export test and its benchmark.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app::test_support {

class HistoryPort final : public AppStorePort {
 public:
  explicit HistoryPort(std::int64_t rows, std::string url = "https://a.example/", std::string title = "A")
      : rows_(rows), url_(std::move(url)), title_(std::move(title)) {}

  std::expected<std::vector<HistoryPageVisit>, HistoryPageReadFailure> read_history_export_page(
      core::ids::ProfileId, const HistoryPageQuery& query) override {
    const auto before = query.before;
    const auto limit = query.limit;
    reads.push_back(before);
    if (!failures.empty()) {
      const auto failure = failures.front();
      failures.pop_front();
      if (failure) return std::unexpected(*failure);
    }
    std::vector<HistoryPageVisit> page;
    // Row ids run from `rows` down to 1; row n was visited at second n.
    for (std::int64_t id = before.value_or(rows_ + 1) - 1; id >= 1 && page.size() < limit; --id) {
      page.push_back(HistoryPageVisit{id, url_, title_, id});
    }
    return page;
  }

  // One entry per read, in order: a failure, or nothing for a read served normally.
  std::deque<std::optional<HistoryPageReadFailure>> failures;
  std::vector<std::optional<std::int64_t>> reads;

 private:
  std::int64_t rows_;
  std::string url_;
  std::string title_;
};

}  // namespace nomvel::app::test_support
