#pragma once
// The typed events and the typed-command builder of the front-end's bindings. The 34 typed events are declared for
// the bindings only: at run time their payloads reach the front-end as DOM custom events, never through the host's
// own event channel under a typed name. The table and the builder are made once at start-up, on the main thread,
// before any web view exists.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/json/registry.hpp"
#include "nomvel/ipc/front_end_invocation.hpp"
#include "nomvel/platform/host/invoke.hpp"
#include "nomvel/platform/host/invoke_context.hpp"

namespace nomvel::ipc {

// The 128-bit identity of an event record's type: fixed per record type and distinct between types.
struct TypeIdentity {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  // 32 lower-case hexadecimal digits.
  std::string hex() const;
  friend bool operator==(const TypeIdentity&, const TypeIdentity&) = default;
  friend auto operator<=>(const TypeIdentity&, const TypeIdentity&) = default;
};

// What a payload-description producer answers: the record's identity and the reference to its named type.
struct EventDescription {
  TypeIdentity identity;
  json::TypeRef payload;
  friend bool operator==(const EventDescription&, const EventDescription&) = default;
};

// Registers the event record (and through its definition the payload record) and describes it.
using EventProducer = EventDescription (*)(json::Registry&);

// From event name to producer, in byte order of the names; a name occurs at most once.
using EventTable = std::map<std::string_view, EventProducer>;

// Inserts `name` with its producer. A name already present is a fault of the program itself: the stored producer is
// replaced and the program stops with "Another event with name <name> is already registered!".
void register_event(EventTable& table, std::string_view name, EventProducer producer);

struct TypedEventRow {
  std::string_view name;
  // The DOM event that carries the same payload at run time (the name itself for eight events); none for the two
  // events that are declared only.
  std::optional<std::string_view> dom_event;
  EventProducer producer;
};

// The 34 typed events in registration order.
std::span<const TypedEventRow> typed_events();

// Registers the 34 typed events in their order.
void register_typed_events(EventTable& table);

// The DOM event that carries the payload of a typed event; none for a name that is no typed event or whose payload
// is never dispatched.
std::optional<std::string_view> dom_event_of(std::string_view typed_name);

// Runs the wrapper of the command an invocation names; answers whether it handled the command, which it then answers
// through the resolver, now or later. The invocation holds the host's invoke context of the calling web view.
using InvokeDispatcher =
    std::function<bool(std::string_view command, const FrontEndInvocation& invocation,
                       const platform::host::InvokeBody& body, const platform::host::InvokeResolver& resolver)>;
// Describes every typed command, registering the named types the signatures use.
using DescribeCommands = std::function<std::vector<core::work::commands::CommandSignature>(json::Registry&)>;

// Collects the typed commands and events into one type-description registry; the host then hands it every
// invocation.
class TypedCommandBuilder {
 public:
  TypedCommandBuilder();
  ~TypedCommandBuilder();
  TypedCommandBuilder(TypedCommandBuilder&&) noexcept;
  TypedCommandBuilder& operator=(TypedCommandBuilder&&) noexcept;

  // Keeps the dispatcher as the handler of invocations and describes the commands once, replacing the list held.
  void take_commands(std::shared_ptr<const InvokeDispatcher> dispatcher, const DescribeCommands& describe);
  // Describes every event of the table in name order.
  void take_events(const EventTable& table);

  // The handler of every invocation: false when no dispatcher is held or it did not handle the command (the host
  // then answers the call itself).
  bool invoke(std::string_view command, const platform::host::InvokeContext& context,
              const platform::host::InvokeBody& body, const platform::host::InvokeResolver& resolver) const;

  const json::Registry& registry() const { return *registry_; }
  const std::vector<core::work::commands::CommandSignature>& commands() const { return commands_; }
  // By event name, in byte order.
  const std::map<std::string, EventDescription, std::less<>>& events() const { return events_; }

 private:
  std::unique_ptr<json::Registry> registry_;
  std::shared_ptr<const InvokeDispatcher> dispatcher_;
  std::vector<core::work::commands::CommandSignature> commands_;
  std::map<std::string, EventDescription, std::less<>> events_;
};

// The start-up sequence: an empty builder takes the dispatcher with the command descriptions, then the 34 typed
// events; a repeated event name stops the program here.
TypedCommandBuilder build_typed_commands(std::shared_ptr<const InvokeDispatcher> dispatcher,
                                         const DescribeCommands& describe);

// The fallible results of the contract's commands whose both sides this layer declares: the generic result bound to
// success, then failure (each side described first, success before failure).
struct FallibleResult {
  std::string_view commands;  // the commands whose signatures answer it, separated by ", "
  json::TypeRef (*describe)(json::Registry&);
};
std::span<const FallibleResult> fallible_results();

}  // namespace nomvel::ipc
