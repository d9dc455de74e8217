// What the parser records per file for the FastAPI application model:
// constructions, include/mount calls, route decorators with their receivers,
// dependency markers as source text (never a repr), imports, class facts, the
// roles and parameter counts of definitions, the failures of repr() on
// annotations and defaults, and the references repeated parses release.
#include <doctest/doctest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "parser_view.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using norvo::testing::by;
using norvo::testing::json;
using norvo::testing::parse_files;
using norvo::testing::parse_one;
using norvo::testing::PythonPatch;
using norvo::testing::TempDir;
using norvo::testing::write_file;

// One module that exercises every kind of FastAPI fact at once: constructions at module and
// function scope, an Annotated alias, a non-route decorator stacked under a route, include_router
// with literal, attribute and f-string prefixes, a mount, an include nested in an `if` block, and
// a function whose conditional return has two branches; several tests below read their facts from
// it.
const char* const kWiring = R"(
from fastapi import APIRouter, Depends, FastAPI, Security
from fastapi.security import OAuth2PasswordBearer as Bearer
from . import deps
from .routes import items as item_routes
import app.core.config
from app.core.config import settings

scheme = Bearer(tokenUrl="t")
app = FastAPI()
router = APIRouter(prefix="/users", tags=["users"], dependencies=[Depends(deps.verify), Security(scheme)])
CurrentUser = Annotated[User, Depends(get_current_user)]

class Checker:
    def __init__(self, level): ...

@router.get("/{user_id}", dependencies=[Depends(Checker(1))], response_model=list[User])
@limiter.limit("1000/minute")
def read_user(user_id: int, user: CurrentUser, form: Annotated[Form, Depends()], db=Depends(deps.get_db)):
    return user

@bot.options("/hook")
def hook(): ...

app.include_router(router, prefix=settings.API_V1_STR, tags=["api"], dependencies=[Depends(log_request)])
app.include_router(item_routes.router)
app.mount("/static", static_app)

def create_app():
    application = FastAPI()
    application.include_router(router, prefix="/v2")
    if True:
        application.include_router(item_routes.router, prefix=f"{settings.API_V1_STR}/items")
    return application

def authorizer(required=True):
    return _strict if required else _lenient
)";

// The file is written under a fresh temporary directory, and parse_one's JSON is returned; the
// directory is removed when the function returns.
json facts_of(const std::string& text) {
  TempDir tmp;
  return parse_one(write_file(tmp.path(), "wiring.py", text));
}

// Reduces each dependency to the source text of its target and drops is_security, so lists of
// dependencies can be compared as plain strings.
json texts(const json& dependencies) {
  json out = json::array();
  for (const auto& d : dependencies) out.push_back(d["target"]["text"]);
  return out;
}

}  // namespace

TEST_CASE("FastAPI facts: constructions and include/mount calls") {
  json f = facts_of(kWiring)["fastapi"];
  // The lookups below show the key form: scope and target joined by '|', with an empty scope at
  // module level ("|app"), so "create_app|application" is the FastAPI() built inside create_app.
  auto assigns = by(f["assigns"], {"scope", "target"});
  CHECK(assigns["|app"]["callee"] == "FastAPI");
  CHECK(assigns["create_app|application"]["callee"] == "FastAPI");
  const json& users = assigns["|router"];
  CHECK(users["callee"] == "APIRouter");
  CHECK(users["prefix"]["literal"] == "/users");
  CHECK(users["tags"] == json::array({"users"}));
  // Pairs of [text, is_security], in the order of the dependencies list: Depends(deps.verify)
  // gives false and Security(scheme) gives true.
  json deps = json::array();
  for (const auto& d : users["dependencies"]) deps.push_back({d["target"]["text"], d["is_security"]});
  CHECK(deps == json::array({json::array({"deps.verify", false}), json::array({"scheme", true})}));
  CHECK(assigns["|scheme"]["callee"] == "Bearer");

  // Each include becomes one row in source order; a prefix is cut down to [literal, dotted, text],
  // or null when the call has none.
  json got = json::array();
  for (const auto& i : f["includes"]) {
    json prefix = i["prefix"].is_null()
                      ? json(nullptr)
                      : json::array({i["prefix"]["literal"], i["prefix"]["dotted"], i["prefix"]["text"]});
    got.push_back({i["scope"], i["receiver"], i["is_mount"], i["target"]["text"], prefix, i["tags"],
                   texts(i["dependencies"])});
  }
  const json none = nullptr, empty = json::array();
  // Order matters: module-level calls come first, then those in create_app, including the one
  // inside `if True:`, which keeps the function's scope. A mount is recorded as an include with
  // is_mount true and its path as the prefix. settings.API_V1_STR is dotted but not literal.
  CHECK(got == json::array({
                   {"", "app", false, "router", {none, "settings.API_V1_STR", "settings.API_V1_STR"}, {"api"},
                    {"log_request"}},
                   {"", "app", false, "item_routes.router", none, empty, empty},
                   {"", "app", true, "static_app", {"/static", none, "/static"}, empty, empty},
                   {"create_app", "application", false, "router", {"/v2", none, "/v2"}, empty, empty},
                   // A prefix that is an expression keeps its source text.
                   {"create_app", "application", false, "item_routes.router",
                    {none, none, "f'{settings.API_V1_STR}/items'"}, empty, empty},
               }));
}

TEST_CASE("FastAPI facts: routes have receivers, dependencies are source text") {
  json f = facts_of(kWiring)["fastapi"];
  // Only route decorators make route facts: the limiter's string is no path.
  json routes = json::array();
  // Only function, receiver, methods and path are compared. The receiver `bot` is never
  // constructed in the file but still yields a route.
  for (const auto& r : f["routes"]) routes.push_back({r["function"], r["receiver"], r["methods"], r["path"]});
  CHECK(routes == json::array({{"read_user", "router", {"get"}, "/{user_id}"}, {"hook", "bot", {"options"}, "/hook"}}));
  // Index 0 is read_user because the comparison above fixes the order of the routes.
  const json& read_user = f["routes"][0];
  // From the decorator's dependencies list: Checker(1) is a call, so dotted is null and callee is
  // Checker.
  CHECK(read_user["dependencies"] ==
        json::parse(R"j([{"target": {"text": "Checker(1)", "dotted": null, "callee": "Checker", "literal": null},
                         "is_security": false}])j"));
  // The response model is kept as its source text, including the subscript.
  CHECK(read_user["response_model"] == "list[User]");
  // Parameters of read_user are keyed by name and taken from the function facts, not from the
  // route fact.
  std::map<std::string, json> params;
  for (const auto& fn : f["functions"])
    if (fn["scope"] == "read_user")
      for (const auto& prm : fn["params"]) params[prm["name"].get<std::string>()] = prm;
  CHECK(params["user"]["dependency"] == "get_current_user");  // the alias of this file
  CHECK(params["form"]["implicit_dependency"] == "Form");     // Depends() calls the declared type
  CHECK(params["db"]["dependency"] == "deps.get_db");
  CHECK(params["user_id"]["annotation_text"] == "int");
  // The marker's target is a bare name, so dotted equals text and callee is null; type_text is the
  // first argument of Annotated.
  CHECK(f["aliases"] == json::parse(R"([{"name": "CurrentUser", "marker": {"target": {
        "text": "get_current_user", "dotted": "get_current_user", "callee": null, "literal": null},
        "is_security": false}, "type_text": "User"}])"));
  auto functions = by(f["functions"], {"scope"});
  // Both branches of the conditional return are listed in source order.
  CHECK(functions["authorizer"]["returns"] == json::array({"_strict", "_lenient"}));
  CHECK(functions["create_app"]["returns"] == json::array({"application"}));
}

TEST_CASE("FastAPI facts: import bindings") {
  json f = facts_of(kWiring)["fastapi"];
  // Bindings are keyed by the local name they create in the module.
  auto got = by(f["imports"], {"local"});
  auto binding = [&](const char* local) {
    const json& b = got[local];
    return json::array({b["module"], b["name"], b["level"]});
  };
  // With `as`, the local name is the alias while name keeps the imported one.
  CHECK(binding("Bearer") == json::array({"fastapi.security", "OAuth2PasswordBearer", 0}));
  // `from . import deps` has an empty module and level 1.
  CHECK(binding("deps") == json::array({"", "deps", 1}));
  // The relative module keeps its dotted remainder without the leading dot and records the level
  // separately.
  CHECK(binding("item_routes") == json::array({"routes", "items", 1}));
  CHECK(binding("app") == json::array({"app", nullptr, 0}));  // import app.core.config binds app
  CHECK(binding("settings") == json::array({"app.core.config", "settings", 0}));
}

TEST_CASE("a dependency argument is source text, never a repr") {
  json result = facts_of(R"(
def handler(a=Depends(Checker(1)), b=Depends(lambda: 1), c=Security(Key(name="X"))):
    ...
)");
  json params = json::object();
  for (const auto& prm : result["fastapi"]["functions"][0]["params"]) params[prm["name"].get<std::string>()] = prm["dependency"];
  // The quotes in "Key(name='X')" differ from the file's "X", so the text is regenerated from the
  // tree, not sliced from the file; the lambda is kept as text as well.
  CHECK(params == json{{"a", "Checker(1)"}, {"b", "lambda: 1"}, {"c", "Key(name='X')"}});
  // A default Python repr such as "<... object at 0x...>" must not appear anywhere in the output.
  CHECK(result.dump().find("object at") == std::string::npos);
}

TEST_CASE("class facts, and a constant annotation is no type") {
  json result = facts_of(R"(
class Settings(pydantic_settings.BaseSettings):
    API_V1_STR: str = "/api/v1"
    weird: 3
    count: int = 3
    class Config(Base.Config):
        env_file = ".env"
)");
  // The nested class is keyed by its dotted scope, "Settings.Config".
  auto classes = by(result["fastapi"]["classes"], {"scope"});
  CHECK(classes["Settings"]["bases"] == json::array({"pydantic_settings.BaseSettings"}));
  // Only string constants are string fields: `count = 3` is left out.
  CHECK(classes["Settings"]["string_fields"] == json{{"API_V1_STR", "/api/v1"}});
  CHECK(classes["Settings.Config"]["bases"] == json::array({"Base.Config"}));
  auto defs = by(result["definitions"], {"name"});
  json fields = json::object();
  // pydantic_fields_summary is itself a JSON string, so it is parsed before its fields are read.
  for (const auto& field : json::parse(defs["Settings"]["pydantic_fields_summary"].get<std::string>()))
    fields[field["name"].get<std::string>()] = field["type_expr"];
  // A non-string constant as the whole annotation is no type.
  CHECK(fields == json{{"API_V1_STR", "str"}, {"weird", nullptr}, {"count", "int"}});
}

TEST_CASE("chained calls and keyword arguments are call sites") {
  json result = facts_of(R"(
def read(session):
    items = session.exec(select(Item).where(Item.id == 1)).all()
    rows = session.query(User).filter(User.active).all()
    send(email=render(template="x"))
)");
  std::set<std::string> callees;
  // A set of callees: each CHECK below tests presence, not how many times a name is called.
  for (const auto& c : result["calls"]) callees.insert(c["callee"].get<std::string>());
  // Methods called on a call result appear under their bare attribute name ("all", "where",
  // "filter"), while calls on a name keep the receiver ("session.exec").
  for (const char* callee : {"session.exec", "session.query", "select", "render", "send", "all", "where", "filter"}) {
    CAPTURE(callee);
    CHECK(callees.count(callee) == 1);
  }
}

// ---- roles, parameter counts, repr failures, reference counts ----------------------------------------

namespace {

// Decorator shapes for the role checks: positional-only, *args, keyword-only and **kw parameters;
// two on_event decorators on one function; an event name that gives no role; a route stacked on a
// middleware; a bare @app.post on a class; and a method of that class.
const char* const kRoles = R"(
from fastapi import FastAPI
app = FastAPI()

@app.get("/")
def route(a, /, b, *args, c, d=1, **kw): ...

@app.middleware("http")
async def middleware(request, call_next): ...

@app.on_event("startup")
@app.on_event("shutdown")
async def lifespan(): ...

@app.on_event("other")
def other_event(): ...

@app.get("/double")
@app.middleware("http")
def both(self): ...

@app.post
class RoutedClass:
    def method(self, x): ...
)";

// ast.parse evaluates the file's text (kFakeParse), and two Name subclasses
// whose repr() fails.
const std::string kBadRepr = std::string(norvo::testing::kFakeParse) + R"(
class RaisingRepr(ast.Name):
    def __repr__(self):
        raise ValueError("no repr")

class SurrogateRepr(ast.Name):
    def __repr__(self):
        return "\ud800"
)";
// Also undoes the repr() replaced on ast.Lambda and ast.Constant.
const std::string kUndoBadRepr = std::string(norvo::testing::kUndoFakeParse) + R"(
for _cls in (ast.Lambda, ast.Constant):
    if '__repr__' in _cls.__dict__:
        delattr(_cls, '__repr__')
)";

// Builds the source of an ast.FunctionDef expression rather than Python code; under the patched
// ast.parse the file text is evaluated into this tree, so nodes with failing repr() can be placed
// exactly.
std::string function_with(const std::string& args, const std::string& defaults) {
  return "ast.FunctionDef(name='f', lineno=1, decorator_list=[], body=[ast.Pass()], args=ast.arguments(posonlyargs=[], "
         "args=[" +
         args + "], kwonlyargs=[], kw_defaults=[], defaults=[" + defaults + "]))";
}

// A Depends(...) call node around one argument node.
std::string depends(const std::string& argument) {
  return "ast.Call(func=ast.Name(id='Depends'), args=[" + argument + "], keywords=[])";
}

// statement -> start of the error message
const std::vector<std::pair<std::string, std::string>> kReprFailures{
    // an annotation, a default (the subclasses of Name count as other expressions)
    {function_with("ast.arg(arg='x', annotation=RaisingRepr(id='T'))", ""),
     "Failed to get repr for expression: ValueError: no repr"},
    {function_with("ast.arg(arg='x')", "RaisingRepr(id='d')"), "Failed to get repr for expression: ValueError: no repr"},
    {function_with("ast.arg(arg='x', annotation=SurrogateRepr(id='T'))", ""),
     "Failed to extract string from repr: UnicodeEncodeError: "},
};

// Each statement becomes its own module file, stem plus index, so file i of the results belongs to
// case i.
std::vector<fs::path> module_files(const fs::path& dir, const std::string& stem, const std::vector<std::string>& body) {
  std::vector<fs::path> paths;
  for (size_t i = 0; i < body.size(); ++i)
    paths.push_back(write_file(dir, stem + std::to_string(i) + ".py",
                               "ast.Module(type_ignores=[], body=[" + body[i] + "])"));
  return paths;
}

// Keeps only the statements of the (statement, message) pairs.
std::vector<std::string> statements(const std::vector<std::pair<std::string, std::string>>& cases) {
  std::vector<std::string> out;
  for (const auto& c : cases) out.push_back(c.first);
  return out;
}

}  // namespace

TEST_CASE("FastAPI roles and parameter counts of definitions") {
  TempDir tmp;
  json got = json::object();
  // `params` in the definitions is the count of parameters, not their list.
  json defs = parse_one(write_file(tmp.path(), "roles.py", kRoles))["definitions"];
  for (const auto& d : defs)
    got[d["name"].get<std::string>()] = json::array({d["fastapi_roles"], d["params"]});
  // For route, both the positional-only `a` and the keyword-only `c` are counted; `method` counts
  // `self`, and the class gets the route role from the bare @app.post.
  CHECK(got == json{
                   {"route", {{"route_handler"}, 6}},  // a, b, *args, c, d, **kw
                   {"middleware", {{"middleware"}, 2}},
                   {"lifespan", {{"lifespan_startup", "lifespan_shutdown"}, 0}},
                   {"other_event", {json::array(), 0}},
                   {"both", {{"route_handler", "middleware"}, 1}},
                   {"RoutedClass", {{"route_handler"}, 0}},
                   {"method", {json::array(), 2}},
               });
}

TEST_CASE("dependency arguments do not need a repr") {
  // These parse although repr() of their nodes fails or is no text; a node
  // that cannot even be unparsed gives no text rather than a failure.
  TempDir tmp;
  // File 0 has a default of Depends(Checker(1)); file 1 has an alias `Annotated[T,
  // Depends(Lambda())]` whose lambda node has no fields.
  auto paths = module_files(
      tmp.path(), "s",
      {function_with("ast.arg(arg='x')",
                     depends("ast.Call(func=ast.Name(id='Checker'), args=[ast.Constant(value=1)], keywords=[])")),
       "ast.Assign(targets=[ast.Name(id='Alias')], lineno=1, value=ast.Subscript(value=ast.Name(id='Annotated'), "
       "slice=ast.Tuple(elts=[ast.Name(id='T'), " +
           depends("ast.Lambda()") + "])))"});
  // Makes repr() of Lambda and Constant return 5, which is not text; kUndoBadRepr removes both
  // overrides when the patch is destroyed.
  PythonPatch patch(kBadRepr + "\nast.Lambda.__repr__ = lambda self: 5\nast.Constant.__repr__ = lambda self: 5\n",
                    kUndoBadRepr);
  json files = parse_files(paths);
  CHECK(files[0]["ok"] == true);
  CHECK(files[1]["ok"] == true);
  // The dependency text is still "Checker(1)" although the Constant inside it has no usable repr.
  CHECK(files[0]["result"]["fastapi"]["functions"][0]["params"][0]["dependency"] == "Checker(1)");
}

TEST_CASE("a failing repr ends the parse") {
  TempDir tmp;
  // One file per case in kReprFailures, in that order.
  auto paths = module_files(tmp.path(), "t", statements(kReprFailures));
  // A lambda node without its fields still has the generic repr; make that one fail too.
  PythonPatch patch(kBadRepr + "\nast.Lambda.__repr__ = lambda self: 5\n", kUndoBadRepr);
  json files = parse_files(paths);
  for (size_t i = 0; i < kReprFailures.size(); ++i) {
    CAPTURE(kReprFailures[i].second);
    // REQUIRE ends the case at the first file that parsed, since its `error` fields would not
    // exist.
    REQUIRE(files[i]["ok"] == false);
    const json& error = files[i]["error"];
    CHECK(error["kind"] == "ParseFailed");
    CHECK(error["path"] == "");
    // A prefix match, because the rest of the message holds the exception's own detail, as in the
    // open-ended UnicodeEncodeError case.
    CHECK(error["message"].get<std::string>().starts_with(kReprFailures[i].second));
  }
}

TEST_CASE("repeated parses of FastAPI applications release every reference") {
  // Allocated interpreter blocks and tracked objects stay flat across rounds
  // of parsing FastAPI-heavy files, on success and on repr failures.
  TempDir tmp;
  // The two fixture files stay first; the example files follow and the bad files go last.
  std::vector<fs::path> files{write_file(tmp.path(), "wiring.py", kWiring),
                              write_file(tmp.path(), "roles.py", kRoles)};
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(NORVO_SOURCE_DIR) / "examples" / "shop"))
    if (entry.path().extension() == ".py") files.push_back(entry.path());
  // Directory iteration order is unspecified, so the example files are sorted to make the rounds
  // repeatable.
  std::sort(files.begin() + 2, files.end());
  auto bad = module_files(tmp.path(), "bad", statements(kReprFailures));
  files.insert(files.end(), bad.begin(), bad.end());
  std::string dispatch = kBadRepr;
  // Evaluates only sources that start with "ast." and hands every other file to _real_parse, so
  // real source files and hand-built trees can be parsed under one patch.
  dispatch.replace(dispatch.find("    return eval(source)"), std::string("    return eval(source)").size(),
                   "    return eval(source) if source.startswith('ast.') else _real_parse(source)");
  PythonPatch patch(dispatch, kUndoBadRepr);
  auto figures = norvo::testing::parse_rounds(6, files);
  // With the two fixtures and three bad files, this needs at least six example files, so the
  // measurement is not made over a nearly empty set.
  CHECK(files.size() > 10);
  norvo::testing::check_flat(figures);
}
