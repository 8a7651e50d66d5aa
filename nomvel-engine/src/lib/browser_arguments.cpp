#include <mutex>
#include <shared_mutex>

#include "nomvel/engine/engine_port.hpp"

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_construction.hpp"

namespace nomvel::engine {

namespace {

// The proxy of the environments made from now on: written by the port, read whenever an environment is built.
struct ProcessProxy {
  std::shared_mutex mutex;
  std::optional<core::ProxySetting> setting;
};

ProcessProxy& process_proxy() {
  static ProcessProxy proxy;
  return proxy;
}

}  // namespace

bool store_proxy_setting(bool socks5, std::string_view host, std::uint16_t port) {
  // The address goes through the one proxy address rule, so a host it refuses (blanks, a leading "-", nothing)
  // never reaches the browser's command line.
  std::string address;
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) address += '[';
  address += host;
  if (bracket) address += ']';
  address += ':';
  address += std::to_string(port);
  auto parsed = core::parse_proxy_address(socks5 ? "socks5" : "http", address);
  if (!parsed) return false;
  ProcessProxy& proxy = process_proxy();
  std::unique_lock lock(proxy.mutex);
  proxy.setting = std::move(*parsed);
  return true;
}

void clear_proxy_setting() {
  ProcessProxy& proxy = process_proxy();
  std::unique_lock lock(proxy.mutex);
  proxy.setting.reset();
}

std::optional<core::ProxySetting> stored_proxy_setting() {
  ProcessProxy& proxy = process_proxy();
  std::shared_lock lock(proxy.mutex);
  return proxy.setting;
}

void announce_proxy_restarts(EngineHost& host) {
  if (!host.wiring().events) return;
  for (const auto& [profile, captured] : host.view_construction().captured_environments) {
    ProfileReport report;
    report.profile = core::ids::ProfileId(core::Ulid{profile.high, profile.low});
    host.wiring().events(EngineEvent::of<EngineEventKind::ProfileRestartRequired>(std::move(report)), std::nullopt);
  }
}

std::vector<std::string> webview2_browser_arguments() {
  std::vector<std::string> arguments{std::string(kDisabledBrowserFeatures)};
  if (auto proxy = stored_proxy_setting()) arguments.push_back(core::proxy_server_switch(*proxy));
  return arguments;
}

}  // namespace nomvel::engine
