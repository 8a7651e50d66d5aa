#pragma once
// The agent policy's navigation rules as the request guard's tests need them.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

// The policy's rules as the tests need them: a scope is a list of hosts; kinds admit https pages except on
// "refused.example"; hand-over moves go to the scope's hosts and to "accounts.idp.example".
class TablePolicy final : public WorkNavigationPolicy {
 public:
  bool kind_admits_url(std::uint8_t, std::string_view url) override {
    return url.starts_with("https://") && host(url) != "refused.example";
  }
  bool scope_contains(const AgentGateTarget& target, std::string_view url) override {
    if (!target.scope) return url == target.url;
    const std::string h = host(url);
    for (const auto& p : target.scope->patterns) {
      if (p == h) return true;
    }
    return false;
  }
  bool scope_still_admits(std::uint8_t, const AgentGateTarget& target, std::string_view url) override {
    return scope_contains(target, url);
  }
  bool hand_over_move_allowed(const AgentGateTarget& target, std::string_view url) override {
    return scope_contains(target, url) || hand_over_hosts.contains(host(url));
  }
  bool looks_secret_query(std::string_view query) override {
    return query.find('%') != std::string_view::npos || query.find("secret") != std::string_view::npos;
  }
  void note_cross_site_move(std::string_view a, std::string_view b) override { moves.emplace_back(a, b); }
  std::optional<std::string> site_of_url(std::string_view url) override {
    const std::string h = host(url);
    const auto dot = h.rfind('.', h.rfind('.') - 1);
    return dot == std::string::npos ? h : h.substr(dot + 1);
  }

  static std::string host(std::string_view url) {
    const auto parsed = url::parse(url);
    return parsed ? std::string(parsed->host()) : std::string();
  }

  std::set<std::string> hand_over_hosts{"accounts.idp.example", "login.other.example", "other.example"};
  std::vector<std::pair<std::string, std::string>> moves;
};

// A guard in a hand-off to the sign-in page "https://shop.example/account", whose person came back from it and has
// not moved since: the hand-off is quiet until `deadline`.
inline void arrange_quiet_hand_off(AgentRequestGuardState& s, platform::Clock::time_point deadline) {
  s.phase = GuardPhase::HandOff;
  s.kind = kGuardSignInKind;
  s.target = AgentGateTarget{"https://shop.example/account", std::nullopt};
  s.identity = {1, 2};
  HandOffWindow w;
  w.deadline = deadline;
  w.expected_target = "https://shop.example/account";
  w.state = HandOffWindowState::Idle;
  w.content_seen = true;
  w.committed_url = "https://shop.example/account";
  w.identity = {3, 4};
  w.first_start_awaited = false;
  s.window = w;
}

}  // namespace nomvel::engine
