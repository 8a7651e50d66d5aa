#include "nomvel/desktop/password_call.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <utility>

#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/password_vault.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/vault/csv_import.hpp"
#include "nomvel/vault/vault.hpp"

namespace nomvel::desktop {

namespace {

namespace call_kind = ipc::desktop::passwords::password_call;
namespace r = ipc::desktop::passwords::password_response;

}  // namespace

PasswordReply password_refusal(std::optional<std::string> profile, PasswordProblem problem) {
  return PasswordReply{std::move(profile), r::Refused{problem}};
}

PasswordProblem lease_refusal_problem(std::uint8_t refusal) {
  switch (refusal) {
    case app::kLeasePrivateProfile: return PasswordProblem::PrivateProfile;
    case app::kLeaseStalePage: return PasswordProblem::StalePage;
    default: return PasswordProblem::Unavailable;
  }
}

PasswordProblem page_failure_problem(std::uint8_t code) {
  switch (code) {
    case 1: return PasswordProblem::StalePage;
    case 2: return PasswordProblem::NoField;
    case 3: return PasswordProblem::Unsupported;
    case 4: return PasswordProblem::Invalid;
    default: return PasswordProblem::Unavailable;
  }
}

ipc::desktop::passwords::PasswordResponse outward_response(vault::WorkerAnswer answer) {
  return std::visit(
      [](auto& a) -> ipc::desktop::passwords::PasswordResponse {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, vault::worker_answer::Fill>) {
          return r::Refused{PasswordProblem::Unavailable};
        } else {
          return std::move(a);
        }
      },
      answer);
}

std::optional<std::string> choose_password_csv(platform::host::BlockingFileChooser& chooser) {
  platform::host::FileDialogRequest request;
  request.kind = platform::host::FileDialogRequest::Kind::Open;
  request.filters.push_back({std::string(kPasswordCsvFilterName), {"csv"}});
  return choose_local_file(chooser, std::move(request));
}

std::expected<vault::CsvBytes, PasswordProblem> read_password_csv(platform::FileSystem& files, const std::string& path) {
  const auto entry = files.status_no_follow(path);
  if (!entry) return std::unexpected(PasswordProblem::Storage);
  if (entry->type != platform::FileType::regular) return std::unexpected(PasswordProblem::Invalid);
  auto file = files.open(path, platform::OpenMode::read);
  if (!file) return std::unexpected(PasswordProblem::Storage);
  // Looked at again through the open file: the name may have been swapped for something else meanwhile.
  const auto opened = file->status();
  if (!opened) return std::unexpected(PasswordProblem::Storage);
  if (opened->type != platform::FileType::regular) return std::unexpected(PasswordProblem::Invalid);
  if (opened->size > vault::kVaultCsvLimit) return std::unexpected(PasswordProblem::Limit);
  // Read straight into wiping memory, one byte more than the file had: a file that grew shows past the limit.
  vault::CsvBytes bytes(vault::wiping_memory());
  bytes.resize(static_cast<std::size_t>(opened->size) + 1);
  std::size_t read = 0;
  while (read < bytes.size()) {
    const ::ssize_t got = ::read(file->fd(), bytes.data() + read, bytes.size() - read);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(PasswordProblem::Storage);
    if (got == 0) break;
    read += static_cast<std::size_t>(got);
    if (read > vault::kVaultCsvLimit) return std::unexpected(PasswordProblem::Limit);
    // Still growing: room for more, up to one byte past the limit (the old buffer is wiped as it is released).
    if (read == bytes.size()) bytes.resize(std::min(vault::kVaultCsvLimit + 1, 2 * read));
  }
  bytes.resize(read);
  return bytes;
}

CommandAnswer password_reply_answer(const PasswordReply& reply) {
  const auto* revealed = std::get_if<r::Revealed>(&reply.response);
  if (revealed == nullptr) return answer_value(reply);
  // Every byte written as "\u00XX" at the most, around a fixed frame.
  std::string text;
  text.reserve(6 * (revealed->password.view().size() + revealed->note.view().size()) +
               reply.profile.value_or("").size() + 128);
  json::append(text, reply);
  return answer_json(std::move(text));
}

std::expected<PasswordCallStart, CommandAnswer> start_password_call(const CommandCall& call) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) return std::unexpected(std::move(expected).error());
  auto record = future_argument<ipc::desktop::passwords::PasswordCall>(call, 1);
  if (!record) return std::unexpected(std::move(record).error());
  const auto refuse = [](PasswordProblem problem) {
    return std::unexpected(answer_value(password_refusal(std::nullopt, problem)));
  };
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) return refuse(PasswordProblem::Unavailable);
  if (commands_closed(call.context)) return refuse(PasswordProblem::Unavailable);
  const auto profile = core::parse_canonical_ulid(*expected);
  if (!profile) return refuse(PasswordProblem::Invalid);
  const auto manager = call.context.app().manager;
  const auto services = manager ? manager->state.try_state<AppServices>() : nullptr;
  if (!services) return refuse(PasswordProblem::Unavailable);
  const auto page_engine = manager->state.try_state<PasswordPageEngine>();
  return PasswordCallStart{std::move(*record),
                           std::move(*expected),
                           core::ids::ProfileId(*profile),
                           services->shell,
                           manager->state.try_state<vault::PasswordService>(),
                           page_engine ? page_engine->engine : std::weak_ptr<engine::EnginePort>(),
                           manager->state.try_state<platform::host::BlockingFileChooser>()};
}

std::optional<base::ReplyReceiver<app::PasswordLeaseAnswer>> send_password_lease_request(
    const app::ShellActorHandle& shell, std::uint8_t scope, core::ids::ItemId item, core::ids::ProfileId profile,
    platform::Clock& clock) {
  auto ends = base::make_reply<app::PasswordLeaseAnswer>(clock);
  if (!app::try_send_to_shell_actor(shell, app::password_lease_message(scope, item, profile, std::move(ends.sender)))) {
    return std::nullopt;
  }
  return std::move(ends.receiver);
}

std::optional<base::ReplyReceiver<engine::WaitingPasswordOfferAnswer>> send_waiting_offer_read(
    const std::weak_ptr<engine::EnginePort>& engine, core::ids::ItemId item, core::ids::ProfileId profile,
    std::uint32_t number, vault::PasswordLease page_lease, platform::Clock& clock) {
  const auto port = engine.lock();
  if (!port) return std::nullopt;
  auto ends = base::make_reply<engine::WaitingPasswordOfferAnswer>(clock);
  auto slot = std::make_shared<base::OneShotSlot<engine::WaitingPasswordOfferAnswer>>(
      [sender = std::move(ends.sender)](engine::WaitingPasswordOfferAnswer answer) mutable {
        sender.send(std::move(answer));
      });
  if (!port->read_waiting_password_offer(engine::WaitingPasswordOfferRead{
          engine::key_of(item.value()), engine::key_of(profile.value()), number, std::move(page_lease), slot})) {
    return std::nullopt;
  }
  return std::move(ends.receiver);
}

void note_offer_saved(const std::weak_ptr<engine::EnginePort>& engine, core::ids::ItemId item, std::uint32_t number) {
  if (const auto port = engine.lock()) static_cast<void>(port->note_password_offer_saved(engine::key_of(item.value()), number));
}

std::optional<base::ReplyReceiver<engine::PasswordFillPageAnswer>> send_fill_page_read(
    const std::weak_ptr<engine::EnginePort>& engine, core::ids::ItemId item, core::ids::ProfileId profile,
    vault::PasswordLease page_lease, platform::Clock& clock) {
  const auto port = engine.lock();
  if (!port) return std::nullopt;
  auto ends = base::make_reply<engine::PasswordFillPageAnswer>(clock);
  auto slot = std::make_shared<base::OneShotSlot<engine::PasswordFillPageAnswer>>(
      [sender = std::move(ends.sender)](engine::PasswordFillPageAnswer answer) mutable { sender.send(std::move(answer)); });
  if (!port->read_password_fill_page(engine::PasswordFillPageRead{engine::key_of(item.value()),
                                                                  engine::key_of(profile.value()),
                                                                  std::move(page_lease), slot})) {
    return std::nullopt;
  }
  return std::move(ends.receiver);
}

std::optional<base::ReplyReceiver<std::uint8_t>> send_form_fill(const std::weak_ptr<engine::EnginePort>& engine,
                                                               core::ids::ItemId item, vault::worker_answer::Fill login,
                                                               platform::Clock& clock) {
  // The login's password is wiped with whatever holds it last, here or on the UI thread.
  engine::PasswordFormFill fill{engine::key_of(item.value()), std::move(login.token),
                                engine::PasswordCredential{std::move(login.origin),
                                                           vault::SecretText(login.username),
                                                           std::move(login.password)},
                                std::move(login.page_lease), nullptr};
  vault::wipe_text(login.username);  // copied, not moved: a moved short name would stay in this text's own buffer
  const auto port = engine.lock();
  if (!port) return std::nullopt;
  auto ends = base::make_reply<std::uint8_t>(clock);
  fill.reply = std::make_shared<base::OneShotSlot<std::uint8_t>>(
      [sender = std::move(ends.sender)](std::uint8_t outcome) mutable { sender.send(outcome); });
  if (!port->fill_password_form(std::move(fill))) return std::nullopt;
  return std::move(ends.receiver);
}

bool fill_login_is_sound(const vault::worker_answer::Fill& login) {
  const auto password = login.password.view();
  if (password.empty() || password.size() > kPasswordFillTextLimit || login.username.size() > kPasswordFillTextLimit ||
      login.origin.size() > kPasswordFillTextLimit || !login.origin.starts_with("https://")) {
    return false;
  }
  const auto origin = vault::normalize_origin(login.origin);
  return origin && *origin == login.origin;
}

ipc::desktop::passwords::PasswordResponse fill_outcome_response(std::uint8_t outcome) {
  if (outcome == engine::kFillFilled) return r::Filled{};
  return r::Refused{page_failure_problem(outcome)};
}

std::optional<TabCallTarget> tab_call_target(const ipc::desktop::passwords::PasswordCall& call) {
  if (const auto* c = std::get_if<call_kind::Matches>(&call)) return TabCallTarget{c->item_id, std::nullopt};
  if (const auto* c = std::get_if<call_kind::Fill>(&call)) return TabCallTarget{c->item_id, std::nullopt};
  if (const auto* c = std::get_if<call_kind::Offer>(&call)) return TabCallTarget{c->item_id, c->offer};
  if (const auto* c = std::get_if<call_kind::SaveOffer>(&call)) return TabCallTarget{c->item_id, c->offer};
  return std::nullopt;
}

asio::awaitable<CommandAnswer> passwords_call_command_body(const CommandCall& call) { return run_passwords_call(call); }

AsyncCommandBody passwords_call_body(std::string_view name) {
  return name == "passwords_call" ? &passwords_call_command_body : nullptr;
}

}  // namespace nomvel::desktop
