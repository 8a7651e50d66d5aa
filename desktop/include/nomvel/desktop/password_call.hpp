#pragma once
// The command passwords_call: the front-end's calls to the password vault. The shell admits each call with a lease
// for its profile (and, for a call about a tab, one for the tab's page); the page engine hands over a tab's waiting
// save offer; the vault thread does the rest. Once its arguments are read the command always answers a reply:
// every failure is a "refused" response.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/shell/password_leases.hpp"
#include "nomvel/desktop/chrome_futures.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "nomvel/engine/password_fill.hpp"
#include "nomvel/ipc/password_reply.hpp"
#include "nomvel/vault/password_service.hpp"

namespace nomvel::engine {
class EnginePort;
}
namespace nomvel::platform {
class FileSystem;
}
namespace nomvel::platform::host {
class BlockingFileChooser;
}

namespace nomvel::desktop {

inline constexpr auto kPasswordPageLimit = std::chrono::seconds(5);
inline constexpr auto kPasswordVaultLimit = std::chrono::seconds(30);
// The shell answers every lease request it takes; this only bounds a shell that stopped taking its messages.
inline constexpr auto kPasswordLeaseLimit = std::chrono::seconds(30);

using ipc::desktop::passwords::PasswordProblem;
using ipc::desktop::passwords::PasswordReply;

PasswordReply password_refusal(std::optional<std::string> profile, PasswordProblem problem);
// The shell's refusal codes and the page engine's failure codes as the front-end reads them.
PasswordProblem lease_refusal_problem(std::uint8_t refusal);
PasswordProblem page_failure_problem(std::uint8_t code);
// A vault answer as the front-end's response; a fill's login never crosses (it is the desktop's fill step's).
ipc::desktop::passwords::PasswordResponse outward_response(vault::WorkerAnswer answer);

// "import_csv": the file the person picks, read whole into memory that is wiped when released; "invalid" for a
// folder, a link or anything else that is no plain file, "limit" past the vault's CSV limit, "storage" when it cannot
// be opened or read.
inline constexpr std::string_view kPasswordCsvFilterName = "Password CSV";
std::optional<std::string> choose_password_csv(platform::host::BlockingFileChooser& chooser);
std::expected<vault::CsvBytes, PasswordProblem> read_password_csv(platform::FileSystem& files, const std::string& path);

// The reply's JSON text. A revealed password is written into one buffer sized for it up front, so that no copy is
// left behind by a growing text; whoever sends the text wipes it.
CommandAnswer password_reply_answer(const PasswordReply& reply);

// What the command learned before it waits on anyone.
struct PasswordCallStart {
  ipc::desktop::passwords::PasswordCall call;
  std::string profile_text;
  core::ids::ProfileId profile;
  app::ShellActorHandle shell;
  std::shared_ptr<vault::PasswordService> service;
  std::weak_ptr<engine::EnginePort> engine;
  std::shared_ptr<platform::host::BlockingFileChooser> chooser;
};
// The caller, the shutdown state, the profile text and the shell; a call that ends there has its answer.
std::expected<PasswordCallStart, CommandAnswer> start_password_call(const CommandCall& call);

// Sends a lease request; the receiver hears the shell's answer, or closes when the shell dropped the request.
std::optional<base::ReplyReceiver<app::PasswordLeaseAnswer>> send_password_lease_request(
    const app::ShellActorHandle& shell, std::uint8_t scope, core::ids::ItemId item, core::ids::ProfileId profile,
    platform::Clock& clock);
// Hands the read of the tab's waiting offer to the page engine; none when the engine did not take it.
std::optional<base::ReplyReceiver<engine::WaitingPasswordOfferAnswer>> send_waiting_offer_read(
    const std::weak_ptr<engine::EnginePort>& engine, core::ids::ItemId item, core::ids::ProfileId profile,
    std::uint32_t number, vault::PasswordLease page_lease, platform::Clock& clock);
void note_offer_saved(const std::weak_ptr<engine::EnginePort>& engine, core::ids::ItemId item, std::uint32_t number);
// Hands "matches"' page read, and "fill"'s fill of the vault's login, to the page engine; none when the engine did not
// take it (a fill's login is wiped then).
std::optional<base::ReplyReceiver<engine::PasswordFillPageAnswer>> send_fill_page_read(
    const std::weak_ptr<engine::EnginePort>& engine, core::ids::ItemId item, core::ids::ProfileId profile,
    vault::PasswordLease page_lease, platform::Clock& clock);
std::optional<base::ReplyReceiver<std::uint8_t>> send_form_fill(const std::weak_ptr<engine::EnginePort>& engine,
                                                               core::ids::ItemId item, vault::worker_answer::Fill login,
                                                               platform::Clock& clock);
// Whether the vault's login may go into a page: a canonical https origin and a password, each text within the page
// engine's bound. The vault only holds such logins; this keeps a damaged one from reaching any page.
inline constexpr std::size_t kPasswordFillTextLimit = 16'384;
bool fill_login_is_sound(const vault::worker_answer::Fill& login);
// The fill step's outcome as the front-end reads it.
ipc::desktop::passwords::PasswordResponse fill_outcome_response(std::uint8_t outcome);

// The item a tab call names, if the call is one.
struct TabCallTarget {
  std::string item_text;
  std::optional<std::uint32_t> offer;  // "offer" and "save_offer"
};
std::optional<TabCallTarget> tab_call_target(const ipc::desktop::passwords::PasswordCall& call);

template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<app::PasswordLeaseGrant, PasswordProblem>> request_password_lease(
    const app::ShellActorHandle& shell, std::uint8_t scope, core::ids::ItemId item, core::ids::ProfileId profile,
    platform::Clock& clock) {
  auto receiver = send_password_lease_request(shell, scope, item, profile, clock);
  if (!receiver) co_return std::unexpected(PasswordProblem::Unavailable);
  auto answer = co_await app::wait_for_reply_within<app::PasswordLeaseAnswer, Timer>(*receiver, kPasswordLeaseLimit);
  if (!answer) co_return std::unexpected(PasswordProblem::Unavailable);
  if (!*answer) co_return std::unexpected(lease_refusal_problem(answer->error()));
  co_return std::move(**answer);
}

// The whole body; the timer type and the clock are parameters for the tests' manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> run_passwords_call(const CommandCall& call,
                                                  platform::Clock& clock = platform::real_clock()) {
  namespace r = ipc::desktop::passwords::password_response;
  auto start = start_password_call(call);
  if (!start) co_return std::move(start).error();
  auto profile_lease = co_await request_password_lease<Timer>(start->shell, app::kProfileLeaseScope,
                                                              core::ids::ItemId(), start->profile, clock);
  if (!profile_lease) co_return answer_value(password_refusal(std::nullopt, profile_lease.error()));
  if (!start->service) co_return answer_value(password_refusal(std::nullopt, PasswordProblem::Unavailable));
  const vault::PasswordLease lease = profile_lease->lease;
  // The reply names the profile only while its lease holds, whatever was reached.
  const auto reply = [&](ipc::desktop::passwords::PasswordResponse response) {
    if (!vault::password_lease_live(lease)) return answer_value(password_refusal(std::nullopt, PasswordProblem::Unavailable));
    return password_reply_answer(PasswordReply{start->profile_text, std::move(response)});
  };
  const auto refuse = [&](PasswordProblem problem) { return reply(r::Refused{problem}); };

  auto ends = base::make_reply<vault::WorkerAnswer>(clock);
  vault::vault_request::CallJob job{std::move(start->call), {start->profile_text, lease}, {}, {}, {},
                                    std::move(ends.sender)};
  const auto target = tab_call_target(job.call);
  std::optional<core::ids::ItemId> item;
  vault::PasswordLease page_lease;
  if (target) {
    const auto parsed = core::parse_canonical_ulid(target->item_text);
    if (!parsed) co_return refuse(PasswordProblem::Invalid);
    item = core::ids::ItemId(*parsed);
    auto granted =
        co_await request_password_lease<Timer>(start->shell, app::kPageLeaseScope, *item, start->profile, clock);
    if (!granted) co_return refuse(granted.error());
    page_lease = granted->lease;
    // "matches" reads the page; "fill" reads nothing from it before the vault gives its login.
    if (std::holds_alternative<ipc::desktop::passwords::password_call::Matches>(job.call)) {
      auto read = send_fill_page_read(start->engine, *item, start->profile, page_lease, clock);
      if (!read) co_return refuse(PasswordProblem::Unavailable);
      auto page = co_await app::wait_for_reply_within<engine::PasswordFillPageAnswer, Timer>(*read, kPasswordPageLimit);
      if (!page) co_return refuse(PasswordProblem::Unavailable);
      if (!*page) co_return refuse(page_failure_problem(page->error()));
      job.page = vault::PasswordPageReading{start->profile_text, target->item_text, page_lease,
                                            std::move((*page)->origin), std::move((*page)->token)};
    }
  }
  if (target && target->offer) {
    auto read = send_waiting_offer_read(start->engine, *item, start->profile, *target->offer, page_lease, clock);
    if (!read) co_return refuse(PasswordProblem::Unavailable);
    auto offer = co_await app::wait_for_reply_within<engine::WaitingPasswordOfferAnswer, Timer>(*read,
                                                                                                 kPasswordPageLimit);
    if (!offer) co_return refuse(PasswordProblem::Unavailable);
    if (!*offer) co_return refuse(page_failure_problem(offer->error()));
    job.offer = vault::WaitingOffer{(*offer)->origin, (*offer)->username.value_or(""), std::move((*offer)->password)};
  } else if (!target && std::holds_alternative<ipc::desktop::passwords::password_call::ImportCsv>(job.call)) {
    if (!start->chooser) co_return refuse(PasswordProblem::Unavailable);
    auto chosen = co_await run_blocking_job([chooser = start->chooser] { return choose_password_csv(*chooser); });
    if (!chosen) co_return refuse(PasswordProblem::Unavailable);
    if (!*chosen) co_return reply(r::Cancelled{});
    if ((*chosen)->empty()) co_return refuse(PasswordProblem::Unsupported);
    auto csv = co_await run_blocking_job(
        [path = std::move(**chosen)] { return read_password_csv(platform::real_file_system(), path); });
    if (!csv) co_return refuse(PasswordProblem::Storage);
    if (!*csv) co_return refuse(csv->error());
    job.csv.emplace(std::move(**csv));
  }

  const bool saving_offer = std::holds_alternative<ipc::desktop::passwords::password_call::SaveOffer>(job.call);
  if (!start->service->send(std::move(job))) co_return refuse(PasswordProblem::Busy);
  auto answer = co_await app::wait_for_reply_within<vault::WorkerAnswer, Timer>(ends.receiver, kPasswordVaultLimit);
  if (!answer) co_return refuse(PasswordProblem::Unavailable);
  if (saving_offer && std::holds_alternative<vault::worker_answer::Saved>(*answer)) {
    note_offer_saved(start->engine, *item, *target->offer);
  }
  if (auto* login = std::get_if<vault::worker_answer::Fill>(&*answer)) {
    if (!fill_login_is_sound(*login)) {
      vault::wipe_text(login->username);
      co_return refuse(PasswordProblem::Invalid);
    }
    if (!vault::password_lease_live(lease) || !vault::password_lease_live(login->page_lease)) {
      vault::wipe_text(login->username);
      co_return refuse(PasswordProblem::Unavailable);
    }
    auto filled = send_form_fill(start->engine, *item, std::move(*login), clock);
    if (!filled) co_return refuse(PasswordProblem::Unavailable);
    auto outcome = co_await app::wait_for_reply_within<std::uint8_t, Timer>(*filled, kPasswordPageLimit);
    if (!outcome) co_return refuse(PasswordProblem::Unavailable);
    if (*outcome == engine::kFillFilled) {
      static_cast<void>(start->service->send(vault::vault_request::Activity{{start->profile_text, lease}}));
    }
    co_return reply(fill_outcome_response(*outcome));
  }
  co_return reply(outward_response(std::move(*answer)));
}

asio::awaitable<CommandAnswer> passwords_call_command_body(const CommandCall& call);

// The body of passwords_call, or none for any other name.
AsyncCommandBody passwords_call_body(std::string_view name);

}  // namespace nomvel::desktop
