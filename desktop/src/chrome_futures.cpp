#include "nomvel/desktop/chrome_futures.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/ipc/desktop_answers.hpp"
#include "nomvel/ipc/window_arguments.hpp"
#include "nomvel/platform/host/invoke.hpp"
#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/store/hub/profile_avatar_photo.hpp"

namespace nomvel::desktop {

namespace chrome_futures {

CommandAnswer pick_answer(ipc::desktop::profiles::ProfileAvatarPickV1 pick) { return answer_value(pick); }

platform::host::FileDialogRequest avatar_picker_request() {
  platform::host::FileDialogRequest request;
  request.kind = platform::host::FileDialogRequest::Kind::Open;
  request.title = std::string(kAvatarPickerTitle);
  platform::host::FileFilter images{std::string(kAvatarPickerFilterName), {}};
  for (const std::string_view extension : kAvatarPickerExtensions) images.extensions.emplace_back(extension);
  request.filters.push_back(std::move(images));
  return request;
}


asio::awaitable<CommandAnswer> profiles_get_body(const CommandCall& call) { return run_profiles_get(call); }
asio::awaitable<CommandAnswer> page_source_body(const CommandCall& call) { return run_page_source(call); }

asio::awaitable<CommandAnswer> profile_avatar_pick_body(const CommandCall& call) {
  const auto chooser = installed_state<platform::host::BlockingFileChooser>(call);
  co_return co_await run_avatar_pick(call, chooser.get());
}

asio::awaitable<CommandAnswer> sidebar_resize_body(const CommandCall& call) {
  const auto width = future_argument<NumberArgument>(call, 0);
  if (!width) co_return width.error();
  const auto enabled = future_argument<bool>(call, 1);
  if (!enabled) co_return enabled.error();
  const auto revision = future_argument<NumberArgument>(call, 2);
  if (!revision) co_return revision.error();
  // A bad revision is dropped before the caller is looked at; a valid call has nothing to change here either.
  if (is_width_revision(revision->value)) {
    static_cast<void>(future_admits_caller(call, InvokeCallerSet::BrowserWindows));
  }
  co_return answer_value(false);
}

asio::awaitable<CommandAnswer> swipe_region_body(const CommandCall& call) {
  const auto region = optional_future_argument<ipc::SwipeRegion>(call, 0);
  if (!region) co_return region.error();
  static_cast<void>(future_admits_caller(call, InvokeCallerSet::BrowserWindows));
  co_return answer_value(false);
}

struct ChromeFuture {
  std::string_view name;
  AsyncCommandBody body;
};
constexpr std::array<ChromeFuture, 5> kChromeFutures{{
    {"profiles_get", &profiles_get_body},
    {"profile_avatar_pick", &profile_avatar_pick_body},
    {"sidebar_resize", &sidebar_resize_body},
    {"swipe_region", &swipe_region_body},
    {"page_source", &page_source_body},
}};

}  // namespace chrome_futures

std::optional<std::string> choose_local_file(platform::host::BlockingFileChooser& chooser,
                                             platform::host::FileDialogRequest request) {
  auto chosen = chooser.choose_and_wait(std::move(request));
  if (!chosen) throw std::runtime_error(chosen.error());
  if (!*chosen) return std::nullopt;
  const auto path = chosen_file_path(**chosen);
  return path ? path->string() : std::string();
}

bool admit_open_browser_future(const CommandCall& call) {
  return future_admits_caller(call, InvokeCallerSet::BrowserWindows) && !commands_closed(call.context);
}

std::optional<app::ShellMessage> page_source_request(std::string_view id) {
  // Either case; unlike the profile commands the text is not written back and compared.
  const auto item = id.size() == core::kUlidTextLength ? core::parse_lenient_ulid(id) : std::nullopt;
  if (!item) return std::nullopt;
  app::ShellMessage message(app::kPageSourceKind);
  message.set_word(app::kPageSourceItemAt, item->hi).set_word(app::kPageSourceItemAt + 8, item->lo);
  return message;
}

core::work::commands::PageSourceView page_source_view(const app::PageSourceRecord& record) {
  return core::work::commands::PageSourceView{record.url, record.source, record.flag != 0};
}

app::ProfilePhoto read_avatar_picture(platform::FileSystem& files, const std::string& path) {
  const auto status = files.status_no_follow(path);
  if (!status || status->type != platform::FileType::regular || status->size > store::kAvatarPhotoInputMaxBytes) {
    return nullptr;
  }
  auto file = files.open(path, platform::OpenMode::read);
  if (!file) return nullptr;
  // One byte past the limit shows a file that grew after it was looked at.
  auto bytes = file->read_up_to(store::kAvatarPhotoInputMaxBytes + 1);
  if (!bytes) return nullptr;
  const auto picture = store::normalize_profile_avatar_photo(*bytes);
  if (!picture) return nullptr;
  return std::make_shared<const std::vector<std::uint8_t>>(picture->bytes.begin(), picture->bytes.end());
}

asio::awaitable<CommandAnswer> run_avatar_pick(const CommandCall& call, platform::host::BlockingFileChooser* chooser,
                                               platform::FileSystem& files) {
  namespace avatar_pick = ipc::desktop::profiles::avatar_pick;
  if (!admit_open_browser_future(call)) co_return chrome_futures::pick_answer(avatar_pick::Unavailable{});
  if (chooser == nullptr) co_return failure_null();
  auto chosen = co_await run_blocking_job(
      [chooser] { return choose_local_file(*chooser, chrome_futures::avatar_picker_request()); });
  if (!chosen) co_return failure_null();
  if (!*chosen) co_return chrome_futures::pick_answer(avatar_pick::Cancelled{});
  if ((*chosen)->empty()) co_return chrome_futures::pick_answer(avatar_pick::Unsupported{});
  auto picture =
      co_await run_blocking_job([&files, path = std::move(**chosen)] { return read_avatar_picture(files, path); });
  if (!picture) co_return failure_null();
  if (!*picture) co_return chrome_futures::pick_answer(avatar_pick::Unsupported{});
  std::string token = core::new_time_ordered_id();
  pending_avatar_pick().replace(token, std::move(*picture));
  co_return chrome_futures::pick_answer(avatar_pick::Picked{std::move(token)});
}

AsyncCommandBody chrome_future_body(std::string_view name) {
  const auto built = std::ranges::find(chrome_futures::kChromeFutures, name, &chrome_futures::ChromeFuture::name);
  return built == chrome_futures::kChromeFutures.end() ? nullptr : built->body;
}

}  // namespace nomvel::desktop
