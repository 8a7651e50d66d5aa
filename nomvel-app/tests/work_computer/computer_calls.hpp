#pragma once
// A run that records every operation a computer tool asks of it, a change flow that keeps the proposals handed to
// it, and the loop that carries one tool call to its end, for the dispatch and helper tests.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_computer/dispatch.hpp"

namespace nomvel::app::work_computer::testing {

struct FinishedStep {
  core::work::runtime::WorkStepStatus status;
  std::optional<ToolStepOutcome> outcome;
  std::string note;
};

class RecordingHost final : public ComputerToolHost {
 public:
  std::optional<std::string> recovery_scope() override {
    note("recovery_scope");
    return scope;
  }
  asio::awaitable<std::expected<core::work::ids::WorkStepId, ToolHostFailure>> begin_tool_step(
      ToolStepDetail detail, std::optional<PendingChangeRecord> proposal) override {
    note("begin_tool_step");
    if (refuse_begin) co_return std::unexpected(ToolHostFailure::NotRecorded);
    begun.push_back(std::move(detail));
    proposals.push_back(std::move(proposal));
    co_return core::work::ids::WorkStepId();
  }
  asio::awaitable<std::expected<std::optional<std::string>, ToolHostFailure>> finish_tool_step(
      core::work::ids::WorkStepId, core::work::runtime::WorkStepStatus status, std::optional<ToolStepOutcome> outcome,
      std::string text) override {
    note("finish_tool_step");
    if (refuse_finish) co_return std::unexpected(ToolHostFailure::NotRecorded);
    finished.push_back({status, std::move(outcome), std::move(text)});
    co_return source_key;
  }
  asio::awaitable<bool> update_step_output(core::work::ids::WorkStepId, core::work::WorkCommandOutputV1) override {
    note("update_step_output");
    co_return false;
  }
  asio::awaitable<std::expected<StepDecision, ToolHostFailure>> await_step_decision(
      core::work::ids::WorkStepId) override {
    note("await_step_decision");
    if (on_decision) on_decision();
    if (refuse_decision) co_return std::unexpected(ToolHostFailure::NotRecorded);
    co_return decision;
  }
  asio::awaitable<bool> folder_writes_approved(std::string root) override {
    note("folder_writes_approved");
    co_return std::ranges::find(approved_write_roots, root) != approved_write_roots.end();
  }
  asio::awaitable<bool> run_stop_signal() override {
    note("run_stop_signal");
    co_return false;
  }

  std::vector<std::string> seen() {
    const std::lock_guard hold(mutex_);
    return calls_;
  }

  std::optional<std::string> scope = "profile";
  std::optional<std::string> source_key;
  bool refuse_begin = false;
  bool refuse_finish = false;
  bool refuse_decision = false;
  StepDecision decision = StepDecision::Stop;
  std::function<void()> on_decision;  // runs while the person is asked
  std::vector<std::string> approved_write_roots;
  std::vector<ToolStepDetail> begun;
  std::vector<std::optional<PendingChangeRecord>> proposals;  // beside each begun step
  std::vector<FinishedStep> finished;

 private:
  void note(std::string call) {
    const std::lock_guard hold(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class KeptProposals final : public FileChangeFlow {
 public:
  asio::awaitable<ToolCallResult> propose_file_change(FileChangeProposal proposal) override {
    proposals.push_back(std::move(proposal));
    co_return work_lead::tool_text_result("proposed");
  }
  std::vector<FileChangeProposal> proposals;
};

// Runs `task` on a loop of the test's thread until it has answered.
template <class T>
T run_tool_call(asio::awaitable<T> task) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr thrown, T value) {
    failure = thrown;
    if (!thrown) out.emplace(std::move(value));
    guard.reset();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace nomvel::app::work_computer::testing
