/*
 * Builds a per-file index of scope-qualified names and import bindings over the FastAPI facts,
 * plus a project-wide map from import name to file and a set of every dotted module prefix.
 * `resolve` first tries the enclosing scopes for the first dotted part. It then calls `lookup`,
 * which searches the module's own names, its imports, its submodules when it is a package, and its
 * star imports; `member` follows each later part. Every `lookup` call, including nested import
 * hops, counts against one shared step budget, so cyclic imports end in an empty Symbol. Facts are
 * read through pointers taken from the inputs, which must outlive the index.
 */
#include "atlas/project/fastapi_names.h"

#include "atlas/project/module_map.h"

namespace norvo::atlas::project {

namespace {

// Keeps empty parts because the loop runs while start <= size: "a." gives "a" then "", and "a..b"
// gives "a", "", "b".
std::vector<std::string> split_dots(std::string_view dotted) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    parts.emplace_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// Returns "" for a top-level name, which is what ends the scope walk in resolve.
std::string parent_scope(std::string_view scope) {
  size_t dot = scope.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(scope.substr(0, dot));
}

std::string join(std::string_view scope, std::string_view name) {
  return scope.empty() ? std::string(name) : std::string(scope) + "." + std::string(name);
}

}  // namespace

NameIndex::NameIndex(const std::vector<FileInput>& inputs) {
  files_.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    File f;
    f.file_path = inputs[i].file_path;
    f.module_path = inputs[i].module;
    f.facts = inputs[i].facts;
    // A package file's relative imports start from its own name rather than its parent (see
    // absolute_module).
    f.is_package = is_package_file(f.file_path);
    f.import_name = inputs[i].module;
    const parser::FastapiFacts& facts = *f.facts;
    // Later bindings of a name replace earlier ones, as at run time; kinds in
    // a rough source order (assignments, then definitions).
    for (size_t k = 0; k < facts.assigns.size(); ++k)
      f.scoped[join(facts.assigns[k].scope, facts.assigns[k].target)] = Entry{Symbol::Kind::Var, k};
    // Aliases are keyed by their bare name, while assigns are joined to their scope; classes and
    // functions are entered after them and overwrite any equal key.
    for (size_t k = 0; k < facts.aliases.size(); ++k) f.scoped[facts.aliases[k].name] = Entry{Symbol::Kind::Alias, k};
    for (size_t k = 0; k < facts.classes.size(); ++k) f.scoped[facts.classes[k].scope] = Entry{Symbol::Kind::Class, k};
    for (size_t k = 0; k < facts.functions.size(); ++k)
      f.scoped[facts.functions[k].scope] = Entry{Symbol::Kind::Function, k};
    // Star imports keep their order for lookup; other bindings map a local name to the last
    // binding index that uses it.
    for (size_t k = 0; k < facts.imports.size(); ++k) {
      if (facts.imports[k].local == "*") f.star_imports.push_back(k);
      else f.imports[facts.imports[k].local] = k;
    }
    files_.push_back(std::move(f));
  }
  // emplace keeps the first file for a repeated import name, and files with no import name are
  // never reachable by module name.
  for (size_t i = 0; i < files_.size(); ++i) {
    const std::string& name = files_[i].import_name;
    if (name.empty()) continue;
    modules_.emplace(name, i);
  }
  // Adds each module name and every dotted prefix: "a.b.c" adds "a", "a.b" and "a.b.c", so
  // module_exists holds for a package with no file of its own.
  for (const auto& [name, _] : modules_) {
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      packages_.emplace(name.substr(0, dot), true);
    packages_.emplace(name, true);
  }
}

std::optional<size_t> NameIndex::module_file(const std::string& name) const {
  if (auto it = modules_.find(name); it != modules_.end()) return it->second;
  return std::nullopt;
}

bool NameIndex::module_exists(const std::string& name) const { return packages_.contains(name); }

Symbol NameIndex::module_symbol(const std::string& name) const {
  Symbol s;
  s.kind = Symbol::Kind::Module;
  s.name = name;
  // A name known only as a prefix keeps file 0; qualified reads only the name for a Module, so
  // that file index is never used.
  if (auto f = module_file(name)) s.file = *f;
  return s;
}

// Example: a plain module "pkg.sub.mod" with level 2 and module "x" starts from "pkg.sub", climbs
// once to "pkg" and gives "pkg.x". Climbing past the top leaves "", and the module text is
// returned alone.
std::string NameIndex::absolute_module(size_t file, const parser::ImportBinding& b) const {
  if (b.level <= 0) return b.module;
  // The package of the file: itself for an __init__, else its parent.
  std::string base = files_[file].import_name;
  if (!files_[file].is_package) base = parent_scope(base);
  for (int64_t up = 1; up < b.level; ++up) base = parent_scope(base);
  if (b.module.empty()) return base;
  return base.empty() ? b.module : base + "." + b.module;
}

// Without a name, this is `import m`: a project module, else External. With a name, the module
// file's own names come first, then a submodule of that name.
Symbol NameIndex::from_binding(size_t file, const parser::ImportBinding& b, size_t& steps) const {
  std::string module = absolute_module(file, b);
  if (!b.name) {
    if (module_exists(module)) return module_symbol(module);
    return Symbol{Symbol::Kind::External, 0, module, 0, {}};
  }
  std::string full = module.empty() ? *b.name : module + "." + *b.name;
  if (auto f = module_file(module)) {
    if (Symbol s = lookup(*f, *b.name, steps)) return s;
  }
  if (module_exists(full)) return module_symbol(full);
  if (module_exists(module)) return {};  // a project module without that name
  return Symbol{Symbol::Kind::External, 0, full, 0, {}};
}

// steps is shared by every nested lookup of one resolve, so it bounds the total number of hops,
// not just their depth.
Symbol NameIndex::lookup(size_t file, const std::string& name, size_t& steps) const {
  if (++steps > kMaxFastapiResolveSteps) return {};
  const File& f = files_[file];
  // At module level the key is the bare name, since join with an empty scope returns the name
  // itself.
  if (auto it = f.scoped.find(name); it != f.scoped.end()) return Symbol{it->second.kind, file, name, it->second.index, {}};
  if (auto it = f.imports.find(name); it != f.imports.end()) return from_binding(file, f.facts->imports[it->second], steps);
  // Inside an __init__, a name matching a submodule resolves to it even with no import of it; own
  // names and imports win first.
  if (f.is_package) {
    std::string sub = f.import_name.empty() ? name : f.import_name + "." + name;
    if (module_exists(sub)) return module_symbol(sub);
  }
  // `from m import *` binds m's public names; a later star import wins.
  if (!name.starts_with('_')) {
    for (auto k = f.star_imports.rbegin(); k != f.star_imports.rend(); ++k) {
      auto target = module_file(absolute_module(file, f.facts->imports[*k]));
      // Skips star imports whose module is not a project file, and a star import of the file
      // itself, which would only repeat this lookup.
      if (!target || *target == file) continue;
      if (Symbol s = lookup(*target, name, steps)) return s;
    }
  }
  return {};
}

// External keeps extending its dotted name; Module searches its file, then a submodule; a Class
// enters a nested scope; every other kind collects the remaining parts in rest.
Symbol NameIndex::member(Symbol s, const std::string& part, size_t& steps) const {
  switch (s.kind) {
    case Symbol::Kind::None:
      return s;
    case Symbol::Kind::External:
      s.name += "." + part;
      return s;
    case Symbol::Kind::Module: {
      if (auto f = module_file(s.name)) {
        if (Symbol m = lookup(*f, part, steps)) return m;
      }
      std::string sub = s.name + "." + part;
      if (module_exists(sub)) return module_symbol(sub);
      return {};
    }
    case Symbol::Kind::Class:
      // Once any part has gone into rest, the class is no longer searched, so C.x.y with x unknown
      // keeps both x and y in rest.
      if (s.rest.empty()) {
        const File& f = files_[s.file];
        if (auto it = f.scoped.find(s.name + "." + part); it != f.scoped.end())
          return Symbol{it->second.kind, s.file, s.name + "." + part, it->second.index, {}};
      }
      s.rest.push_back(part);
      return s;
    default:
      s.rest.push_back(part);
      return s;
  }
}

Symbol NameIndex::resolve(size_t file, std::string_view scope, std::string_view dotted) const {
  if (file >= files_.size() || dotted.empty()) return {};
  std::vector<std::string> parts = split_dots(dotted);
  size_t steps = 0;
  Symbol s;
  const File& f = files_[file];
  // Enclosing function scopes first, innermost outwards; class bodies do not
  // enclose the functions inside them in Python, but a method's own locals do.
  for (std::string sc(scope); !sc.empty() && !s; sc = parent_scope(sc)) {
    if (auto it = f.scoped.find(sc + "." + parts[0]); it != f.scoped.end())
      s = Symbol{it->second.kind, file, sc + "." + parts[0], it->second.index, {}};
  }
  if (!s) s = lookup(file, parts[0], steps);
  // Stops at the first part that member cannot resolve, returning the empty Symbol.
  for (size_t i = 1; i < parts.size() && s; ++i) s = member(std::move(s), parts[i], steps);
  return s;
}

// Example: scope "router" in a file whose module path is "app.main" gives "app.main.router"; parts
// kept in rest are not appended.
std::string NameIndex::qualified(const Symbol& s) const {
  switch (s.kind) {
    case Symbol::Kind::None: return {};
    case Symbol::Kind::Module:
    case Symbol::Kind::External: return s.name;
    default: return files_[s.file].module_path + "." + s.name;
  }
}

const parser::FunctionFact* NameIndex::function(size_t file, std::string_view scope) const {
  const File& f = files_[file];
  auto it = f.scoped.find(std::string(scope));
  // Returns nullptr when the scope is bound to another kind, for example a class entered under the
  // same key.
  if (it == f.scoped.end() || it->second.kind != Symbol::Kind::Function) return nullptr;
  return &f.facts->functions[it->second.index];
}

const parser::ClassFact* NameIndex::class_fact(size_t file, std::string_view scope) const {
  const File& f = files_[file];
  auto it = f.scoped.find(std::string(scope));
  if (it == f.scoped.end() || it->second.kind != Symbol::Kind::Class) return nullptr;
  return &f.facts->classes[it->second.index];
}

}  // namespace norvo::atlas::project
