#pragma once
// What the controller needs of the agent provider layer at admission: a model route on one of the process's three
// provider handles (chosen by a mode byte, each made on first use), and the objective measured against that route.
// The provider layer implements this interface; the controller holds only what it answers.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace nomvel::agent_controller {

// The provider layer's open route; holding it keeps the handle's shared counter taken.
class ModelRouteHandle {
 public:
  virtual ~ModelRouteHandle() = default;
};

struct ModelRoute {
  std::shared_ptr<ModelRouteHandle> handle;
  std::uint32_t token_limit = 0;
};

using SharedText = std::shared_ptr<const std::string>;

inline constexpr std::uint8_t kModelProviderModes = 3;
inline constexpr std::uint32_t kPageTaskTokenLimit = 8'192;
// The refusal reasons the provider layer answers.
namespace model_route_refusal {
inline constexpr std::uint8_t kProviderUnavailable = 4;  // stopped, closed, or a context limit over 272,000 tokens
inline constexpr std::uint8_t kLimitOutOfRange = 5;
inline constexpr std::uint8_t kTooManyTokens = 8;
}  // namespace model_route_refusal

class ModelProviders {
 public:
  virtual ~ModelProviders() = default;
  // A route of `route_kind` on the handle of `mode` (0, 1 or 2) with `token_limit` (1 to 128,000), or the reason
  // of the refusal.
  virtual std::expected<ModelRoute, std::uint8_t> open_model_route(std::uint8_t mode, std::uint8_t route_kind,
                                                                   std::uint32_t token_limit) = 0;
  // The text, consumed, as a shared text when it passes the route's text check within the route's token limit.
  virtual std::expected<SharedText, std::uint8_t> measure_objective_text(std::string text,
                                                                        const ModelRoute& route) = 0;
};

}  // namespace nomvel::agent_controller
