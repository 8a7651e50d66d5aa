/*
 * Turns a lead request into body text and supplies the checks and encodings a body needs: tool
 * choice, joined system text, base64 images and image detection. A wire form first writes the body
 * as a JSON value, which is then serialized, and a failure in either step is returned rather than
 * thrown. Both image encoders check type and size before they encode. Image detection is a bounded
 * search that answers true when it has to give up.
 */
#include "nomvel/agentic/provider_transport/lead_request.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// These limits bound the time and memory json_has_image can spend on one value.
constexpr std::size_t kMaxImageSearchValues = 4'096;
constexpr std::size_t kMaxImageSearchDepth = 32;
constexpr std::size_t kMaxImageSearchStack = 4'096;

constexpr std::array<std::string_view, 4> kImageTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
constexpr std::array<std::string_view, 3> kImageKeys = {"inline_data", "inlineData", "image_url"};
constexpr std::array<std::string_view, 3> kImagePartTypes = {"image", "input_image", "output_image"};

std::unexpected<LeadModelFailure> bad_request() { return std::unexpected(lead_failure(LeadModelFailureKind::BadRequest)); }

// The media type is compared exactly, so "image/PNG" is refused. The size must lie between 1 and
// kMaxLeadImageBytes, and the bytes themselves are not compared with the type.
std::expected<void, LeadModelFailure> check_image(const LeadImage& image) {
  if (auto type = is_supported_image_type(image.media_type); !type) return type;
  if (image.bytes.empty() || image.bytes.size() > kMaxLeadImageBytes) return bad_request();
  return {};
}

// An image key counts whatever its value is, even null. Without one, "type" has to be a string
// from the list: {"type":"input_image"} matches and {"type":"text"} does not.
bool is_image_object(const nlohmann::json& object) {
  if (std::ranges::any_of(kImageKeys, [&](std::string_view key) { return object.contains(key); })) return true;
  const auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return false;
  return std::ranges::find(kImagePartTypes, type->get_ref<const std::string&>()) != kImagePartTypes.end();
}

bool items_have_images(const std::vector<LeadContentItem>& items) {
  return std::ranges::any_of(items, [](const LeadContentItem& item) {
    if (std::holds_alternative<LeadImage>(item)) return true;
    const auto* provider = std::get_if<LeadProviderItem>(&item);
    return provider && json_has_image(provider->item);
  });
}

}  // namespace

std::expected<std::string, LeadModelFailure> write_lead_request_body(const ProviderEndpoint& endpoint,
                                                                     const LeadRequest& request) {
  return write_lead_request_body(lead_wire_form(endpoint.family), endpoint, request);
}

std::expected<std::string, LeadModelFailure> write_lead_request_body(const LeadWireForm& form,
                                                                     const ProviderEndpoint& endpoint,
                                                                     const LeadRequest& request) {
  const auto body = form.write_body(endpoint, request);
  if (!body) return std::unexpected(body.error());
  return serialize_lead_json(*body);
}

std::expected<std::string, LeadModelFailure> serialize_lead_json(const nlohmann::json& value) {
  std::string out;
  out.reserve(kLeadBodyFirstCapacity);
  // `dump` would write into a string of its own; the serializer it uses writes into this one.
  try {
    // The strict handler throws on invalid UTF-8, which ends as BadRequest below instead of
    // sending altered text. The serializer lives in the library's detail namespace, so a library
    // update may change it.
    nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                        nlohmann::json::error_handler_t::strict);
    writer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  } catch (const nlohmann::json::exception&) {
    return bad_request();
  }
  return out;
}

// Required needs at least one tool and Named needs a tool of exactly that name, while Auto passes
// even with no tools. A mode outside the enumerators ends as BadRequest.
std::expected<void, LeadModelFailure> check_tool_choice(const LeadRequest& request) {
  switch (request.tool_choice.mode) {
    case LeadToolChoiceMode::Auto: return {};
    case LeadToolChoiceMode::Required:
      if (request.tools.empty()) return bad_request();
      return {};
    case LeadToolChoiceMode::Named:
      if (std::ranges::none_of(request.tools, [&](const LeadToolDefinition& tool) {
            return tool.name == request.tool_choice.name;
          })) {
        return bad_request();
      }
      return {};
  }
  return bad_request();
}

std::expected<void, LeadModelFailure> is_supported_image_type(std::string_view media_type) {
  if (std::ranges::find(kImageTypes, media_type) == kImageTypes.end()) return bad_request();
  return {};
}

std::string join_instructions(const LeadRequest& request) {
  std::string joined;
  for (std::size_t i = 0; i < request.system.size(); ++i) {
    // The separator goes between parts, also around an empty one: "a", "", "b" gives four newlines
    // between a and b. No parts give an empty string.
    if (i > 0) joined += "\n\n";
    joined += request.system[i].text;
  }
  return joined;
}

std::string prefixed_base64(std::string_view prefix, std::string_view bytes) {
  // With the encoder's closing NUL, dropped after it wrote.
  const std::size_t encoded = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(prefix.size() + encoded, '\0');
  std::ranges::copy(prefix, out.begin());
  sodium_bin2base64(out.data() + prefix.size(), encoded, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string encode_base64(std::string_view bytes) { return prefixed_base64({}, bytes); }

std::expected<std::string, LeadModelFailure> lead_image_base64(const LeadImage& image) {
  if (auto checked = check_image(image); !checked) return std::unexpected(checked.error());
  return encode_base64(image.bytes);
}

std::expected<std::string, LeadModelFailure> lead_image_data_url(const LeadImage& image) {
  if (auto checked = check_image(image); !checked) return std::unexpected(checked.error());
  // The temporary prefix string lives until the end of this full expression, so the view passed on
  // stays valid during the encoding.
  return prefixed_base64("data:" + image.media_type + ";base64,", image.bytes);
}

bool request_has_images(const LeadRequest& request) {
  return std::ranges::any_of(request.messages, [](const LeadMessage& message) {
    if (const auto* user = std::get_if<LeadUserMessage>(&message)) return items_have_images(user->items);
    if (const auto* assistant = std::get_if<LeadAssistantMessage>(&message)) return items_have_images(assistant->items);
    // Messages that are neither from the user nor from the assistant count as having no images.
    return false;
  });
}

// Walks the value with a stack of its own, so deep nesting cannot exhaust the call stack. The
// entries point into the value, which must not change during the search.
bool json_has_image(const nlohmann::json& value) {
  struct Entry {
    const nlohmann::json* value;
    std::size_t depth;
  };
  std::vector<Entry> stack{{&value, 0}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    // What cannot be searched to the end is taken for an image: the caller then treats the request as one.
    if (++visited > kMaxImageSearchValues || entry.depth > kMaxImageSearchDepth) return true;
    const nlohmann::json& at = *entry.value;
    if (!at.is_structured()) continue;
    if (at.is_object() && is_image_object(at)) return true;
    // Checked before the children are pushed: with 4,000 entries waiting, 96 more still fit, while
    // 97 end the search with true.
    if (stack.size() + at.size() > kMaxImageSearchStack) return true;
    for (const nlohmann::json& child : at) stack.push_back({&child, entry.depth + 1});
  }
  return false;
}

}  // namespace nomvel::agentic::provider_transport
