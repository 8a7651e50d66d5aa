#pragma once
// One call of the front-end's `invoke(command, args)`, as the host hands it on: the command's name, the calling web
// view's context, the arguments and the resolver that settles the page's promise. The resolver is a shared one-shot
// slot: every copy answers the same call, the first answer wins, and when the last copy goes without an answer the
// call is rejected with a fixed text, so a page never waits for an answer that cannot come.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/host/invoke_context.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform::host {

// The rejection of a call whose every resolver was dropped unanswered.
inline constexpr std::string_view kInvokeDroppedText = "the command ended without an answer";

// The settled call as the page receives it: success with a JSON value, or failure with a JSON value (a text for the
// host's own failures).
struct InvokeAnswer {
  bool ok = false;
  std::string json;
  friend bool operator==(const InvokeAnswer&, const InvokeAnswer&) = default;
};

// Delivers an answer to the page; called once, on any thread.
using InvokeResponder = std::move_only_function<void(InvokeAnswer)>;

class InvokeResolver {
 public:
  explicit InvokeResolver(InvokeResponder responder);

  // Success with `json` (a JSON text). False when the call was answered already.
  bool resolve(std::string json) const { return answer(InvokeAnswer{true, std::move(json)}); }
  // Failure with a text, written as a JSON string.
  bool reject(std::string_view text) const;
  // Failure with a JSON value.
  bool reject_json(std::string json) const { return answer(InvokeAnswer{false, std::move(json)}); }
  bool answer(InvokeAnswer answer) const;
  bool answered() const;

 private:
  struct Slot {
    explicit Slot(InvokeResponder r) : responder(std::move(r)) {}
    ~Slot();
    std::mutex mutex;
    InvokeResponder responder;  // empty once taken
  };
  std::shared_ptr<Slot> slot_;
};

struct Invoke {
  std::string command;
  InvokeContext context;
  InvokeBody body;
  InvokeResolver resolver;
  // The address of the calling document, as the host saw it when the call arrived.
  std::string page_url;
};

// "plugin:<plugin>|<command>": the part after "plugin:" ("window|close"); nothing for a program command.
std::optional<std::string_view> plugin_command_of(std::string_view command);

// The host's texts for a refused or unknown call.
std::string command_not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string command_not_found_text(std::string_view command);    // "Command {} not found"

// A JSON string literal of `text` (quotes, backslashes and control characters escaped).
std::string json_string_literal(std::string_view text);

}  // namespace nomvel::platform::host
