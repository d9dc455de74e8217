// Name and call resolution over the whole project: what a name used in a
// module refers to (its own definitions, its imports followed through
// re-exports and star imports), and which definition each call site calls
// where the project makes that certain.
//
// Everything here reads stored facts only (artifact names and lines, import
// rows, call rows), so it runs the same over freshly parsed files and over
// files an incremental scan reused. Every chain of re-exports is followed
// through a visited set and at most kMaxResolveSteps steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "atlas/edges.h"
#include "atlas/project/module_map.h"

namespace norvo::atlas::project {

inline constexpr uint32_t kMaxResolveSteps = 16;
// Look-ups one resolution may make in all: star imports branch at every step,
// so the depth alone does not bound the work a hostile project can cause.
inline constexpr uint32_t kMaxResolveLookups = 1024;

// What the resolver needs of one definition (one artifact row).
struct DefinitionFact {
  std::string qualified_name;  // module.Class.name; a "@line" suffix marks a repeated definition
  std::string module;          // the module name of its file
  std::string file_path;
  bool is_class = false;
  uint64_t line_start = 0;
  uint64_t line_end = 0;
};

class NameResolver {
 public:
  // Empty: index the import rows and the definitions of every file with
  // add_import and add_definition, in any order (a scan adds them file by file
  // as it stores them; a later one reads them back). Rows are taken one at a
  // time so that a large project's rows need not be held together.
  explicit NameResolver(const ModuleMap& modules) : modules_(modules) {}

  // One import row; it must carry its resolved import_name (imports.h), its
  // target is not used. Where two imports bind one name, the later in
  // (source file, line, order added) wins: the rows of one file are added in
  // the order they are stored.
  void add_import(const ImportEdge& row);

  // One definition; one per qualified name (the last added counts). A
  // module's own top-level definitions win over imports of the same name:
  // they usually come later in the file.
  void add_definition(const DefinitionFact& d);

  // The definition an absolute dotted name refers to ("pkg.mod.Cls.method",
  // or "pkg.Cls" when pkg re-exports Cls from a submodule): its qualified
  // name, or nullopt when it is a module, outside the project, or unknown.
  std::optional<std::string> resolve_absolute(std::string_view dotted) const;

  // The absolute dotted name `name` (a plain identifier) stands for at module
  // level of `module`: its own definition, or what an import bound to it.
  std::optional<std::string> binding(std::string_view module, std::string_view name) const;

  // The qualified name of the definition a call calls, or nullopt. `caller`
  // is the caller's qualified name (module + enclosing classes + function),
  // `file` its file. Handles plain names (own definitions, imports, also
  // imports inside the caller's function), dotted module and class paths, and
  // self./cls. methods of the caller's own class.
  //
  // `certain`, when given, tells whether the answer is final however the
  // rest of the project's files turn out: set false when the resolution
  // looked at a module some file of which was announced (expect_file) but
  // not yet added (stored_file), or when a definition took a name another
  // had (clashed). A scan resolves each call as it stores it and resolves
  // again at the end only the calls that were not certain.
  std::optional<std::string> resolve_call(const CallEdge& call, bool* certain = nullptr) const;

  // A file whose rows will be added; its module counts as incomplete until
  // stored_file(path) after its rows were added.
  void expect_file(std::string_view path);
  void stored_file(std::string_view path);

  // Some definition replaced another of the same qualified name: answers
  // given before may have changed.
  bool clashed() const { return clashed_; }

  bool is_definition(std::string_view qualified_name) const { return definitions_.contains(std::string(qualified_name)); }

 private:
  // Where an import row stands among the project's rows: the order in which
  // a project's imports are read (file, line, then the order added).
  struct RowKey {
    const std::string* file = nullptr;  // in files_
    int32_t line = 0;                   // clamped: only the order matters
    uint32_t added = 0;
    bool operator<(const RowKey& o) const {
      if (*file != *o.file) return *file < *o.file;
      if (line != o.line) return line < o.line;
      return added < o.added;
    }
  };
  struct Bound {
    std::string target;  // absolute dotted name
    RowKey key;
  };
  struct Star {
    std::string module;
    RowKey key;
  };
  struct LocalImport {
    uint64_t line;
    std::string name;
    std::string target;
    uint64_t added;
  };
  struct ModuleScope {
    // Own top-level name -> its qualified name, the key of its entry in
    // definitions_ (a node's key stays put): a large project has hundreds of
    // thousands of names, so none is held twice.
    std::unordered_map<std::string, const std::string*> defined;
    std::unordered_map<std::string, Bound> imported;       // bound name -> what the latest import bound
    std::vector<Star> star_modules;                        // modules imported with *, in row order
  };

  // The absolute dotted name `name` is bound to in `scope`.
  static const std::string* bound(const ModuleScope& scope, const std::string& name);

  // One resolution's visited names, and whether it looked at anything that
  // files not yet added may change.
  struct Trail {
    std::unordered_set<std::string> seen;
    uint32_t lookups = 0;
    bool uncertain = false;
  };
  // Whether a definition has this qualified name; a miss is uncertain while
  // a module that could define it (a dotted prefix) is incomplete.
  bool known(std::string_view qualified_name, Trail& t) const;
  void note_miss(std::string_view qualified_name, Trail& t) const;

  std::optional<std::string> resolve_steps(std::string_view dotted, uint32_t steps, Trail& t) const;
  std::optional<std::string> lookup(std::string_view module, std::string_view name, uint32_t steps, Trail& t) const;
  std::optional<std::string> local_binding(const CallEdge& call, std::string_view name, Trail& t) const;
  std::optional<std::string> resolve_call(const CallEdge& call, Trail& t) const;

  const ModuleMap& modules_;
  // A function's line span (lines past 2^32 are clamped; no source has them).
  struct Span {
    uint32_t from = 0, to = 0;
    bool known = false;  // false for a class
  };
  // Every definition, with the line span of functions: one entry per name,
  // as a large project has hundreds of thousands.
  std::unordered_map<std::string, Span> definitions_;
  std::unordered_map<std::string, ModuleScope> scopes_;                   // module -> its names
  std::unordered_map<std::string, std::vector<LocalImport>> local_imports_;  // file -> function-level imports, in row order
  std::unordered_set<std::string> files_;  // source files of import rows, which RowKey points into
  uint32_t added_ = 0;
  std::unordered_map<std::string, uint32_t> incomplete_;  // module -> its files announced and not yet stored
  bool clashed_ = false;
};

}  // namespace norvo::atlas::project
