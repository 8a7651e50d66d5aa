#pragma once
// Stand-ins for what command admission and the ledger reach in managed state: the browser-window registry, the
// readiness gates and a shell without threads (the tests take its messages out of the mailbox themselves).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/platform/fakes.hpp"

namespace admission_stand_ins {

using namespace nomvel;

class Windows final : public desktop::BrowserWindowDirectory {
 public:
  Windows(std::set<std::uint64_t> open, bool main_closing) : open_(std::move(open)), main_closing_(main_closing) {}
  bool main_window_closing() const override { return main_closing_; }
  bool holds_open_window(std::uint64_t number) const override { return open_.contains(number); }

 private:
  std::set<std::uint64_t> open_;
  bool main_closing_;
};

class Gates final : public desktop::ReadinessGateDirectory {
 public:
  std::optional<desktop::GateReading> main;
  std::map<std::string, desktop::GateReading, std::less<>> browsers;

  std::optional<desktop::GateReading> main_gate() const override { return main; }
  std::optional<desktop::GateReading> browser_gate(std::string_view label) const override {
    const auto found = browsers.find(label);
    if (found == browsers.end()) return std::nullopt;
    return found->second;
  }
};

// A policy over its own budgets, so that no test spends the process's.
struct Policy {
  desktop::RefusalLogBudget commands;
  desktop::RefusalLogBudget navigations;
  desktop::PrivilegedViewPolicy policy{nullptr, nullptr, &commands, &navigations};
};

inline platform::host::InvokeContext caller(std::string label) {
  return platform::host::InvokeContext(std::move(label), nullptr, nullptr, nullptr, 0);
}

inline std::size_t count_lines_starting(const std::string& text, std::string_view prefix) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (std::string_view(text).substr(at, end - at).starts_with(prefix)) ++count;
    at = end + 1;
  }
  return count;
}

struct Shell {
  platform::ManualClock clock;
  std::shared_ptr<app::ShellSharedState> state = std::make_shared<app::ShellSharedState>(clock);
  std::shared_ptr<app::AppWorkerSet> workers = std::make_shared<app::AppWorkerSet>(clock);
  std::shared_ptr<app::ShellStartGate> gate = std::make_shared<app::ShellStartGate>(clock);
  app::ShellActorHandle owner = app::ShellActorHandle::owner(state, workers, gate);

  std::size_t queued() {
    return state->mailbox.recover([](app::ShellMailbox& box, bool) { return box.main.size(); });
  }
  // The one queued request, sent from window `window` (an envelope around it): the inner message.
  app::ShellMessage take_window_request(std::uint8_t kind, std::uint64_t window = 1) {
    EXPECT_EQ(queued(), 1u);
    app::ShellMessage envelope = app::recv_shell_message(*state);
    EXPECT_EQ(envelope.word(8), window);
    app::ShellMessage inner = std::move(*envelope.attached<app::ShellMessage>(16));
    EXPECT_EQ(inner.kind(), kind);
    return inner;
  }
  // The token of a queued operation message (kind 47), taken out of the mailbox.
  std::string take_token() {
    app::ShellMessage m = app::recv_shell_message(*state);
    if (m.kind() == app::kShellEnvelope) {
      app::ShellMessage inner = std::move(*m.attached<app::ShellMessage>(16));
      m = std::move(inner);
    }
    EXPECT_EQ(m.kind(), app::kShellOperation);
    const auto* token = m.attached<std::string>(16);
    return token ? *token : std::string();
  }
  // The queued window operations, taken out of the mailbox, each as "<window> run <id>", "<window> surface <byte>"
  // or "<window> set <key>=<value>".
  std::vector<std::string> take_queued_operations() {
    std::vector<std::string> out;
    while (queued() > 0) {
      app::ShellMessage envelope = app::recv_shell_message(*state);
      std::string window = "global";
      const app::ShellMessage* operation = &envelope;
      if (envelope.kind() == app::kShellEnvelope) {
        window = std::to_string(envelope.word(8));
        operation = envelope.attached<app::ShellMessage>(16);
      }
      EXPECT_EQ(operation->kind(), app::kShellOperation);
      const app::ShellMessage* command = operation->attached<app::ShellMessage>(8);
      const auto text = [&](std::size_t at) {
        const std::string* owned = command->attached<std::string>(at);
        return owned ? *owned : std::string("<none>");
      };
      switch (command->kind()) {
        case app::kCommandIdKind:
          out.push_back(window + " run " + text(app::kCommandTextAt));
          break;
        case app::kOpenToolTabKind:
          out.push_back(window + " surface " + std::to_string(command->byte(app::kToolViewAt)));
          break;
        default:
          out.push_back(window + " set " + text(app::kCommandTextAt) + "=" + text(app::kSettingValueAt));
          break;
      }
    }
    return out;
  }
};

}  // namespace admission_stand_ins
