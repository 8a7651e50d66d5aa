#pragma once
// The scriptlet library: the page scripts that a filter list's "+js(…)" rule may call. Each is a JavaScript
// function expression that takes the rule's arguments as strings and may use the library's helpers; a rule naming a
// scriptlet the library does not hold is left out when the lists compile.
//
// set-constant (property chain, value): the property reads as the value from the start, and the page's writes to it
//   are ignored. The value is one of undefined, null, true, false, noopFunc, trueFunc, falseFunc, '' or emptyStr,
//   emptyArr, emptyObj, or a whole number of at most five digits; any other value leaves the page alone.
// abort-on-property-read (property chain): reading the property throws, which ends the script that read it.
// abort-on-property-write (property chain): writing the property throws.
//
// A chain names a property of the page's global object, dot by dot ("a.b.c"); an object on the chain that does not
// exist yet is awaited: once the page sets it, its own property is trapped.

#include <optional>
#include <string_view>

namespace nomvel::core::blocker {

struct Scriptlet {
  std::string_view name;
  std::string_view function;  // a JavaScript function expression
};

// The library's scriptlet of that name, which may end in ".js"; none for a name it does not hold.
const Scriptlet* find_scriptlet(std::string_view name);

// The helpers every scriptlet of the library may call, as JavaScript declarations.
std::string_view scriptlet_helpers();

}  // namespace nomvel::core::blocker
