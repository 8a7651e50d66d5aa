/*
 * Builds a catalogue of described types, keyed by path, and answers questions about it or prints
 * it as indented text. Declarations enter through reference(), which hands back a name to put in
 * other entries and lets the declaration fill in its own entry, often registering further types on
 * the way. The list, box and result helpers add shared generic entries beside them. The checks and
 * the dump read what has been registered so far, so they are meaningful once the declarations of
 * interest have been passed in. The checks share one walk over an entry's references, and owners_
 * ties a path to the declaration that first claimed it.
 */
#include "nomvel/json/registry.hpp"

#include <set>

#include "nomvel/json/declare.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::json {

namespace {

// The generic list and box types: registered once each, with one type parameter.
constexpr std::string_view kGenericModule = "generic";

std::string quote(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
}

// A key without a value prints alone, while a value that is present but empty still prints the
// equals sign and its quoted form, so the two stay distinct.
void dump_attributes(std::string& out, const std::vector<Attribute>& attributes, std::string_view indent) {
  for (const auto& a : attributes) {
    out += indent;
    out += "attr ";
    out += a.key;
    if (a.value) {
      out += '=';
      out += quote(*a.value);
    }
    out += '\n';
  }
}

// An entry without documentation adds no line at all.
void dump_doc(std::string& out, const std::string& doc, std::string_view indent) {
  if (doc.empty()) return;
  out += indent;
  out += "doc ";
  out += quote(doc);
  out += '\n';
}

void dump_unknown_keys(std::string& out, const std::string& rule, std::string_view indent) {
  if (rule.empty()) return;
  out += indent;
  out += "unknown_keys ";
  out += rule;
  out += '\n';
}

void dump_fields(std::string& out, const std::vector<FieldEntry>& fields, std::string_view indent) {
  // Attributes and doc go two spaces deeper than their field, which ties them to the field above
  // them.
  const std::string inner = std::string(indent) + "  ";
  for (const auto& f : fields) {
    out += indent;
    out += "field ";
    out += f.name;
    // An untyped reference renders as an empty string, so without this test the line would end in
    // a bare colon.
    if (f.type.kind != TypeRef::Kind::Untyped) {
      out += ": ";
      out += f.type.to_string();
    }
    out += '\n';
    dump_attributes(out, f.attributes, inner);
    dump_doc(out, f.doc, inner);
  }
}

// Descends through the arguments, so list<optional<a::B>> yields a::B. Primitives are passed over,
// which keeps the type parameters T and E out of the result.
void collect_named(const TypeRef& ref, std::set<std::string>& out) {
  if (ref.kind == TypeRef::Kind::Named) out.insert(ref.name);
  for (const auto& a : ref.args) collect_named(a, out);
}

// The references an entry's values are made of: its fields', its variants' and, for a transparent type, its
// definition.
template <class Visit>
void visit_references(const TypeEntry& e, const Visit& visit) {
  for (const auto& f : e.fields) visit(f.type);
  for (const auto& v : e.variants) {
    for (const auto& f : v.fields) visit(f.type);
    for (const auto& t : v.values) visit(t);
  }
  if (e.form == TypeEntry::Form::Transparent) visit(e.definition);
}

// True when f64 or a path already in holding appears at any depth, as in list<optional<f64>>. A
// named type is judged only by its presence in holding and is not looked up, so the caller has to
// grow that set until it settles.
bool refers_to_real(const TypeRef& ref, const std::set<std::string, std::less<>>& holding) {
  if (ref.kind == TypeRef::Kind::Primitive && ref.name == "f64") return true;
  if (ref.kind == TypeRef::Kind::Named && holding.contains(ref.name)) return true;
  for (const auto& a : ref.args) {
    if (refers_to_real(a, holding)) return true;
  }
  return false;
}

}  // namespace

TypeRef TypeRef::primitive(std::string_view name) { return TypeRef{Kind::Primitive, std::string(name), {}}; }
TypeRef TypeRef::string() { return TypeRef{Kind::String, "string", {}}; }
TypeRef TypeRef::named(std::string path) { return TypeRef{Kind::Named, std::move(path), {}}; }
TypeRef TypeRef::list(TypeRef element) { return TypeRef{Kind::List, "list", {std::move(element)}}; }
TypeRef TypeRef::optional(TypeRef value) { return TypeRef{Kind::Optional, "optional", {std::move(value)}}; }
TypeRef TypeRef::box(TypeRef value) { return TypeRef{Kind::Box, "box", {std::move(value)}}; }
TypeRef TypeRef::result(TypeRef ok, TypeRef err) {
  return TypeRef{Kind::Result, "result", {std::move(ok), std::move(err)}};
}

TypeRef TypeRef::untyped() { return TypeRef{Kind::Untyped, {}, {}}; }

// Wrapper kinds print their own name around their arguments, recursively: an optional of a list of
// f64 gives optional<list<f64>>, and a result separates its two arguments with a comma.
std::string TypeRef::to_string() const {
  switch (kind) {
    case Kind::Primitive:
    case Kind::String:
    case Kind::Named:
      return name;
    case Kind::Untyped:
      return {};
    case Kind::List:
    case Kind::Optional:
    case Kind::Box:
    case Kind::Result: {
      std::string out = name + "<";
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += args[i].to_string();
      }
      return out + ">";
    }
  }
  return name;
}

// Registers a declaration on first sight and returns a named reference to it. Later calls with the
// same path skip describe and return the same name.
TypeRef Registry::reference(const TypeDecl& decl) {
  std::string path = decl.path();
  if (auto it = owners_.find(path); it != owners_.end()) {
    // Declarations are compared by address. A second object with the same path is recorded as a
    // conflict, once per call, and the first one's entry stays in place.
    if (it->second != &decl) conflicts_.push_back(path);
    return TypeRef::named(std::move(path));
  }
  // Ownership is recorded before describe runs. A type A with a field list<A> calls back here,
  // finds its own path and returns at once; recorded afterwards, the recursion would not end.
  owners_.emplace(path, &decl);
  // The placeholder is in place before the definition is built, so a type that refers to itself finds it.
  TypeEntry& entry = entries_[path];
  entry.name = decl.name();
  entry.module = decl.module();
  entry.doc = decl.doc();
  // Describing may register other types and so insert into entries_ while entry is still in use,
  // so the container must keep references to its elements valid across insertions.
  decl.describe(*this, entry);
  return TypeRef::named(std::move(path));
}

// Null when the generic type was entered before.
TypeEntry* Registry::enter_generic(std::string_view name, std::vector<std::string> parameters, TypeRef body) {
  const std::string path = std::string(kGenericModule) + "::" + std::string(name);
  // Generic entries get no owner, so this test looks in entries_ instead of owners_.
  if (entries_.contains(path)) return nullptr;
  TypeEntry& e = entries_[path];
  e.name = name;
  e.module = kGenericModule;
  e.form = TypeEntry::Form::Generic;
  e.parameters = std::move(parameters);
  e.definition = std::move(body);
  return &e;
}

// The result is a list reference, not a named one, so nothing points at generic::List by path.
TypeRef Registry::list_of(TypeRef element) {
  enter_generic("List", {"T"}, TypeRef::list(TypeRef::primitive("T")));
  return TypeRef::list(std::move(element));
}

// A box only keeps its parent small in memory: its body is its parameter, so a boxed X is described as X itself.
TypeRef Registry::box_of(TypeRef value) {
  enter_generic("Box", {"T"}, TypeRef::primitive("T"));
  return value;
}

// Unlike box_of, keeps the box visible in the reference, so it prints as box<X>.
TypeRef Registry::boxed_reference(TypeRef value) {
  enter_generic("Box", {"T"}, TypeRef::primitive("T"));
  return TypeRef::box(std::move(value));
}

TypeRef Registry::result_of(TypeRef ok, TypeRef err) {
  const TypeRef t = TypeRef::primitive("T");
  const TypeRef e = TypeRef::primitive("E");
  // Two named members, success first: the description says which is which, the wire form is the wrappers' concern.
  if (TypeEntry* entry = enter_generic("Result", {"T", "E"}, TypeRef::result(t, e))) {
    // Runs only on the call that creates the entry; later calls get null and leave the members as
    // they are.
    entry->fields = {FieldEntry{"ok", t, {}, {}}, FieldEntry{"err", e, {}, {}}};
  }
  return TypeRef::result(std::move(ok), std::move(err));
}

// The pointer refers to the registry's own entry and is null for an unknown path.
const TypeEntry* Registry::find(std::string_view path) const {
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const TypeEntry*> Registry::entries() const {
  std::vector<const TypeEntry*> out;
  for (const auto& [path, e] : entries_) out.push_back(&e);
  return out;
}

// Paths that some entry mentions but that have no entry, sorted and without repeats. Names
// returned by reference() have one already, so a hit comes from a named reference built another
// way.
std::vector<std::string> Registry::dangling_references() const {
  std::set<std::string> named;
  for (const auto& [path, e] : entries_) {
    visit_references(e, [&](const TypeRef& ref) { collect_named(ref, named); });
  }
  std::vector<std::string> out;
  for (const auto& n : named) {
    if (!entries_.contains(n)) out.push_back(n);
  }
  return out;
}

// Starts from the marked types and adds holders until a pass finds no more, then returns the ones
// whose declaration lacks the mark.
std::vector<std::string> Registry::unmarked_real_holders() const {
  // A type written by its own code (a split tree's ratios) is described as something else: its mark is what says
  // that it holds a real, and so does every type that holds it.
  std::set<std::string, std::less<>> holding;
  for (const auto& [path, owner] : owners_) {
    if (owner->marked_holding_reals()) holding.insert(path);
  }
  // One pass is not enough when a holder is visited before what it holds. If A holds B, B holds an
  // f64 and A comes first, pass one adds B, pass two adds A and pass three changes nothing. The
  // set only grows and is bounded by the entries, so cycles between types still end.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [path, e] : entries_) {
      if (holding.contains(path)) continue;
      bool real = false;
      visit_references(e, [&](const TypeRef& ref) { real = real || refers_to_real(ref, holding); });
      if (real) {
        holding.insert(path);
        grew = true;
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& path : holding) {
    auto owner = owners_.find(path);
    // Paths without an owner have no declaration to ask, so they are left out.
    if (owner != owners_.end() && !owner->second->marked_holding_reals()) out.push_back(path);
  }
  return out;
}

// Blocks follow the iteration order of entries_, and each form writes only the parts that apply to
// it.
std::string Registry::dump() const {
  std::string out;
  for (const auto& [path, e] : entries_) {
    out += "type ";
    out += path;
    out += '\n';
    dump_doc(out, e.doc, "  ");
    dump_attributes(out, e.attributes, "  ");
    switch (e.form) {
      case TypeEntry::Form::Placeholder:
        out += "  placeholder\n";
        break;
      case TypeEntry::Form::Record:
        out += "  record\n";
        dump_unknown_keys(out, e.unknown_keys, "  ");
        dump_fields(out, e.fields, "  ");
        break;
      case TypeEntry::Form::Enumeration:
        out += "  enumeration\n";
        for (const auto& v : e.variants) {
          out += "  variant ";
          out += v.name;
          out += '\n';
          dump_attributes(out, v.attributes, "    ");
          if (v.skip) out += "    skip\n";
          dump_doc(out, v.doc, "    ");
          dump_unknown_keys(out, v.unknown_keys, "    ");
          dump_fields(out, v.fields, "    ");
          for (const auto& t : v.values) out += "    value " + t.to_string() + "\n";
        }
        break;
      case TypeEntry::Form::Transparent:
        out += "  transparent " + e.definition.to_string() + "\n";
        break;
      case TypeEntry::Form::Generic: {
        std::string parameters;
        // The separator goes before every parameter but the first. For Result this gives "generic
        // <T, E> result<T, E>", followed by the ok and err fields; for Box, whose body is its
        // parameter, "generic <T> T".
        for (const auto& p : e.parameters) parameters += (parameters.empty() ? "" : ", ") + p;
        out += "  generic <" + parameters + "> " + e.definition.to_string() + "\n";
        dump_fields(out, e.fields, "  ");
        break;
      }
    }
  }
  return out;
}

}  // namespace nomvel::json
