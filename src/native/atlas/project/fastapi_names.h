// Name resolution for the FastAPI application model: the project's modules
// (packages as their __init__, a leading src/ folder as a source root), the
// top-level names of each module, import bindings with aliases and relative
// levels, and dotted names followed member by member. A minimal resolver over
// the FastAPI facts alone, kept behind this one interface so that the
// project-wide resolution can take its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlas/project/fastapi_app.h"

namespace norvo::atlas::project {

struct Symbol {
  enum class Kind : uint8_t { None, Module, Function, Class, Var, Alias, External };
  Kind kind = Kind::None;
  size_t file = 0;
  std::string name;   // scope in the file; the module name (Module); the dotted name (External)
  size_t index = 0;   // fact index (Function, Class, Var: assigns, Alias)
  std::vector<std::string> rest;  // attribute parts not resolved further (settings.API_V1_STR)

  explicit operator bool() const { return kind != Kind::None; }
};

class NameIndex {
 public:
  explicit NameIndex(const std::vector<FileInput>& files);

  // `dotted` as written in `scope` of `file`: enclosing function scopes first
  // (nested functions, classes, local assignments), then the module's names
  // and imports. Bounded by kMaxFastapiResolveSteps import hops.
  Symbol resolve(size_t file, std::string_view scope, std::string_view dotted) const;

  // Artifact module path + "." + scope for project symbols; the module name or
  // external dotted name otherwise.
  std::string qualified(const Symbol& s) const;

  const std::string& module_path(size_t file) const { return files_[file].module_path; }
  const parser::FastapiFacts& facts(size_t file) const { return *files_[file].facts; }
  size_t file_count() const { return files_.size(); }
  const std::string& file_path(size_t file) const { return files_[file].file_path; }

  // The function fact with this scope in `file`, or nullptr.
  const parser::FunctionFact* function(size_t file, std::string_view scope) const;
  const parser::ClassFact* class_fact(size_t file, std::string_view scope) const;

 private:
  struct Entry {
    Symbol::Kind kind;
    size_t index;
  };
  struct File {
    std::string file_path;
    std::string module_path;  // artifact module path
    std::string import_name;  // the name Python imports it under
    bool is_package = false;
    const parser::FastapiFacts* facts = nullptr;
    std::unordered_map<std::string, Entry> scoped;  // scope-qualified functions, classes, assigns, aliases
    std::unordered_map<std::string, size_t> imports;  // local name -> binding index
    std::vector<size_t> star_imports;                  // bindings of `from m import *`, in order
  };

  Symbol lookup(size_t file, const std::string& name, size_t& steps) const;
  Symbol member(Symbol s, const std::string& part, size_t& steps) const;
  Symbol from_binding(size_t file, const parser::ImportBinding& b, size_t& steps) const;
  Symbol module_symbol(const std::string& name) const;
  std::string absolute_module(size_t file, const parser::ImportBinding& b) const;
  std::optional<size_t> module_file(const std::string& name) const;
  bool module_exists(const std::string& name) const;

  std::vector<File> files_;
  std::unordered_map<std::string, size_t> modules_;  // import name -> file
  std::unordered_map<std::string, bool> packages_;   // every dotted prefix of a module name
};

}  // namespace norvo::atlas::project
