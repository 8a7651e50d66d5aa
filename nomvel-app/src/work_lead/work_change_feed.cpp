#include "nomvel/app/work_lead/work_change_feed.hpp"

#include <asio/steady_timer.hpp>

#include "nomvel/app/work/work_changes.hpp"
#include "nomvel/app/work_context/run_services.hpp"

namespace nomvel::app::work_lead {

namespace {

class WorkChangeFeed final : public seams::WorkChangeSubscription {
 public:
  WorkChangeFeed(core::work::ids::WorkId work, std::chrono::steady_clock::duration longest)
      : receiver_(work::subscribe_work_changes(work)), longest_(longest) {}

  // A closed channel counts as changed for good; the feed then only paces the looks.
  asio::awaitable<void> next_change() override {
    co_await work_context::wait_for_work_change<asio::steady_timer>(receiver_, longest_);
  }
  bool change_pending() override { return work::work_change_pending(receiver_); }

 private:
  work::WorkChangeReceiver receiver_;
  std::chrono::steady_clock::duration longest_;
};

}  // namespace

std::unique_ptr<seams::WorkChangeSubscription> work_change_feed(core::work::ids::WorkId work,
                                                                std::chrono::steady_clock::duration longest) {
  return std::make_unique<WorkChangeFeed>(work, longest);
}

}  // namespace nomvel::app::work_lead
