#include "nomvel/desktop/support_routines.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/work_commands.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::desktop {

namespace {

constexpr std::string_view kUnverifiedPrivilegedFolder = "cannot verify actual privileged WebView2 user-data folder ";

std::string step_text(std::string_view lead, const PendingConsentStep& step) {
  return std::string(lead) + step.description + " (" + step.detail + ").";
}

}  // namespace

std::string_view consent_effect_name(ConsentEffect effect) {
  switch (effect) {
    case ConsentEffect::Communication: return "communication";
    case ConsentEffect::Purchase: return "purchase";
    case ConsentEffect::Destructive: return "destructive";
    case ConsentEffect::ExternalWrite:
    case ConsentEffect::ExternalWriteOther: return "external_write";
    case ConsentEffect::LocalWrite: return "local_write";
  }
  return "communication";
}

std::optional<std::string> consent_confirmed_text(const std::optional<PendingConsentStep>& step) {
  if (!step) return std::nullopt;
  return step_text("The person confirmed: ", *step) + " Take exactly that step now, alone, with effect=" +
         std::string(consent_effect_name(step->effect)) + ", then report what the page shows.";
}

std::optional<std::string> consent_declined_text(const std::optional<PendingConsentStep>& step) {
  if (!step) return std::nullopt;
  return step_text("The person declined: ", *step) +
         " Do not take that step or try it another way. Clear any text you typed for it, then report what is ready.";
}

bool work_part_app_is_known(const std::optional<std::string>& app, const KnownAppHost& known_app_host) {
  return app && known_app_host && known_app_host(*app).has_value();
}

std::string work_media_log_line(std::string_view detail) {
  std::string line = "work: phase=record_media detail=";
  for (const char c : detail) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
  line += "; content=redacted";
  return line;
}

void log_work_media(std::string_view detail) { base::write_work_diagnostic(work_media_log_line(detail)); }

std::string package_unpack_failure_text(std::string_view reason) {
  return "The package can't be unpacked safely (" + std::string(reason) + ").";
}

std::string package_staging_identifier(const std::optional<std::string>& given) {
  return given ? *given : core::new_time_ordered_id();
}

std::expected<bool, std::string> same_folder(const std::filesystem::path& actual, const std::filesystem::path& expected) {
  struct stat a {};
  struct stat e {};
  if (::stat(actual.c_str(), &a) != 0 || ::stat(expected.c_str(), &e) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISDIR(a.st_mode) || !S_ISDIR(e.st_mode)) return std::unexpected(std::strerror(ENOTDIR));
  return a.st_dev == e.st_dev && a.st_ino == e.st_ino;
}

std::expected<bool, PrivilegedFolderFailure> check_privileged_user_data_folder(const std::filesystem::path& actual,
                                                                               const std::filesystem::path& expected) {
  auto same = same_folder(actual, expected);
  if (same) return *same;
  return std::unexpected(PrivilegedFolderFailure{
      platform::webview2::E_ACCESSDENIED,
      std::string(kUnverifiedPrivilegedFolder) + actual.native() + " against " + expected.native() + ": " + same.error()});
}

void apply_memory_pressure_step(platform::webview2::Controller& controller,
                                platform::webview2::MemoryUsageTargetLevel level, MemoryStepDone done) {
  using platform::webview2::MemoryUsageTargetLevel;
  auto view = controller.get_CoreWebView2();
  auto target = view && *view ? (*view)->as_WebView_19() : std::unexpected(platform::webview2::E_NOINTERFACE);
  if (!target || *target == nullptr) return done(false);
  if ((*target)->put_MemoryUsageTargetLevel(level).failed()) return done(false);
  if (level != MemoryUsageTargetLevel::LOW) return done(true);
  // The completion may come later, or never when the view closes first; the failure path below answers only when
  // the call was not made, so `done` runs once either way.
  auto shared = std::make_shared<MemoryStepDone>(std::move(done));
  const auto hr = (*view)->CallDevToolsProtocolMethod(
      std::string(kCollectGarbageMethod), std::string(kCollectGarbageParams),
      [shared](platform::webview2::Hr outcome, std::string) { (*shared)(outcome.succeeded()); });
  if (hr.failed()) {
    (void)(*target)->put_MemoryUsageTargetLevel(MemoryUsageTargetLevel::NORMAL);
    (*shared)(false);
  }
}

}  // namespace nomvel::desktop
