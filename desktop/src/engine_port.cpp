#include "nomvel/desktop/engine_port.hpp"

namespace nomvel::desktop {

namespace {

engine::ViewKey view_of(core::ids::ItemId item) { return engine::key_of(item.value()); }
std::uint8_t byte_of(engine::PortAnswer answer) { return static_cast<std::uint8_t>(answer); }

}  // namespace

// The engine's answers are the app's bytes: handed 0, refused 1, unsupported 2.
static_assert(static_cast<std::uint8_t>(engine::PortAnswer::Handed) == app::kEngineQueued);
static_assert(static_cast<std::uint8_t>(engine::PortAnswer::Refused) == app::kEngineNotAdmitted);
static_assert(static_cast<std::uint8_t>(engine::PortAnswer::Unsupported) == app::kEngineUnsupported);

std::uint8_t DesktopEnginePort::reload_view(core::ids::ItemId item) {
  return byte_of(engine_->reload_view(view_of(item)));
}
std::uint8_t DesktopEnginePort::hard_reload_view(core::ids::ItemId item) {
  return byte_of(engine_->reload_view_ignoring_cache(view_of(item)));
}
std::uint8_t DesktopEnginePort::go_back(core::ids::ItemId item) { return byte_of(engine_->go_back(view_of(item))); }
std::uint8_t DesktopEnginePort::go_forward(core::ids::ItemId item) {
  return byte_of(engine_->go_forward(view_of(item)));
}
bool DesktopEnginePort::request_history_list_engine(core::ids::ItemId item, std::uint64_t request_id) {
  return engine_->query_navigation_history(view_of(item), request_id) != engine::PortAnswer::Handed;
}
std::uint8_t DesktopEnginePort::open_item_devtools(core::ids::ItemId item) {
  return byte_of(engine_->open_devtools_window(view_of(item)));
}
std::uint8_t DesktopEnginePort::close_view(core::ids::ItemId item) {
  return byte_of(engine_->close_view(view_of(item)));
}
std::uint8_t DesktopEnginePort::set_view_muted(core::ids::ItemId item, bool muted) {
  return byte_of(engine_->set_view_muted(view_of(item), muted));
}
std::uint8_t DesktopEnginePort::media_command(core::ids::ItemId item, const app::MediaCommand& command) {
  static_assert(app::media_command_kind::kSeek == engine::kMediaActionSeek);
  if (command.kind > app::media_command_kind::kPictureInPicture) return app::kEngineUnsupported;
  return byte_of(engine_->control_view_media(view_of(item), command.kind, command.seconds));
}
std::uint8_t DesktopEnginePort::find_in_page(core::ids::ItemId item, std::optional<std::string_view> query,
                                             bool forward) {
  return byte_of(engine_->find_in_page(view_of(item), query, forward));
}
std::uint8_t DesktopEnginePort::print_item(core::ids::ItemId item) {
  return byte_of(engine_->show_print_ui(view_of(item)));
}

}  // namespace nomvel::desktop
