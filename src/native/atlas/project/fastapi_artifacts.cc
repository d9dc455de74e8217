/*
 * Writes the project-wide FastAPI model onto per-file records: the index's artifacts in one pass,
 * or a single freshly re-parsed definition. The artifact pass first keys endpoints and rejected
 * routes by "file:line". It then visits each artifact once. Classes the model lists become models,
 * and models the model rules out go back to plain classes. Endpoint artifacts either take the
 * model's paths, router, dependencies and schemes, or lose their route fields. Tags the model owns
 * are erased before being rewritten, so applying twice gives the same artifact.
 */
#include "atlas/project/fastapi_artifacts.h"

#include <algorithm>
#include <unordered_map>

namespace norvo::atlas::project {

namespace {

// Appends only when absent, so a repeated apply or a duplicate full path leaves one tag.
void add_tag_once(std::vector<std::string>& tags, std::string tag) {
  if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
}

// Like add_tag_once, but it also drops empty strings: a scheme with an empty via adds nothing to
// security_dependencies.
void push_once(std::vector<std::string>& v, const std::string& s) {
  if (!s.empty() && std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// Turns a route artifact back into a plain function. Route tags go, the kind follows whether the
// def is async, and every route field is cleared.
void demote(Artifact& a, bool is_async) {
  std::erase_if(a.tags, parser::is_route_tag);
  a.kind = is_async ? ArtifactKind::AsyncFunction : ArtifactKind::Function;
  a.http_method.reset();
  a.route_path.reset();
  a.router_prefix.reset();
}

// Tags the model decides: what an earlier run (or the per-file guess from
// raising HTTPException) left is replaced, so that applying again after a
// change elsewhere gives the same artifact as a fresh scan.
bool is_model_tag(const std::string& t) {
  return t.starts_with("full_path:") || t.starts_with("fastapi_router:") || t == "auth_enforced" ||
         t == "auth_security" || t == "auth_http_exception" || t.starts_with("auth_enforced_by:") ||
         t.starts_with("auth_scheme:");
}

// The router prefix the model knows better than the file alone: a non-empty
// literal prefix under an application. Otherwise the file's own reading stays
// (a symbolic prefix lives only in the full paths).
std::optional<std::string> model_prefix(const RouterModel& r) {
  if (r.resolved_prefix && !r.resolved_prefix->empty()) return r.resolved_prefix;
  return std::nullopt;
}

// The router prefix is overwritten only when the model knows a non-empty literal one. Route path,
// direct dependencies, chain and security lists are replaced outright. request_models keeps the
// artifact's own value when the model found none.
void apply_endpoint(const FastapiApp& app, const EndpointModel& e, Artifact& a) {
  std::erase_if(a.tags, is_model_tag);
  a.route_path = e.route_path;
  if (const RouterModel* r = app.router(e.router)) {
    if (auto p = model_prefix(*r)) a.router_prefix = std::move(p);
    add_tag_once(a.tags, "fastapi_router:" + r->id);
  }
  for (const auto& p : e.full_paths) add_tag_once(a.tags, "full_path:" + p);
  std::vector<std::string> direct, security;
  // An unresolved dependency keeps its source text, so get_repository(UsersRepository) appears as
  // written when its target is empty. A callable declared twice is listed once.
  for (const auto& d : e.dependencies) push_once(direct, d.target.empty() ? d.text : d.target);
  a.direct_dependencies = std::move(direct);
  a.dependency_chain = e.dependency_chain;
  // Each reached scheme marks the endpoint auth_enforced. It also records the scheme class and the
  // direct dependency through which it is reached.
  for (const auto& s : e.schemes) {
    push_once(security, s.via);
    add_tag_once(a.tags, "auth_enforced");
    add_tag_once(a.tags, "auth_scheme:" + s.kind);
    add_tag_once(a.tags, "auth_enforced_by:" + s.via);
  }
  a.security_dependencies = std::move(security);
  if (!e.request_models.empty()) a.request_models = e.request_models;
}

}  // namespace

void apply_fastapi_app(const FastapiApp& app, std::vector<Artifact>& artifacts) {
  std::unordered_map<std::string, const EndpointModel*> endpoints;
  // An artifact matches only when its file path and line_start equal the endpoint's file_path and
  // line, as in "app/api/users.py:42".
  for (const auto& e : app.endpoints) endpoints[e.file_path + ":" + std::to_string(e.line)] = &e;
  std::unordered_map<std::string, bool> rejected;
  // rejected_routes and rejected_async are read in step, by the same index.
  for (size_t i = 0; i < app.rejected_routes.size(); ++i)
    rejected[app.rejected_routes[i].first + ":" + std::to_string(app.rejected_routes[i].second)] = app.rejected_async[i];
  for (auto& a : artifacts) {
    // A class the model lists becomes a Model and skips the endpoint handling below.
    if (a.kind == ArtifactKind::Class && app.models.contains(a.qualified_name)) {
      a.kind = ArtifactKind::Model;
      add_tag_once(a.tags, "pydantic_model");
      continue;
    }
    // A model is demoted only when the project model does not list it and also rules it out. A
    // model class whose bases did not all resolve keeps the per-file reading.
    if (a.kind == ArtifactKind::Model && !app.models.contains(a.qualified_name) &&
        app.not_models.contains(a.qualified_name)) {
      a.kind = ArtifactKind::Class;
      std::erase(a.tags, std::string("pydantic_model"));
      continue;
    }
    if (a.kind != ArtifactKind::Endpoint) continue;
    std::string key = a.file_path + ":" + std::to_string(a.line_start);
    // Three cases: an endpoint found in the model is updated; one whose decorator receiver
    // resolved to a non-FastAPI object is demoted; any other keeps the per-file reading.
    if (auto it = endpoints.find(key); it != endpoints.end()) {
      apply_endpoint(app, *it->second, a);
    } else if (auto r = rejected.find(key); r != rejected.end()) {
      demote(a, r->second);
    }
  }
}

void apply_fastapi_app(const FastapiApp& app, const std::string& file_path, parser::Definition& def) {
  // Only functions and methods can be routes. Of the definition's fields, only the route path and
  // a known literal prefix change.
  if (def.kind != parser::DefinitionKind::Function && def.kind != parser::DefinitionKind::Method) return;
  if (const EndpointModel* e = app.endpoint_at(file_path, def.line_start)) {
    def.route_path = e->route_path;
    if (const RouterModel* r = app.router(e->router)) {
      if (auto p = model_prefix(*r)) def.router_prefix = std::move(p);
    }
  } else if (app.is_rejected(file_path, def.line_start)) {
    parser::demote_route(def);
  }
}

}  // namespace norvo::atlas::project
