// Everything a server says becomes bounded text here before the program keeps or shows it: its self-description, its
// tools, its tool results. The item kinds are those of the protocol's tool results (text, image, audio, resource
// link, embedded resource: https://modelcontextprotocol.io/specification/2025-11-25/server/tools#tool-result).

#include <nlohmann/json.hpp>

#include "nomvel/core/utf8.hpp"
#include "nomvel/mcp/client.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::mcp {

namespace {

using json = nlohmann::json;
namespace utf8 = core::utf8;
namespace conn = ipc::work::connections;

std::string peer_text_string(const json& object, const char* key) {
  // A missing key, a value of another type and a value that is no object all give the same empty
  // string, so callers cannot tell these apart from a text that is really empty.
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A tool result's item as one piece of the rendered text; empty for a kind the program does not know.
std::string peer_text_piece(const json& item) {
  // An item that is not an object has an empty type and falls through to the last return, so the
  // lookup in the "resource" branch only meets objects.
  const std::string type = peer_text_string(item, "type");
  if (type == "text") return peer_text_string(item, "text");
  // Only a label is rendered, such as "[image, image/png]"; the encoded data is left out.
  if (type == "image") return "[image, " + peer_text_string(item, "mimeType") + "]";
  if (type == "audio") return "[audio, " + peer_text_string(item, "mimeType") + "]";
  if (type == "resource_link") return "[" + peer_text_string(item, "uri") + "] " + peer_text_string(item, "name");
  if (type == "resource") {
    const auto resource = item.find("resource");
    if (resource == item.end() || !resource->is_object()) return {};
    const std::string uri = peer_text_string(*resource, "uri");
    const auto text = resource->find("text");
    // Embedded text follows its address on a new line. A resource without text, such as a binary
    // one, shows only the address.
    if (text != resource->end() && text->is_string()) return "[" + uri + "]\n" + text->get<std::string>();
    return "[" + uri + "]";
  }
  return {};
}

// Appends as much of `piece` as the bound leaves, cut at a character boundary; false when not all of it fitted.
bool peer_text_append_bounded(std::string& out, std::string_view piece) {
  // out must not be longer than the bound already, or this unsigned subtraction wraps round. It
  // holds because every append to the result goes through this function.
  const std::size_t room = kMaxMcpResultBytes - out.size();
  if (piece.size() <= room) {
    out += piece;
    return true;
  }
  // With room for 3 bytes, "ab€" is cut to "ab", as the euro sign takes bytes 2 to 4 and would be
  // split.
  out += piece.substr(0, utf8::floor_char_boundary(piece, room));
  return false;
}

}  // namespace

// The limit n counts characters, not bytes, so the result can be longer than n bytes. Tabs and
// line feeds stay, and any other control character becomes a space: "a", U+0007, "b" gives "a b".
std::string clean_peer_text(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(std::min(text.size(), n));
  std::size_t pos = 0;
  for (std::size_t kept = 0; kept < n && pos < text.size(); ++kept) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    if (!c) {
      out += utf8::kReplacement;
      // Stepping exactly one byte past the start keeps the loop moving on bad input and lets the
      // next byte be tried as the start of a character.
      pos = start + 1;
    } else if (*c == U'\t' || *c == U'\n') {
      out += static_cast<char>(*c);
    } else if (utf8::is_control(*c)) {
      out += ' ';
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

McpRenderedResult render_mcp_tool_result(const json& content, const json& structured) {
  McpRenderedResult result;
  std::string& out = result.text;
  if (content.is_array()) {
    for (const json& item : content) {
      const std::string piece = peer_text_piece(item);
      if (piece.empty()) continue;
      // The line break is added only between pieces that have text. When it no longer fits, the
      // result is full and marked as truncated.
      if (!out.empty() && !peer_text_append_bounded(out, "\n")) {
        result.truncated = true;
        break;
      }
      // The extra character makes the cut visible. Cleaned to exactly the bound, an overlong ASCII
      // piece would just fit in an empty result and truncated would stay false.
      if (!peer_text_append_bounded(out, clean_peer_text(piece, kMaxMcpResultBytes + 1))) {
        result.truncated = true;
        break;
      }
    }
  }
  // Structured content is server text like any other: cleaned too (its C0 characters are already escaped, so the
  // JSON stays valid; U+007F to U+009F would pass raw).
  if (out.empty() && !structured.is_null() && !structured.is_discarded()) {
    const std::string compact = structured.dump(-1, ' ', false, json::error_handler_t::replace);
    // Text has at most as many characters as bytes, so this limit cuts nothing; the bound is
    // applied by the append.
    if (!peer_text_append_bounded(out, clean_peer_text(compact, compact.size()))) result.truncated = true;
  }
  return result;
}

bool is_allowed_mcp_url(std::string_view text) {
  if (text.size() > kMaxMcpUrlBytes) return false;
  const auto url = url::parse(text);
  // An address with a user name or password in it is refused under either scheme.
  if (!url || !url->username().empty() || !url->password().empty()) return false;
  if (url->scheme() == "https") return true;
  const std::string_view host = url->host();
  return url->scheme() == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
}

std::optional<McpToolSpec> mcp_tool_spec(const json& listed) {
  if (!listed.is_object()) return std::nullopt;
  const auto name = listed.find("name");
  // The name is the only member a tool must have. Anything else missing or of the wrong type
  // leaves its field at the default.
  if (name == listed.end() || !name->is_string()) return std::nullopt;
  const auto flag_of = [](const json& object, const char* key) -> std::optional<bool> {
    const auto it = object.find(key);
    // None means the server did not say, which stays distinct from an explicit false.
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  McpToolSpec spec;
  spec.name = clean_peer_text(name->get_ref<const std::string&>(), kMaxMcpToolNameChars);
  const auto annotations = listed.find("annotations");
  const bool annotated = annotations != listed.end() && annotations->is_object();
  const auto title_of = [](const json& object) -> const std::string* {
    const auto it = object.find("title");
    // Points into the listed JSON, which avoids a copy and is valid as long as that value is
    // unchanged.
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* title = title_of(listed);
  // The tool's own title wins, even an empty one, since the test is for presence and not for
  // content.
  if (title == nullptr && annotated) title = title_of(*annotations);
  if (title != nullptr) spec.title = clean_peer_text(*title, kMaxMcpToolTitleChars);
  spec.description = clean_peer_text(peer_text_string(listed, "description"), kMaxMcpToolDescriptionChars);
  const auto schema = listed.find("inputSchema");
  if (schema != listed.end()) spec.schema = schema->dump(-1, ' ', false, json::error_handler_t::replace);
  if (annotated) {
    spec.read_only = flag_of(*annotations, "readOnlyHint");
    spec.destructive = flag_of(*annotations, "destructiveHint");
  }
  return spec;
}

McpClientInfo mcp_client_info() {
  return McpClientInfo{kMcpClientName, kMcpClientTitle, kMcpClientVersion, kMcpProtocolVersion,
                       {kMcpFurtherProtocolVersion, kMcpProtocolVersion}};
}

conn::WorkServerOutcomeV1 mcp_outcome_of(McpFailureKind kind) {
  switch (kind) {
    case McpFailureKind::ProgramNotFound: return conn::WorkServerOutcomeV1::NotFound;
    case McpFailureKind::TimedOut: return conn::WorkServerOutcomeV1::Timeout;
    case McpFailureKind::NeedsSignIn: return conn::WorkServerOutcomeV1::SignIn;
    // A new failure kind ends up as Failed without a compiler warning, because of this default;
    // give it a case of its own if it needs another outcome.
    default: return conn::WorkServerOutcomeV1::Failed;
  }
}

std::optional<std::string> mcp_shown_server_name(const McpServerSummary& summary) {
  // The title is meant for display and goes before the name; with neither, the result is none.
  return summary.title ? summary.title : summary.name;
}

}  // namespace nomvel::mcp
