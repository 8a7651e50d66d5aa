#pragma once
// Running one parsing case of a JSON case table (the conformance data or the fixture table): the input, its
// optional base, and either "failure" or the expected attributes under the URL API's names.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nomvel/url/url.hpp"

namespace url_cases {

inline std::string kind_name(nomvel::url::HostKind kind) {
  using nomvel::url::HostKind;
  switch (kind) {
    case HostKind::None: return "none";
    case HostKind::Domain: return "domain";
    case HostKind::Ipv4: return "ipv4";
    case HostKind::Ipv6: return "ipv6";
    case HostKind::Opaque: return "opaque";
    case HostKind::Empty: return "empty";
  }
  return "?";
}

inline std::string prefixed(char prefix, std::optional<std::string_view> part) {
  if (!part || part->empty()) return {};
  return prefix + std::string(*part);
}

// The URL API's attribute view of a parsed URL, plus its host kind.
inline std::map<std::string, std::string> attributes(const nomvel::url::Url& u) {
  const std::string hostname(u.host());
  const std::string port = u.port() ? std::to_string(*u.port()) : std::string();
  return {
      {"href", std::string(u.href())},
      {"protocol", std::string(u.scheme()) + ":"},
      {"username", std::string(u.username())},
      {"password", std::string(u.password())},
      {"hostname", hostname},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"host_kind", kind_name(u.host_kind())},
      {"port", port},
      {"pathname", std::string(u.path())},
      {"search", prefixed('?', u.query())},
      {"hash", prefixed('#', u.fragment())},
      {"origin", u.origin()},
  };
}

// Parses the case and checks every attribute the case names; the parsed URL when the case expects one and got it.
inline std::optional<nomvel::url::Url> check_case(const nlohmann::json& c) {
  std::optional<nomvel::url::Url> base;
  if (c.at("base").is_string()) {
    base = nomvel::url::parse(c.at("base").get<std::string>());
    if (!base) {
      ADD_FAILURE() << "the base must parse";
      return std::nullopt;
    }
  }
  auto url = nomvel::url::parse(c.at("input").get<std::string>(), base ? &*base : nullptr);
  if (c.value("failure", false)) {
    EXPECT_FALSE(url) << "parsed as " << url->href();
    return std::nullopt;
  }
  if (!url) {
    ADD_FAILURE() << "failed to parse";
    return std::nullopt;
  }
  for (const auto& [key, value] : attributes(*url)) {
    if (c.contains(key)) {
      EXPECT_EQ(value, c.at(key).get<std::string>()) << key;
    }
  }
  return url;
}

}  // namespace url_cases
