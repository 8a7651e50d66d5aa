/*
 * Decides which text and addresses may pass to or from the model and measures the images embedded
 * in a request. check_model_text is the shared gate: bounded_model_text applies it before binding
 * the text to an owner, and bounded_record_text adds a readiness test in front. The URL and image
 * helpers stand alone and keep no state.
 */
#include "nomvel/agentic/agent_protocol/model_text.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/observation/citable_url.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// The characters the schema pattern refuses, plus the tag characters a pattern of UTF-16 escapes cannot name.
bool model_text_char_refused(char32_t c) {
  // Tab, line feed and carriage return lie inside the control range refused below, so they must be
  // let through first.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  // Besides controls, this refuses invisible and direction-changing characters, such as zero-width
  // spaces, bidirectional overrides and the byte order mark, which make text read differently from
  // what it holds.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F);
}

constexpr std::string_view kModelTextDataPrefix = "data:";

}  // namespace

ModelTextCheck check_model_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxModelTextBytes) return ModelTextCheck::Refused;
  // The loop has no increment of its own: next moves pos past each decoded character. Text that
  // does not decode is refused.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = core::utf8::next(text, pos);
    if (!c || model_text_char_refused(*c)) return ModelTextCheck::Refused;
  }
  return core::contains_private_key_block(text) ? ModelTextCheck::PrivateKey : ModelTextCheck::Accepted;
}

// The error byte is either the failed check's value or kModelTextUnbound, so one number tells the
// caller which stage refused. The size is bound before the text is moved.
std::expected<BoundedModelText, std::uint8_t> bounded_model_text(std::string text, std::string owner_text) {
  if (const ModelTextCheck check = check_model_text(text); check != ModelTextCheck::Accepted) {
    return std::unexpected(static_cast<std::uint8_t>(check));
  }
  auto binding = bind_text_to_owner(text.size(), std::move(owner_text));
  if (!binding) return std::unexpected(kModelTextUnbound);
  return BoundedModelText{.binding = std::move(*binding), .text = std::move(text)};
}

std::expected<BoundedModelText, std::uint8_t> bounded_record_text(const ModelTextRecord& record,
                                                                 std::string owner_text) {
  if (record.state != kModelTextRecordReady) return std::unexpected(kModelTextRecordNotReady);
  return bounded_model_text(record.text, std::move(owner_text));
}

std::optional<std::string> url_text_for_model(std::string_view url_text) {
  // An address passes unchanged only if it is already in the parser's normal form and may be
  // shown; otherwise its citable form is tried, and an empty result means neither exists.
  if (const auto parsed = url::parse(url_text);
      parsed && parsed->href() == url_text && observation::url_visible_to_model(*parsed)) {
    return std::string(url_text);
  }
  if (const auto safe = observation::to_citable_url(url_text)) return std::string(safe->href());
  return std::nullopt;
}

// Adds to the totals already in count, so one counter can cover several values. The explicit stack
// keeps deep nesting from using up the call stack.
void count_inline_images(const nlohmann::json& value, InlineImageCount& count) {
  std::vector<const nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    const nlohmann::json* next = pending.back();
    pending.pop_back();
    if (next->is_object()) {
      const auto type = next->find("type");
      const auto address = next->find("image_url");
      if (type != next->end() && *type == "input_image" && address != next->end() && address->is_string()) {
        const auto& text = address->get_ref<const std::string&>();
        if (text.starts_with(kModelTextDataPrefix)) {
          if (count.images < std::numeric_limits<std::uint32_t>::max()) ++count.images;
          const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - count.bytes;
          // Counts the whole address, prefix included, and stops at the maximum instead of
          // wrapping: with room for 10, a text of 100 bytes adds 10.
          count.bytes += text.size() < room ? text.size() : room;
        }
      }
    }
    if (next->is_structured()) {
      for (const nlohmann::json& element : *next) pending.push_back(&element);
    }
  }
}

}  // namespace nomvel::agentic::agent_protocol
