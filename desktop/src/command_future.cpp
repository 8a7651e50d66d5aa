#include "nomvel/desktop/command_future.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/async_command_group.hpp"
#include "nomvel/desktop/chrome_futures.hpp"
#include "nomvel/desktop/data_call_commands.hpp"
#include "nomvel/desktop/data_transfer_commands.hpp"
#include "nomvel/desktop/desktop_integration.hpp"
#include "nomvel/desktop/extension_futures.hpp"
#include "nomvel/desktop/history_menu.hpp"
#include "nomvel/desktop/media_operations.hpp"
#include "nomvel/desktop/note_call.hpp"
#include "nomvel/desktop/password_call.hpp"
#include "nomvel/desktop/page_assist_commands.hpp"
#include "nomvel/desktop/page_style_commands.hpp"
#include "nomvel/desktop/report_commands.hpp"
#include "nomvel/desktop/resource_call.hpp"
#include "nomvel/desktop/settings_futures.hpp"
#include "nomvel/desktop/voice_commands.hpp"
#include "nomvel/desktop/work_call.hpp"
#include "nomvel/desktop/work_connections.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/desktop/work_decision.hpp"
#include "nomvel/desktop/work_human.hpp"
#include "nomvel/desktop/work_sites.hpp"
#include "nomvel/desktop/work_operations.hpp"
#include "nomvel/desktop/work_product.hpp"

namespace nomvel::desktop {

namespace {

struct BuiltFuture {
  std::string_view name;
  AsyncCommandBody body;
};
// The asynchronous commands whose family bodies are built; every other one runs the frame's caller and argument
// steps and answers its empty value.
constexpr std::array<BuiltFuture, 0> kFutureBodies{};

// clang-format off
constexpr std::array<std::string_view, 16> kClosedAtShutdown{
    "page_source",
    "history_call", "zoom_call", "time_call", "bookmark_call", "browsing_data_call", "download_call",
    "work_admit_folder", "work_clear_website_data", "work_pick_folder", "work_reveal_path", "work_choose_folder",
    "history_menu_popup",
    "export_browser_data", "import_start",
    "web_extension_retry",
};
// clang-format on

struct ReplyLimit {
  std::string_view command;
  std::chrono::seconds limit;
};
constexpr std::array<ReplyLimit, 31> kReplyLimits{{
    {"page_source", std::chrono::seconds(8)},
    {"work_call", std::chrono::seconds(8)},
    {"profiles_get", kProfilesReplyLimit},
    {"history_call", std::chrono::seconds(8)},
    {"note_call", std::chrono::seconds(8)},
    {"zoom_call", std::chrono::seconds(8)},
    {"time_call", std::chrono::seconds(8)},
    {"bookmark_call", std::chrono::seconds(8)},
    {"browsing_data_call", std::chrono::seconds(45)},
    {"download_call", kDownloadCallLimit},
    {"history_menu_popup", std::chrono::seconds(2)},
    {"export_browser_data", std::chrono::seconds(60)},
    {"import_start", std::chrono::seconds(120)},
    {"work_release_memory", std::chrono::seconds(3)},
    {"site_permissions", kSitePermissionsReplyLimit},
    {"blocker_status", kBlockerStatusReplyLimit},
    {"blocker_stats", kBlockerStatsReplyLimit},
    {"blocker_picker", kBlockerPickerReplyLimit},
    {"web_extension_list", kExtensionContextReplyLimit},
    {"web_extension_open_options", kExtensionContextReplyLimit},
    {"web_extension_retry", kExtensionContextReplyLimit},
    {"web_extension_prepare", kExtensionContextReplyLimit},
    {"web_extension_prepare_file", kExtensionContextReplyLimit},
    {"web_extension_choose_file", kExtensionContextReplyLimit},
    {"web_extension_review_update", kExtensionContextReplyLimit},
    {"web_extension_confirm", kExtensionContextReplyLimit},
    {"web_extension_set_enabled", kExtensionContextReplyLimit},
    {"web_extension_set_pinned", kExtensionContextReplyLimit},
    {"web_extension_set_access", kExtensionContextReplyLimit},
    {"web_extension_uninstall", kExtensionContextReplyLimit},
    {"web_extension_answer_access", kExtensionContextReplyLimit},
}};

}  // namespace

CommandAnswer answer_json(std::string json) { return CommandAnswer{true, std::move(json)}; }
CommandAnswer answer_empty_value(const CommandEntry& command) {
  return answer_json(empty_answer_json(command.empty));
}
CommandAnswer failure_text(std::string_view text) {
  return CommandAnswer{false, platform::host::json_string_literal(text)};
}
CommandAnswer failure_null() { return CommandAnswer{false, "null"}; }

// A command of the asynchronous group admits by its row, whatever set its body names; `set` decides the others.
bool future_admits_caller(const CommandCall& call, InvokeCallerSet set) {
  const AsyncCommandRow* row = async_command_row(call.command.name);
  if (row == nullptr) return admit_invoke_caller(command_policy(call), call.context, set, call.command.name);
  return admit_invoke_caller(command_policy(call), call.context, row->callers, row->admission);
}

asio::awaitable<void> run_command_future(std::shared_ptr<const AsyncCommandCall> call, AsyncCommandBody body) {
  if (body == nullptr) {
    run_undescribed_future(*call);
    co_return;
  }
  const CommandCall view{*call->command, call->context, call->body, call->resolver, call->invocation.get()};
  if (!read_command_caller(view)) co_return;
  CommandAnswer answer;
  // A body that ends by an exception (a job or a service that threw, memory running out) still answers, and
  // only here: the failure that carries nothing. Its call is not left to the host's rejection of a dropped one.
  try {
    answer = co_await body(view);
  } catch (...) {
    answer = failure_null();
    base::write_log_line("command: " + std::string(call->command->name) + " ended without its answer");
  }
  call->resolver.answer(platform::host::InvokeAnswer{answer.success, std::move(answer.json)});
}

AsyncCommandBody command_future_body(std::string_view name) {
  const auto built = std::ranges::find(kFutureBodies, name, &BuiltFuture::name);
  if (built != kFutureBodies.end()) return built->body;
  if (const AsyncCommandBody assist = page_assist_body(name)) return assist;
  if (const AsyncCommandBody work = work_command_body(name)) return work;
  if (const AsyncCommandBody decision = work_decision_body(name)) return decision;
  if (const AsyncCommandBody operation = work_operation_body(name)) return operation;
  if (const AsyncCommandBody hand_over = work_human_body(name)) return hand_over;
  if (const AsyncCommandBody site_lists = work_sites_body(name)) return site_lists;
  if (const AsyncCommandBody product = work_product_body(name)) return product;
  if (const AsyncCommandBody history = history_menu_body(name)) return history;
  if (const AsyncCommandBody settings = settings_future_body(name)) return settings;
  if (const AsyncCommandBody voice = voice_command_body(name)) return voice;
  if (const AsyncCommandBody report = report_command_body(name)) return report;
  if (const AsyncCommandBody extensions = extension_future_body(name)) return extensions;
  if (const AsyncCommandBody integration = desktop_integration_body(name)) return integration;
  if (const AsyncCommandBody transfer = data_transfer_body(name)) return transfer;
  if (const AsyncCommandBody chrome = chrome_future_body(name)) return chrome;
  if (const AsyncCommandBody styles = page_style_body(name)) return styles;
  if (const AsyncCommandBody notes = note_call_body(name)) return notes;
  if (const AsyncCommandBody work = work_call_body(name)) return work;
  if (const AsyncCommandBody connections = work_connection_body(name)) return connections;
  if (const AsyncCommandBody resources = resource_call_body(name)) return resources;
  if (const AsyncCommandBody passwords = passwords_call_body(name)) return passwords;
  if (const AsyncCommandBody media = media_command_body(name)) return media;
  return data_call_body(name);
}

AsyncCommandSpawner executor_spawner(asio::any_io_executor executor) {
  return [executor = std::move(executor)](AsyncCommandCall call) {
    auto owned = std::make_shared<const AsyncCommandCall>(std::move(call));
    const AsyncCommandBody body = command_future_body(owned->command->name);
    asio::co_spawn(executor, run_command_future(std::move(owned), body), asio::detached);
  };
}

bool commands_closed(const platform::host::InvokeContext& context) {
  const auto manager = context.app().manager;
  const auto coordinator = manager ? manager->state.try_state<ShutdownCoordinator>() : nullptr;
  return coordinator && coordinator->shutdown_begun.load();
}

bool refuses_when_commands_closed(std::string_view command) {
  return std::ranges::find(kClosedAtShutdown, command) != kClosedAtShutdown.end();
}

std::optional<std::chrono::seconds> shell_reply_limit(std::string_view command) {
  const auto found = std::ranges::find(kReplyLimits, command, &ReplyLimit::command);
  if (found == kReplyLimits.end()) return std::nullopt;
  return found->limit;
}

namespace command_future_detail {
namespace {
asio::awaitable<bool> job_returns(std::move_only_function<void()> job) {
  try {
    job();
    co_return true;
  } catch (...) {
    co_return false;
  }
}
}  // namespace

asio::awaitable<bool> job_completes_on_pool(std::move_only_function<void()> job, asio::thread_pool& pool) {
  co_return co_await asio::co_spawn(pool, job_returns(std::move(job)), asio::use_awaitable);
}
}  // namespace command_future_detail

}  // namespace nomvel::desktop
