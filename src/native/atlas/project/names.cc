// Module scopes built from definitions and import rows; re-export chains and
// call sites resolved through them.
#include "atlas/project/names.h"

#include <algorithm>

namespace norvo::atlas::project {

namespace {

std::string_view first_part(std::string_view dotted) { return dotted.substr(0, dotted.find('.')); }

std::string_view last_part(std::string_view dotted) {
  size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

std::string join(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  out += '.';
  out += b;
  return out;
}

uint32_t clamp_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

void NameResolver::add_import(const ImportEdge& row) {
  // Past 2^32 rows the order of the rest is no longer told apart; no project has that many.
  const uint32_t added = added_ == UINT32_MAX ? added_ : added_++;
  if (row.scope == ImportScope::Function) {
    std::string name(row.alias ? *row.alias
                               : row.import_type == ImportType::Module ? first_part(row.import_name)
                                                                       : last_part(row.import_name));
    std::string target = row.import_type == ImportType::Module && !row.alias
                             ? std::string(first_part(row.import_name))
                             : row.import_name;
    LocalImport imp{static_cast<uint64_t>(row.line_number > 0 ? row.line_number : 0), std::move(name),
                    std::move(target), added};
    auto& list = local_imports_[row.source_file];
    // Rows come in line order but for a rare out-of-order one; the first
    // match in line order wins.
    auto later = [](const LocalImport& a, const LocalImport& b) {
      return a.line != b.line ? a.line < b.line : a.added < b.added;
    };
    list.insert(std::upper_bound(list.begin(), list.end(), imp, later), std::move(imp));
    return;
  }
  const int32_t line = static_cast<int32_t>(std::clamp<int64_t>(row.line_number, INT32_MIN, INT32_MAX));
  const RowKey key{&*files_.insert(row.source_file).first, line, added};
  ModuleScope& scope = scopes_[modules_.module_of(row.source_file)];
  auto bind = [&](std::string name, std::string target) {
    auto it = scope.imported.find(name);
    if (it == scope.imported.end()) scope.imported.emplace(std::move(name), Bound{std::move(target), key});
    else if (!(key < it->second.key)) it->second = Bound{std::move(target), key};
  };
  switch (row.import_type) {
    case ImportType::Wildcard: {
      auto& stars = scope.star_modules;
      auto at = std::upper_bound(stars.begin(), stars.end(), key, [](const RowKey& k, const Star& s) { return k < s.key; });
      stars.insert(at, Star{row.import_name, key});
      break;
    }
    case ImportType::Module:
      // `import a.b` binds a; `import a.b as x` binds x to a.b.
      if (row.alias) bind(*row.alias, row.import_name);
      else bind(std::string(first_part(row.import_name)), std::string(first_part(row.import_name)));
      break;
    case ImportType::From:
    case ImportType::Relative:
      bind(row.alias ? *row.alias : std::string(last_part(row.import_name)), row.import_name);
      break;
  }
}

void NameResolver::add_definition(const DefinitionFact& d) {
  // One row per qualified name: a definition of another module that takes
  // the name (a package's C.f and its submodule C's f) takes it from the
  // scope of the module that defined it before, as the index keeps one row.
  const bool taken = definitions_.contains(d.qualified_name);
  if (taken) clashed_ = true;  // answers given before may have named the row replaced now
  if (size_t dot = d.qualified_name.rfind('.'); dot != std::string::npos && taken) {
    auto owner = scopes_.find(d.qualified_name.substr(0, dot));
    if (owner != scopes_.end() && owner->first != d.module) {
      auto it = owner->second.defined.find(d.qualified_name.substr(dot + 1));
      if (it != owner->second.defined.end() && *it->second == d.qualified_name) owner->second.defined.erase(it);
    }
  }
  auto entry = definitions_.insert_or_assign(
      d.qualified_name, d.is_class ? Span{} : Span{clamp_u32(d.line_start), clamp_u32(d.line_end), true});
  if (d.qualified_name.size() <= d.module.size() + 1 || !d.qualified_name.starts_with(d.module) ||
      d.qualified_name[d.module.size()] != '.')
    return;
  std::string_view name = std::string_view(d.qualified_name).substr(d.module.size() + 1);
  if (name.find_first_of(".@") != std::string_view::npos) return;
  scopes_[d.module].defined[std::string(name)] = &entry.first->first;
}

const std::string* NameResolver::bound(const ModuleScope& scope, const std::string& name) {
  if (auto it = scope.defined.find(name); it != scope.defined.end()) return it->second;
  if (auto it = scope.imported.find(name); it != scope.imported.end()) return &it->second.target;
  return nullptr;
}

std::optional<std::string> NameResolver::binding(std::string_view module, std::string_view name) const {
  auto s = scopes_.find(std::string(module));
  if (s == scopes_.end()) return std::nullopt;
  if (const std::string* target = bound(s->second, std::string(name))) return *target;
  return std::nullopt;
}

void NameResolver::expect_file(std::string_view path) { ++incomplete_[modules_.module_of(path)]; }

void NameResolver::stored_file(std::string_view path) {
  auto it = incomplete_.find(modules_.module_of(path));
  if (it != incomplete_.end() && --it->second == 0) incomplete_.erase(it);
}

void NameResolver::note_miss(std::string_view name, Trail& t) const {
  if (incomplete_.empty() || t.uncertain) return;
  for (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
    if (incomplete_.contains(std::string(name.substr(0, dot)))) {
      t.uncertain = true;
      return;
    }
  }
}

bool NameResolver::known(std::string_view name, Trail& t) const {
  if (definitions_.contains(std::string(name))) return true;
  note_miss(name, t);
  return false;
}

std::optional<std::string> NameResolver::resolve_absolute(std::string_view dotted) const {
  Trail t;
  return resolve_steps(dotted, 0, t);
}

std::optional<std::string> NameResolver::resolve_steps(std::string_view dotted, uint32_t steps, Trail& t) const {
  if (steps > kMaxResolveSteps || ++t.lookups > kMaxResolveLookups || !t.seen.insert(std::string(dotted)).second)
    return std::nullopt;
  if (known(dotted, t)) return std::string(dotted);
  // The longest prefix that is a project module holds the first name.
  for (size_t dot = dotted.rfind('.'); dot != std::string_view::npos && dot > 0; dot = dotted.rfind('.', dot - 1)) {
    std::string_view module = dotted.substr(0, dot);
    if (!modules_.file_of(module)) continue;
    std::string_view rest = dotted.substr(dot + 1);
    return lookup(module, rest, steps, t);
  }
  return std::nullopt;
}

// `rest` (name, then attributes) looked up in `module`'s own scope, then in
// the modules it star-imports.
std::optional<std::string> NameResolver::lookup(std::string_view module, std::string_view rest, uint32_t steps,
                                                Trail& t) const {
  std::string_view first = first_part(rest);
  std::string_view tail = first.size() < rest.size() ? rest.substr(first.size() + 1) : std::string_view();
  // A module with files still to come may bind the name yet.
  if (!incomplete_.empty() && incomplete_.contains(std::string(module))) t.uncertain = true;
  auto s = scopes_.find(std::string(module));
  if (s == scopes_.end()) return std::nullopt;
  if (const std::string* bound_to = bound(s->second, std::string(first))) {
    std::string target = join(*bound_to, tail);
    if (known(target, t)) return target;
    if (known(*bound_to, t)) return std::nullopt;  // an attribute no definition names
    return resolve_steps(target, steps + 1, t);
  }
  for (const auto& star : s->second.star_modules) {
    // Only a project module's names come in through *: a star import of a
    // name that is no module of the project (a missing submodule, an outside
    // package) binds nothing. Followed anyway, `from .a import *` in a
    // package without a sends the look-up back into the package under a name
    // one part longer at each step: with n such imports, n to the power
    // kMaxResolveSteps look-ups.
    if (!modules_.file_of(star.module)) continue;
    if (auto r = resolve_steps(join(star.module, rest), steps + 1, t)) return r;
  }
  return std::nullopt;
}

std::optional<std::string> NameResolver::local_binding(const CallEdge& call, std::string_view name, Trail& t) const {
  auto imports = local_imports_.find(call.caller_file);
  if (imports == local_imports_.end()) return std::nullopt;
  auto span = definitions_.find(call.caller_qualified_name);
  if (span == definitions_.end()) note_miss(call.caller_qualified_name, t);
  if (span == definitions_.end() || !span->second.known) return std::nullopt;
  const uint64_t from = span->second.from, to = span->second.to;
  for (const auto& imp : imports->second)
    if (imp.line >= from && imp.line <= to && imp.name == name) return imp.target;
  return std::nullopt;
}

std::optional<std::string> NameResolver::resolve_call(const CallEdge& call, bool* certain) const {
  Trail t;
  auto r = resolve_call(call, t);
  if (certain) *certain = !t.uncertain && !clashed_;
  return r;
}

std::optional<std::string> NameResolver::resolve_call(const CallEdge& call, Trail& t) const {
  std::string_view text = call.callee_qualified_name;
  std::string_view head = first_part(text);
  std::string_view tail = head.size() < text.size() ? text.substr(head.size() + 1) : std::string_view();
  if (head == "self" || head == "cls") {
    // A method of the caller's own class. Calls inside nested functions are
    // not recorded, so a caller whose prefix is a definition is Class.method.
    if (tail.empty() || tail.find('.') != std::string_view::npos) return std::nullopt;
    std::string_view cls = call.caller_qualified_name;
    size_t dot = cls.rfind('.');
    if (dot == std::string_view::npos || !known(cls.substr(0, dot), t)) return std::nullopt;
    std::string method = join(cls.substr(0, dot), tail);
    if (known(method, t)) return method;
    return std::nullopt;
  }
  // An attribute of some other expression (super().save, f().close) names
  // nothing certain.
  if (call.call_type == CallType::Method && tail.empty()) return std::nullopt;
  if (auto local = local_binding(call, head, t)) return resolve_steps(join(*local, tail), 0, t);
  const std::string module = modules_.module_of(call.caller_file);
  return lookup(module, text, 0, t);
}

}  // namespace norvo::atlas::project
