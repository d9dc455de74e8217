// Architectural pattern detection from the indexed structure: classes with
// their class-qualified methods and the calls those make (resolved where the
// project makes that certain). CRUD: three of the four roles (create, read,
// update, delete) played by the leading word of distinct public methods of
// one class, of the module-level functions of one file, or by the HTTP
// methods of the endpoints of one router (file and prefix). Repository: a
// class with public data-access methods (named for a CRUD role, save, query,
// count or exists) that call a store (session, connection, cursor, ORM
// manager, ... or their operations): two of them, or one in a class named as
// a repository. Factory: public create/make/build/new/produce/get methods that
// construct project classes: two, or one in a class named as a factory.
// Service layer: two public methods that hand work to repositories, or a
// class named ...Service with two public methods calling project code
// elsewhere. Singleton: a classmethod or staticmethod (or a module-level
// function) named for an instance that constructs the class; a function or
// method cached without arguments that returns a new instance of it; or a
// class with methods of its own that the project instantiates exactly once,
// at module level, and nowhere else, and whose instances are not callables
// (a validator or function object made once is no singleton, a class without
// methods is a declaration).
// Every pattern names its evidence: `artifacts` the deciding members'
// qualified names, `indicators` the CRUD roles or one text per member ("find
// calls session.query (line 12)"), and the explanation says both. No source
// text or freshness check is involved; the results replace the `patterns`
// table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atlas/artifact.h"
#include "atlas/edges.h"
#include "atlas/analysis/records.h"
#include "core/result.h"

namespace norvo::atlas {
class Atlas;
}

namespace norvo::atlas::analysis {

// A class instantiated at module level: `target = Class(...)`.
struct ModuleInstance {
  std::string class_name;  // the class's qualified name
  std::string target;
  std::string file_path;
  int64_t line = 0;
};

struct CachedAccessor {
  std::string accessor;    // its qualified name
  std::string class_name;  // the class it returns an instance of
};

// What decides a singleton besides artifacts and calls, read from the
// files' stored facts.
struct InstanceFacts {
  std::vector<ModuleInstance> module_instances;
  // Functions and methods cached without arguments (functools.cache or
  // lru_cache) that return a new instance of a class: the cache makes it the
  // one instance of the process.
  std::vector<CachedAccessor> cached_accessors;
  // (class, base) for every base that resolves to a project class.
  std::vector<std::pair<std::string, std::string>> bases;
};

// Runs the six passes (class CRUD, module and router CRUD, repository,
// factory, service layer, singleton) over `artifacts` and the `calls` rows
// and keeps the patterns whose confidence is at least `min_confidence`, in
// pass order. Classes and groups are visited in order of their first
// appearance in `artifacts`, so equal input gives equal output.
std::vector<DetectedPattern> detect_patterns_in(const std::vector<Artifact>& artifacts,
                                                const std::vector<CallEdge>& calls, double min_confidence,
                                                const InstanceFacts& instances = {});

// The file stem used as the name of a module CRUD pattern: the last path
// component without its final extension, or the whole text when the path has
// no final component (it is empty, "/", or ends in "..").
std::string file_stem_text(std::string_view path);

// Detects over every stored artifact with minimum confidence 0.5 and replaces
// the stored patterns with the result (also when it is empty). With no
// artifacts at all, returns [] and leaves the stored patterns alone. Runs in
// the "detect_patterns" span.
Result<std::vector<DetectedPattern>> detect_patterns(Atlas& atlas);

// The stored patterns, confidence descending then name. Stored type texts go
// through pattern_type_from_text; a NULL explanation reads as "".
Result<std::vector<DetectedPattern>> get_patterns(Atlas& atlas);

}  // namespace norvo::atlas::analysis
