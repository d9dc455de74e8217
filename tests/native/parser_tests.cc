// Python source extraction: definitions with their kinds, lines, signatures,
// docstrings and decorator tags; import records and the rows a scan derives
// from them; call sites and call rows; reading, hashing and the parse cache;
// syntax and read errors; node reads on hand-built trees (ast.parse replaced
// in the embedded interpreter); and the references repeated parses release.
#include <doctest/doctest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "parser_view.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace p = norvo::atlas::parser;
using norvo::testing::by;
using norvo::testing::json;
using norvo::testing::line_of;
using norvo::testing::parse_files;
using norvo::testing::parse_one;
using norvo::testing::pick;
using norvo::testing::project_json;
using norvo::testing::PythonPatch;
using norvo::testing::TempDir;
using norvo::testing::write_file;

// Each non-empty line of `text` with `prefix` in front.
std::string indent(const std::string& text, const std::string& prefix = "    ") {
  std::string out;
  size_t start = 0;
  // Each piece keeps its trailing newline, and a piece that is only "\n" gets no prefix, so blank
  // lines stay blank; "a\n\nb" becomes "    a\n\n    b". Once `start` reaches the end, a trailing
  // newline adds nothing more.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
    out += (line == "\n" ? "" : prefix) + line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// ---- definitions ------------------------------------------------------------------

const std::string kDefs = std::string(R"("""Module docstring."""
X = 1
X_Y = 2
_ = 3
x = 4
X1 = 5
A, B = 6, 7
XA: int = 8
ÄÖ = 9
obj.ATTR = 10
if True:
    IN_IF = 11


class Outer:
    """  Outer class.)") + "\u3000" + R"(  """
    INNER_CONST = 1

    def method(self, a):
        def nested():
            pass
        return a

    async def fetch(self):
        """Fetch."""

    class Inner:
        pass

    def after(self):
        pass


def f(a, /, b, *args, c, **kw):
    pass


async def g(x):
    class Local:
        pass


class Blank:
    pass
)";

}  // namespace

TEST_CASE("definitions: order, kinds, lines, signatures, docstrings") {
  TempDir tmp;
  // The fixture is written to a real file, so line numbers, docstring trimming and kinds come from
  // a full parse of kDefs.
  json defs = parse_one(write_file(tmp.path(), "defs.py", kDefs))["definitions"];
  // Lines are looked up by marker text, not hard-coded, so the expected spans follow kDefs if
  // lines are added above a definition.
  auto L = [](const char* marker) { return line_of(kDefs, marker); };
  // name, kind, artifact kind, line_start, line_end, signature, is_async
  json expected = json::array({
      {"X", "constant", "constant", 2, 2, nullptr, false},
      {"X_Y", "constant", "constant", 3, 3, nullptr, false},
      {"_", "constant", "constant", 4, 4, nullptr, false},
      {"ÄÖ", "constant", "constant", 9, 9, nullptr, false},
      {"Outer", "class", "class", L("class Outer"), L("def after") + 1, nullptr, false},
      {"method", "method", "method", L("def method"), L("return a"), "method(self, a)", false},
      {"fetch", "method", "method", L("async def fetch"), L("\"\"\"Fetch.\"\"\""), "fetch(self)", true},
      {"Inner", "class", "class", L("class Inner"), L("class Inner") + 1, nullptr, false},
      {"after", "method", "method", L("def after"), L("def after") + 1, "after(self)", false},
      {"f", "function", "function", L("def f("), L("def f(") + 1, "f(b)", false},
      {"g", "function", "async_function", L("async def g"), L("class Local") + 1, "g(x)", true},
      {"Blank", "class", "class", L("class Blank"), L("class Blank") + 1, nullptr, false},
  });
  // Left out of the expected list: lowercase `x`, `X1`, the tuple target `A, B`, the annotated
  // `XA`, the attribute target `obj.ATTR`, `IN_IF` under `if`, and the nested `nested` and
  // `Local`. The signature `f(b)` keeps only plain positional parameters. Outer ends on the last
  // line of its last member. fetch ends on its docstring line.
  CHECK(pick(defs, {"name", "kind", "artifact_kind", "line_start", "line_end", "signature", "is_async"}) == expected);
  auto named = by(defs, {"name"});
  // The U+3000 ideographic space before the closing quotes goes as well.
  CHECK(named["Outer"]["docstring"] == "Outer class.");  // Unicode white space trimmed too
  CHECK(named["fetch"]["docstring"] == "Fetch.");
  CHECK(named["Blank"]["docstring"].is_null());
  CHECK(named["X"]["tags"] == json::array());
  CHECK(named["X"]["docstring"].is_null());
  // Outer's unannotated `INNER_CONST = 1` adds no field. A function carries no field_count at all,
  // so it reads as null.
  CHECK(named["Outer"]["field_count"] == 0);
  CHECK(named["f"]["field_count"].is_null());
}

TEST_CASE("the docstring rule") {
  TempDir tmp;
  const char* src = R"(class S:
    "  text  "
class Blank:
    """   """
class Number:
    42
class Later:
    x = 1
    "not a docstring"
def fstring():
    f"no {x}"
def empty_body_doc():
    """
    Multi
    line.
    """
)";
  json got = json::object();
  json defs = parse_one(write_file(tmp.path(), "doc.py", src))["definitions"];
  // Maps each definition name to its docstring value so the whole rule is checked in one
  // comparison.
  for (const auto& d : defs) got[d["name"].get<std::string>()] = d["docstring"];
  // A single-quoted string counts and is trimmed. An all-space docstring becomes "" rather than
  // null. A non-string first statement, a string after another statement, and an f-string give
  // null. A multi-line docstring is trimmed only at its ends, so the inner indentation of "line."
  // survives.
  CHECK(got == json{{"S", "text"}, {"Blank", ""}, {"Number", nullptr}, {"Later", nullptr}, {"fstring", nullptr},
                    {"empty_body_doc", "Multi\n    line."}});
}

TEST_CASE("bases, the pydantic tag, field and validator counts") {
  TempDir tmp;
  const char* src = R"(class M(BaseModel):
    a: int
    b: str = "x"
    c = 3

    @field_validator("a")
    def check_a(cls, v):
        return v

    @validator
    def old(cls, v):
        return v

    @pydantic.model_validator(mode="after")
    @other
    def whole(self):
        return self

    def plain(self):
        pass
class N(pydantic.BaseModel, Mixin):
    pass
class G(Base[T], BaseSettings):
    pass
class Cfg(BaseConfig):
    pass
class Plain(object, Base["x"]):
    pass
@Contract
class C(BaseModel):
    pass
@dataclass
class D:
    x: int
)";
  json table = json::object();
  json defs = parse_one(write_file(tmp.path(), "models.py", src))["definitions"];
  // Only classes go into the table. Each row holds bases, tags, artifact kind, field count and
  // validator count, in that order.
  for (const auto& d : defs)
    if (d["kind"] == "class")
      table[d["name"].get<std::string>()] = json::array({d["bases"], d["tags"], d["artifact_kind"], d["field_count"], d["validator_count"]});
  // A dotted base is reduced to its last name (`pydantic.BaseModel` gives `BaseModel`), and
  // subscripted bases such as `Base[T]` are dropped. In M only the annotated `a` and `b` count as
  // fields (2), and the three validator decorators count, dotted or not (3), while `plain` does
  // not. On C, `@Contract` puts `contract` ahead of `pydantic_model` and wins the artifact kind.
  CHECK(table == json{
                     {"M", {{"BaseModel"}, {"pydantic_model"}, "model", 2, 3}},
                     {"N", {{"BaseModel", "Mixin"}, {"pydantic_model"}, "model", 0, 0}},
                     {"G", {{"BaseSettings"}, {"pydantic_model"}, "model", 0, 0}},
                     {"Cfg", {{"BaseConfig"}, {"pydantic_model"}, "model", 0, 0}},
                     {"Plain", {{"object"}, json::array(), "class", 0, 0}},
                     {"C", {{"BaseModel"}, {"contract", "pydantic_model"}, "contract", 0, 0}},
                     {"D", {json::array(), {"dataclass"}, "class", 1, 0}},
                 });
}

namespace {

// One decorator source and the values it should produce on the function it decorates.
struct DecoratorCase {
  const char* source;
  // Braced single-element lists such as {"property"} build a json string, not an array, so the
  // test loop normalises them before comparing.
  json tags;
  json route_path;
  const char* artifact_kind;
  json http_method;
};

}  // namespace

TEST_CASE("decorator tags, route paths, artifact kinds and HTTP methods of functions") {
  const json none = nullptr;
  // From these cases: a route decorator yields http_<method>, fastapi_route, and router_<receiver>
  // only when the receiver is a plain name, so `api.v1` gets none. The method name is lowercased
  // (`PATCH` gives `patch`). The last decorator whose first argument is a string gives the path,
  // even a non-route one like `tracer.span`. The first route decorator gives http_method.
  const std::vector<DecoratorCase> cases{
      {"@app.get(\"/x\")", {"http_get", "fastapi_route", "router_app"}, "/x", "endpoint", "get"},
      {"@router.get", {"http_get", "fastapi_route", "router_router"}, none, "endpoint", "get"},
      {"@items.PATCH(\"/p\", response_model=Item)", {"http_patch", "fastapi_route", "router_items"}, "/p", "endpoint",
       "patch"},
      {"@api.v1.delete(\"/d\")", {"http_delete", "fastapi_route"}, "/d", "endpoint", "delete"},
      {"@app.head(\"/h\")", {"http_head", "fastapi_route", "router_app"}, "/h", "endpoint", "head"},
      {"@app.options(\"/o\")", {"http_options", "fastapi_route", "router_app"}, "/o", "endpoint", "options"},
      {"@app.middleware(\"http\")", {"fastapi_middleware", "router_app"}, "http", "function", none},
      {"@app.on_event(\"startup\")", {"fastapi_lifespan_startup", "router_app"}, "startup", "function", none},
      {"@app.on_event(\"shutdown\")", {"fastapi_lifespan_shutdown", "router_app"}, "shutdown", "function", none},
      {"@app.on_event(\"reload\")", {"router_app"}, "reload", "function", none},
      {"@app.include_router", {"router_mount"}, none, "function", none},
      {"@property", {"property"}, none, "function", none},
      {"@staticmethod", {"staticmethod"}, none, "function", none},
      {"@classmethod", {"classmethod"}, none, "function", none},
      {"@abstractmethod", {"abstractmethod"}, none, "function", none},
      {"@override", {"override"}, none, "function", none},
      {"@deprecated", {"deprecated"}, none, "function", none},
      {"@Contract", {"contract"}, none, "contract", none},
      {"@abc.abstractmethod", json::array(), none, "function", none},
      {"@dataclass(frozen=True)", {"dataclass"}, none, "function", none},
      {"@cache", json::array(), none, "function", none},
      {"@handlers[0]", json::array(), none, "function", none},
      {"@factory()(3)", json::array(), none, "function", none},
      {"@property\n@app.post(\"/first\")\n@app.put(\"/second\")",
       {"property", "http_post", "fastapi_route", "router_app", "http_put", "fastapi_route", "router_app"}, "/second",
       "endpoint", "post"},
      {"@app.get(\"/a\")\n@cached(ttl=3)\n@tracer.span(\"/b\")\n@logged(5)", {"http_get", "fastapi_route", "router_app"},
       "/b", "endpoint", "get"},
  };
  // One file holds every case, function f<i> decorated by case i.
  std::string text;
  // Each case gets a distinct function `f<i>`, so one parse covers all cases and results are
  // matched back by name.
  for (size_t i = 0; i < cases.size(); ++i)
    text += std::string(cases[i].source) + "\ndef f" + std::to_string(i) + "():\n    pass\n\n";
  TempDir tmp;
  auto defs = by(parse_one(write_file(tmp.path(), "routes.py", text))["definitions"], {"name"});
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    CAPTURE(c.source);
    const json& d = defs["f" + std::to_string(i)];
    // A one-element expected tag list is wrapped back into an array here.
    json tags = c.tags.is_array() ? c.tags : json::array({c.tags});  // a single tag reads as a string
    CHECK(json::array({d["tags"], d["route_path"], d["artifact_kind"], d["http_method"]}) ==
          json::array({tags, c.route_path, c.artifact_kind, c.http_method}));
  }
}

TEST_CASE("class decorators make an endpoint but keep no route path") {
  TempDir tmp;
  // On a class, the route decorator sets artifact kind and method but leaves route_path null. The
  // method inside keeps its own path "/y" and method "post".
  const char* src = R"(@app.get("/x")
class Resource:
    @router.post("/y")
    async def create(self):
        pass
)";
  json defs = parse_one(write_file(tmp.path(), "cls.py", src))["definitions"];
  CHECK(pick(defs, {"name", "route_path", "artifact_kind", "http_method"}) ==
        json::array({{"Resource", nullptr, "endpoint", "get"}, {"create", "/y", "endpoint", "post"}}));
}

TEST_CASE("has_yield searches the body shallowly") {
  // Function body -> has_yield.
  const std::vector<std::pair<const char*, bool>> bodies{
      {"yield 1", true},
      {"x = yield", true},
      {"return (yield from g())", true},
      {"if a:\n    yield", true},
      {"while a:\n    pass\nelse:\n    yield", true},
      {"try:\n    pass\nfinally:\n    yield", true},
      {"try:\n    pass\nexcept E:\n    yield", false},  // handlers are not searched
      {"with a:\n    yield", true},
      {"with (yield):\n    pass", false},  // with items are not searched
      {"for i in (yield):\n    pass", true},
      {"f((yield))", false},  // call arguments are not searched
      {"x = [(yield)]", false},
      {"def inner():\n    yield", false},
      {"class K:\n    x = yield", false},
      {"y = lambda: (yield)", true},  // a lambda's body is its `body`
      {"pass", false},
  };
  std::string text;
  for (size_t i = 0; i < bodies.size(); ++i)
    text += "def f" + std::to_string(i) + "():\n" + indent(bodies[i].first) + "\n\n";
  TempDir tmp;
  auto defs = by(parse_one(write_file(tmp.path(), "gen.py", text))["definitions"], {"name"});
  for (size_t i = 0; i < bodies.size(); ++i) {
    CAPTURE(bodies[i].first);
    // Bodies are matched back by the `f<i>` name, because the expected flag depends only on the
    // statement shapes listed above.
    CHECK(defs["f" + std::to_string(i)]["has_yield"] == bodies[i].second);
  }
}

// ---- imports and import rows ----------------------------------------------------------

namespace {

// Imports at module level, under `if TYPE_CHECKING`, in `try`, in a function and in a class body.
// The fixture file sits at app/api/routes.py, so relative imports resolve against the package
// `app.api`.
const char* const kRoutes = R"(import os
import sys as system
from . import views
from .views import render, helper as h
from .. import models
from ..models import User
from x import *
from typing import List
import app.api.views, json
import app
from app import models as m2
if TYPE_CHECKING:
    import hidden
try:
    import fast
except ImportError:
    pass
def f():
    import inner
class K:
    import in_class
)";

}  // namespace

TEST_CASE("import records, the module map and import rows") {
  TempDir tmp;
  fs::path root = tmp.path() / "proj";
  // Each `__init__.py` is written so that `app`, `app.api` and `pkg` exist as packages in the
  // module map; lib.py is a plain module.
  std::vector<fs::path> files{
      write_file(root, "app/__init__.py", ""),
      write_file(root, "app/api/__init__.py", ""),
      write_file(root, "app/api/routes.py", kRoutes),
      write_file(root, "app/api/views.py", ""),
      write_file(root, "app/models.py", ""),
      write_file(root, "pkg/__init__.py", ""),
      write_file(root, "pkg/mod.py", ""),
      write_file(root, "lib.py", ""),
      write_file(root, "other.py", "import pkg\nfrom pkg import mod\nfrom pkg import missing\nfrom lib import thing\n"),
  };
  // Builds the module map and per-file rows from all files under `root`. Keys are dotted module
  // names and values are paths relative to the root.
  json project = project_json(root, files);
  // A package is the module of its __init__.py.
  CHECK(project["module_map"] == json{
                                     {"app", "app/__init__.py"},
                                     {"app.api", "app/api/__init__.py"},
                                     {"app.api.routes", "app/api/routes.py"},
                                     {"app.api.views", "app/api/views.py"},
                                     {"app.models", "app/models.py"},
                                     {"pkg", "pkg/__init__.py"},
                                     {"pkg.mod", "pkg/mod.py"},
                                     {"lib", "lib.py"},
                                     {"other", "other.py"},
                                 });

  // files[2] is routes.py. Its raw records are read straight from the parse, before any project
  // resolution.
  json records = parse_one(files[2])["imports"];
  // Imports at every depth count, each with the scope it runs in.
  const json none = nullptr;
  CHECK(pick(records, {"module", "names", "alias", "line_number", "level", "is_relative", "is_wildcard", "scope"}) ==
        json::array({
            {"os", json::array(), none, 1, 0, false, false, "module"},
            {"sys", json::array(), "system", 2, 0, false, false, "module"},
            {"", {"views"}, none, 3, 1, true, false, "module"},
            {"views", {"render", "helper"}, none, 4, 1, true, false, "module"},
            {"", {"models"}, none, 5, 2, true, false, "module"},
            {"models", {"User"}, none, 6, 2, true, false, "module"},
            {"x", json::array(), none, 7, 0, false, true, "module"},
            {"typing", {"List"}, none, 8, 0, false, false, "module"},
            {"app.api.views", json::array(), none, 9, 0, false, false, "module"},
            {"json", json::array(), none, 9, 0, false, false, "module"},
            {"app", json::array(), none, 10, 0, false, false, "module"},
            {"app", {"models"}, none, 11, 0, false, false, "module"},
            {"hidden", json::array(), none, 13, 0, false, false, "type_checking"},
            {"fast", json::array(), none, 15, 0, false, false, "module"},
            {"inner", json::array(), none, 19, 0, false, false, "function"},
            {"in_class", json::array(), none, 21, 0, false, false, "module"},
        }));

  auto rows = by(project["rows"], {"file"});
  const json& routes = rows["app/api/routes.py"];
  CHECK(routes["module_path"] == "app.api.routes");
  // Relative imports are resolved to full dotted names: level 1 means app.api and level 2 means
  // app. Names not in the module map still get a target path from their dots, so typing.List gives
  // typing/List.py. is_wildcard is 0 or 1 here, not a boolean. The from-import alias `h` appears
  // on the row.
  CHECK(pick(routes["import_rows"],
             {"import_name", "target_file", "import_type", "line_number", "alias", "is_wildcard", "scope"}) ==
        json::array({
            {"os", "os.py", "module", 1, none, 0, "module"},
            {"sys", "sys.py", "module", 2, "system", 0, "module"},
            {"app.api.views", "app/api/views.py", "relative", 3, none, 0, "module"},
            {"app.api.views.render", "app/api/views.py", "relative", 4, none, 0, "module"},
            {"app.api.views.helper", "app/api/views.py", "relative", 4, "h", 0, "module"},
            {"app.models", "app/models.py", "relative", 5, none, 0, "module"},
            {"app.models.User", "app/models.py", "relative", 6, none, 0, "module"},
            {"x", "x.py", "wildcard", 7, none, 1, "module"},
            {"typing.List", "typing/List.py", "from", 8, none, 0, "module"},
            {"app.api.views", "app/api/views.py", "module", 9, none, 0, "module"},
            {"json", "json.py", "module", 9, none, 0, "module"},
            {"app", "app/__init__.py", "module", 10, none, 0, "module"},  // a package imports as its __init__
            {"app.models", "app/models.py", "from", 11, "m2", 0, "module"},
            {"hidden", "hidden.py", "module", 13, none, 0, "type_checking"},
            {"fast", "fast.py", "module", 15, none, 0, "module"},
            {"inner", "inner.py", "module", 19, none, 0, "function"},
            {"in_class", "in_class.py", "module", 21, none, 0, "module"},
        }));
  // Every row names the importing file by its root-relative path.
  for (const auto& row : routes["import_rows"]) CHECK(row["source_file"] == "app/api/routes.py");
  // A name that is no submodule is an attribute of the package, defined by its __init__.
  CHECK(pick(rows["other.py"]["import_rows"], {"import_name", "target_file"}) ==
        json::array({json::array({"pkg", "pkg/__init__.py"}), json::array({"pkg.mod", "pkg/mod.py"}),
                     json::array({"pkg.missing", "pkg/__init__.py"}), json::array({"lib.thing", "lib.py"})}));
}

TEST_CASE("a relative import climbing past the top") {
  TempDir tmp;
  fs::path root = tmp.path() / "proj";
  // a/b.py lives in package `a`. Four dots climb past the root and still resolve to the top-level
  // `z`, which the expected rows show as clamped at the root.
  std::vector<fs::path> files{write_file(root, "a/b.py", "from .... import z\nfrom ...deep import *\n"),
                              write_file(root, "z.py", "")};
  json rows = project_json(root, files)["rows"][0]["import_rows"];
  // The wildcard row keeps the resolved name `deep` and its guessed path deep.py, because deep.py
  // is not among the files.
  CHECK(pick(rows, {"import_name", "target_file", "import_type", "is_wildcard"}) ==
        json::array({{"z", "z.py", "relative", 0}, {"deep", "deep.py", "wildcard", 1}}));
}

TEST_CASE("the module path of a file outside the root, and of a doubled suffix") {
  TempDir tmp;
  fs::path root = tmp.path() / "proj";
  // Both `.py` suffixes are dropped from the module name, while the map value keeps the real file
  // name.
  fs::path inside = write_file(root, "pkg/x.py.py", "import y\n");
  fs::path outside = write_file(tmp.path(), "elsewhere/w.py", "");
  json map = project_json(root, {inside, outside})["module_map"];
  CHECK(map["pkg.x"] == "pkg/x.py.py");
  // A file outside the root keeps its absolute path. Its module name is that path minus the
  // 3-character ".py" with every '/' turned into '.'.
  std::string outside_module = outside.string().substr(0, outside.string().size() - 3);
  std::replace(outside_module.begin(), outside_module.end(), '/', '.');
  CHECK(map[outside_module] == outside.string());
}

// ---- calls and call rows -----------------------------------------------------------------

namespace {

// Calls at module level, in a class body, in methods, in a nested class, and in a function full of
// statement and expression forms, plus await, async with and async for in an async function.
const char* const kClient = R"(import httpx
client = httpx.AsyncClient()
setup()

class Api:
    default = make_default()

    async def fetch(self, url):
        data = await client.get(url)
        print(data)
        self.save()
        return [f(i) for i in g()]

    def chain(self):
        foo(bar(1))
        a().b()
        super().save()
        get_db().close()
        self.repo.items.add(x, key=kw_call())
        return obj[0].method()

    class Inner:
        def deep(self):
            helper()

def outer():
    def inner():
        hidden()
    class Local:
        def m(self):
            local_hidden()
    with open(p) as fh, lock():
        fh.read()
    try:
        risky()
    except E:
        handle()
    else:
        ok()
    finally:
        cleanup()
    for x in items():
        use(x)
    else:
        for_else()
    while check():
        step()
    if cond():
        yes()
    else:
        no()
    lam = lambda: ignored()
    d = {key(): val(), **spread()}
    s = a_() if t_() else b_()
    n = not neg()
    v = left() + right()
    c = cmp() < other_cmp()
    z = x_() and y_()
    st = {set_item()}
    gen = (gen_elt() for _ in gen_iter())
    dc = {dk(): dv() for _ in dci()}
    sub = sub_base()[idx()]
    total += aug()
    assert chk()
    t: int = ann()
    fs = f"{fstr()}"
    lst = [*star()]
    tup = (t1(), [t2()])
    raise Error(msg())

async def stream():
    await (await outer_aw())(inner_arg())
    async with session() as s:
        await s.send()
    async for item in feed():
        await asyncio.sleep(0)
)";

}  // namespace

TEST_CASE("call sites: scopes, callees, await and attribute flags, lines") {
  TempDir tmp;
  // The path includes a directory so the later row test can derive the module name `app.client`
  // from it.
  json calls = parse_one(write_file(tmp.path(), "app/client.py", kClient))["calls"];
  json got = json::array();
  for (const auto& c : calls)
    got.push_back({c["scope"], c["callee"],
                   std::string(c["is_await"] == true ? "await" : "") + (c["is_attribute"] == true ? "attr" : "")});
  // Skipped, as the expected list shows: module-level calls, the class-body `make_default()`, and
  // comprehension iterables such as `g()`. In a chain the outer call comes first, then the one it
  // is made on: `a().b()` gives "b" then "a". A callee made on a call or subscript keeps only the
  // attribute name, as in "save" or "method".
  json expected = json::array({
      {"Api.fetch", "client.get", "awaitattr"}, {"Api.fetch", "print", ""}, {"Api.fetch", "self.save", "attr"},
      {"Api.fetch", "f", ""},
      // Chained calls record the call they are made on too, and calls in
      // keyword arguments count.
      {"Api.chain", "foo", ""}, {"Api.chain", "bar", ""}, {"Api.chain", "b", "attr"}, {"Api.chain", "a", ""},
      {"Api.chain", "save", "attr"}, {"Api.chain", "super", ""}, {"Api.chain", "close", "attr"},
      {"Api.chain", "get_db", ""}, {"Api.chain", "self.repo.items.add", "attr"}, {"Api.chain", "kw_call", ""},
      {"Api.chain", "method", "attr"},
      {"Api.Inner.deep", "helper", ""},
  });
  // Walk order inside `outer`: with-items before their body, try body then else, finally and
  // handlers, and a ternary's test before its branches. Absent because they are skipped: calls in
  // the nested def and class, the lambda, the dict key `key()`, `dci`, `gen_iter`, `idx`, `chk`,
  // `fstr` and `star`.
  for (const char* name : {"open", "lock", "fh.read", "risky", "ok", "cleanup", "handle", "items", "use", "check",
                           "step", "cond", "yes", "no", "val", "spread", "t_", "a_", "b_", "neg", "left", "right",
                           "cmp", "other_cmp", "x_", "y_", "set_item", "gen_elt", "dk", "dv", "sub_base", "aug", "ann",
                           "t1", "t2", "Error", "msg"})
    expected.push_back({"outer", name, std::string(name).find('.') != std::string::npos ? "attr" : ""});
  for (json row : json::array({
           // The awaited call's callee is itself an await: that call has no
           // text; the call it awaits is recorded, then the argument.
           {"stream", "outer_aw", "await"}, {"stream", "inner_arg", ""},
           // An async with item and an async for iterable are asynchronous by construction.
           {"stream", "session", "await"}, {"stream", "s.send", "awaitattr"}, {"stream", "feed", "await"},
           {"stream", "asyncio.sleep", "awaitattr"},
       }))
    expected.push_back(row);
  CHECK(got == expected);
  auto lines = by(calls, {"callee"});
  // Line numbers are compared through marker lookups on the same fixture text.
  CHECK(lines["client.get"]["line_number"] == line_of(kClient, "await client.get"));
  // `msg()` sits inside `raise Error(...)`, so it is reported on the raise line.
  CHECK(lines["msg"]["line_number"] == line_of(kClient, "raise Error"));
}

TEST_CASE("call rows: qualified caller, callee, file and call type") {
  TempDir tmp;
  fs::path root = tmp.path() / "proj";
  // A one-file project rooted at `root`. Row 0 is app/client.py, so its module path is app.client.
  json rows = project_json(root, {write_file(root, "app/client.py", kClient)})["rows"][0]["call_rows"];
  // The erase below needs at least three rows, so a short result stops here instead of erasing
  // past the end.
  REQUIRE(rows.size() >= 3);
  json first = pick(rows, {"caller_qualified_name", "callee_qualified_name", "caller_file", "call_type"});
  first.erase(first.begin() + 3, first.end());
  // The caller name is the module path joined to the call's scope, and the callee text is left as
  // recorded. The call type is "async" for an awaited call, "method" for an attribute call, and
  // "direct" otherwise.
  CHECK(first == json::array({
                     {"app.client.Api.fetch", "client.get", "app/client.py", "async"},
                     {"app.client.Api.fetch", "print", "app/client.py", "direct"},
                     {"app.client.Api.fetch", "self.save", "app/client.py", "method"},
                 }));
  CHECK(rows[0]["line_number"] == line_of(kClient, "await client.get"));
  std::set<std::string> callers;
  for (const auto& r : rows) callers.insert(r["caller_qualified_name"].get<std::string>());
  // Only scopes that recorded calls appear as callers; module level and the class bodies add none.
  CHECK(callers == std::set<std::string>{"app.client.Api.fetch", "app.client.Api.chain", "app.client.Api.Inner.deep",
                                         "app.client.outer", "app.client.stream"});
}

// ---- reading, hashing, line counts, the cache, log records ---------------------------------------

TEST_CASE("content hash and line count") {
  // bytes -> lines, SHA-256 (from another implementation)
  const std::vector<std::tuple<std::string, uint64_t, const char*>> cases{
      {"", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a", 1, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"},
      {"a\n", 1, "87428fc522803d31065e7bce3cf03fe475096631e5e07bbd7a0fde60c4cf25c7"},
      {"a\n\nb", 3, "38022fd2b8dbc5cb3d2cee74e083edbf59e3d4e13d067ebcb5db633d4cff4d8c"},
      {"a\r\nb\r\n", 2, "58055bdcc73787eb88c78d36f0b4939e9c5dc1c3ad17e25cc85a6833cf1a0cab"},
      {"\n\n", 2, "75a11da44c802486bc6f65640aa48a730f0f684c5c07a42ba3cd1735eb3fb070"},
      {"\xc3\xa9 = 1\n", 1, "8b958ef7cdb64eeadd04c94050cbde536085f91da96f7e1c6c4fd2e7500a98ef"},
  };
  // A fresh directory per case keeps the cache from answering a later case. The line count counts
  // a final line without a newline but adds nothing for a trailing one: "a\n\nb" has 3 lines and
  // "a\n" has 1.
  for (const auto& [data, lines, hash] : cases) {
    CAPTURE(data);
    TempDir tmp;
    json result = parse_one(write_file(tmp.path(), "f.py", data));
    CHECK(result["content_hash"] == hash);
    CHECK(result["line_count"] == lines);
    CHECK(result["from_cache"] == false);
  }
}

TEST_CASE("a byte order mark is accepted") {
  TempDir tmp;
  json result = parse_one(write_file(tmp.path(), "bom.py", "\xef\xbb\xbfX = 1\ndef f():\n    pass\n"));
  CHECK(pick(result["definitions"], {"name", "line_start"}) ==
        json::array({json::array({"X", 1}), json::array({"f", 2})}));
  CHECK(result["content_hash"] == "f013dc399a50cebd602947a95000e4431ed235a2083d7d5115ca439762a0a661");
}

TEST_CASE("an empty file has nothing") {
  TempDir tmp;
  json result = parse_one(write_file(tmp.path(), "empty.py", ""));
  CHECK(result["definitions"] == json::array());
  CHECK(result["imports"] == json::array());
  CHECK(result["calls"] == json::array());
  CHECK(result["line_count"] == 0);
}

TEST_CASE("the cache answers the same path with the same content, and logs both") {
  TempDir tmp;
  const std::string src = "import os\nX = 1\ndef f():\n    g()\n";
  fs::path a = write_file(tmp.path(), "a.py", src), b = write_file(tmp.path(), "b.py", src);
  // One parser instance is used throughout, so its cache carries from the first parse of each path
  // to the second.
  auto parser = p::PythonAstParser::create();
  REQUIRE(parser.has_value());
  json first = json::array(), second = json::array();
  std::string log;
  {
    norvo::testing::StderrCapture err;
    for (const auto& f : {a, b}) {
      first.push_back(norvo::testing::outcome_json(parser->parse_file(f)));
      second.push_back(norvo::testing::outcome_json(parser->parse_file(f)));
    }
    // Timestamps are stripped so that lines can be compared by their level and target prefix.
    log = norvo::testing::without_timestamps(err.text());
  }
  for (size_t i = 0; i < 2; ++i) {
    const json &one = first[i]["result"], &two = second[i]["result"];
    // b.py has the same bytes as a.py but a different path, so its first parse is fresh: the cache
    // needs both path and content to match.
    CHECK(one["from_cache"] == false);  // identical content, other path
    CHECK(one["definitions"].size() == 2);
    CHECK(two["from_cache"] == true);
    // A cached result carries the hash and line count but empty definition, import and call lists.
    CHECK(json::array({two["definitions"], two["imports"], two["calls"]}) ==
          json::array({json::array(), json::array(), json::array()}));
    CHECK(two["content_hash"] == one["content_hash"]);
    CHECK(two["line_count"] == one["line_count"]);
  }
  std::vector<std::string> cached, parsed;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Using cached parse result") != std::string::npos) cached.push_back(line);
    if (line.find("Parsed file") != std::string::npos) parsed.push_back(line);
  }
  // Two cache hits log one TRACE line each, and two fresh parses log one DEBUG line each with
  // their counts.
  REQUIRE(cached.size() == 2);
  REQUIRE(parsed.size() == 2);
  for (const auto& line : cached) CHECK(line.starts_with("TRACE norvo_atlas::parser::python_ast: "));
  CHECK(cached[0].find("path=" + a.string()) != std::string::npos);
  CHECK(parsed[0].starts_with("DEBUG norvo_atlas::parser::python_ast: Parsed file"));
  CHECK(parsed[0].find("path=" + a.string() + " definitions=2 imports=1 calls=1") != std::string::npos);
}

TEST_CASE("a changed file is parsed again") {
  TempDir tmp;
  fs::path path = write_file(tmp.path(), "a.py", "X = 1\n");
  auto parser = p::PythonAstParser::create();
  REQUIRE(parser.has_value());
  auto first = parser->parse_file(path);
  // Appending a comment changes the content under the same path, so the cached entry no longer
  // matches.
  std::ofstream(path, std::ios::app) << "# touched\n";
  auto second = parser->parse_file(path);
  REQUIRE((first && second));
  CHECK_FALSE(second->from_cache);
  CHECK(second->content_hash != first->content_hash);
  // The appended line makes two lines; the definitions come from the new parse.
  CHECK(second->line_count == 2);
  REQUIRE(second->definitions.size() == 1);
  CHECK(second->definitions[0].name == "X");
}

TEST_CASE("a failed parse is not cached") {
  TempDir tmp;
  fs::path path = write_file(tmp.path(), "bad.py", "def f(:\n");
  auto parser = p::PythonAstParser::create();
  REQUIRE(parser.has_value());
  // The syntax error result is not stored, so the second call parses again and fails with the same
  // kind.
  auto first = parser->parse_file(path);
  auto second = parser->parse_file(path);
  CHECK_FALSE(first.has_value());
  REQUIRE_FALSE(second.has_value());
  CHECK(second.error().kind == norvo::ErrorKind::SyntaxError);
}

// ---- errors -------------------------------------------------------------------------------------------

TEST_CASE("syntax errors: kind, line, message and text") {
  // One syntax error source, the line reported for it, and the start and end of its message.
  struct Case {
    std::string source;
    int line;
    const char* message_start;
    const char* message_end;
  };
  const std::vector<Case> cases{
      {"x = 1\ny = 2\ndef f(:\n", 3, "SyntaxError: invalid syntax", "(<unknown>, line 3)"},
      {"x = (\n", 1, "SyntaxError: '(' was never closed", "(<unknown>, line 1)"},
      // An earlier "line " without digits does not hide the position.
      {"a = 1\nx = 1 \\ y\n", 2, "SyntaxError: unexpected character after line continuation character",
       "(<unknown>, line 2)"},
      // The first "line " followed by digits decides.
      {"def f():\nreturn 1\n", 1, "IndentationError: expected an indented block after function definition on line 1",
       "(<unknown>, line 2)"},
      {std::string("x = 1\0\n", 7), 0, "SyntaxError: source code string cannot contain null bytes", "null bytes"},
  };
  for (const auto& c : cases) {
    CAPTURE(c.source);
    TempDir tmp;
    fs::path path = write_file(tmp.path(), "bad.py", c.source);
    json outcome = parse_files({path})[0];
    REQUIRE(outcome["ok"] == false);
    const json& error = outcome["error"];
    std::string message = error["message"];
    CHECK(error["kind"] == "SyntaxError");
    CHECK(error["line"] == c.line);
    CHECK(message.starts_with(c.message_start));
    CHECK(message.ends_with(c.message_end));
    CHECK(error["path"] == path.string());
    // The display text repeats path, line and message in a fixed format.
    CHECK(error["text"] == "Syntax error in '" + path.string() + "' at line " + std::to_string(c.line) + ": " + message);
  }
}

TEST_CASE("read failures") {
  TempDir tmp;
  // Byte 0xE9 alone is not valid UTF-8, so reading fails before any parse.
  fs::path latin = write_file(tmp.path(), "latin.py", "name = \"caf\xe9\"\n");
  fs::path missing = tmp.path() / "missing.py";
  // A directory named like a Python file fails at the read, as a missing file does.
  fs::path directory = tmp.path() / "pkg.py";
  fs::create_directory(directory);
  json outcomes = parse_files({latin, missing, directory});
  json errors = json::array();
  for (const auto& o : outcomes) errors.push_back(o["error"]);
  // All three read failures are ParseFailed with the file's path. The message carries the read
  // error's own text.
  CHECK(pick(errors, {"kind", "path", "message"}) ==
        json::array({
            {"ParseFailed", latin.string(), "Failed to read file: stream did not contain valid UTF-8"},
            {"ParseFailed", missing.string(), "Failed to read file: No such file or directory (os error 2)"},
            {"ParseFailed", directory.string(), "Failed to read file: Is a directory (os error 21)"},
        }));
  CHECK(errors[0]["text"] == "Failed to parse Python file '" + latin.string() +
                                 "': Failed to read file: stream did not contain valid UTF-8");
}

TEST_CASE("the ast module failing to import") {
  TempDir tmp;
  fs::path path = write_file(tmp.path(), "a.py", "X = 1\n");
  // Setting sys.modules['ast'] to None makes any later `import ast` raise. `undo` puts the saved
  // module back.
  const char* halt = "import sys\n_saved_ast = sys.modules['ast']\nsys.modules['ast'] = None\n";
  const char* undo = "sys.modules['ast'] = _saved_ast";
  SUBCASE("when the parser is created") {
    PythonPatch patch(halt, undo);
    // create imports ast itself, so it fails, with an empty path because no file is involved.
    auto parser = p::PythonAstParser::create();
    REQUIRE_FALSE(parser.has_value());
    CHECK(parser.error().kind == norvo::ErrorKind::ParseFailed);
    CHECK(parser.error().path == "");
    CHECK(parser.error().message ==
          "Failed to import Python ast module: ModuleNotFoundError: import of ast halted; None in sys.modules");
  }
  SUBCASE("when a file is parsed") {
    auto parser = p::PythonAstParser::create();
    REQUIRE(parser.has_value());
    // The patch is applied after create succeeds, so this shows parse_file imports ast again on
    // each call and reports the file's path.
    PythonPatch patch(halt, undo);
    auto r = parser->parse_file(path);
    REQUIRE_FALSE(r.has_value());
    CHECK(r.error().kind == norvo::ErrorKind::ParseFailed);
    CHECK(r.error().path == path.string());
    CHECK(r.error().message == "Failed to import ast: ModuleNotFoundError: import of ast halted; None in sys.modules");
  }
}

TEST_CASE("the parser takes the interpreter lock when the caller does not hold it") {
  TempDir tmp;
  fs::path path = write_file(tmp.path(), "defs.py", kDefs);
  // Results taken while the test holds the interpreter lock are the baseline.
  json held = json{{"files", parse_files({path})}, {"project", project_json(tmp.path(), {path})}};
  json released;
  {
    norvo::testing::GilRelease unlocked;
    // The same work with the lock released must give identical JSON, so the parser must take the
    // lock itself.
    released = json{{"files", parse_files({path})}, {"project", project_json(tmp.path(), {path})}};
  }
  CHECK(held["files"][0]["ok"] == true);
  CHECK(released == held);
}

// ---- node reads on hand-built trees ------------------------------------------------------------------
// With kFakeParse, ast.parse evaluates the file's text: each fixture below is
// an expression that builds the tree handed to the walks.

namespace {

using norvo::testing::kFakeParse;
using norvo::testing::kUndoFakeParse;

// Wraps a list expression of statement nodes in an `ast.Module` source string for the fake parse
// to evaluate.
std::string module_of(const std::string& body) { return "ast.Module(type_ignores=[], body=" + body + ")"; }

// A FunctionDef with empty arguments and no `lineno` unless `extra` adds one. The nested fatal
// tree relies on that missing line.
std::string function_def(const std::string& extra) {
  return "ast.FunctionDef(name='f', args=ast.arguments(posonlyargs=[], args=[], kwonlyargs=[], kw_defaults=[], "
         "defaults=[]), body=[ast.Pass()], decorator_list=[]" +
         extra + ")";
}

// tree -> start of the error message
const std::vector<std::pair<std::string, std::string>> kFatalTrees{
    {module_of("[ast.ClassDef(lineno=1, body=[], bases=[], decorator_list=[])]"),
     "Failed to get attribute 'name': AttributeError: 'ClassDef' object has no attribute 'name'"},
    {module_of("[ast.ClassDef(name=5, lineno=1, body=[], bases=[], decorator_list=[])]"),
     "Failed to extract string from 'name': TypeError: "},
    {module_of("[ast.ClassDef(name='C', body=[], bases=[], decorator_list=[])]"),
     "Failed to get attribute 'lineno': AttributeError: 'ClassDef' object has no attribute 'lineno'"},
    {module_of("[" + function_def(", lineno='x'") + "]"),
     "Failed to extract int from 'lineno': TypeError: 'str' object cannot be interpreted as an integer"},
    {module_of("[ast.FunctionDef(name='f', lineno=1, body=[], decorator_list=[])]"),
     "Failed to get function args: AttributeError: 'FunctionDef' object has no attribute 'args'"},
    {module_of("[ast.Assign(targets=[ast.Name(id='X')], value=ast.Constant(1))]"),
     "Failed to get attribute 'lineno': AttributeError: 'Assign' object has no attribute 'lineno'"},
    // A fatal read in a nested class ends the whole file.
    {module_of("[ast.ClassDef(name='C', lineno=1, bases=[], decorator_list=[], body=[" + function_def("") + "])]"),
     "Failed to get attribute 'lineno': AttributeError: 'FunctionDef' object has no attribute 'lineno'"},
    {"ast.Module(type_ignores=[])", "Failed to get AST body: AttributeError: 'Module' object has no attribute 'body'"},
    {"5", "Failed to get AST body: AttributeError: 'int' object has no attribute 'body'"},
};

}  // namespace

TEST_CASE("a fatal node read fails the file, with an empty path") {
  TempDir tmp;
  std::vector<fs::path> paths;
  // Each fatal tree is written as the text of its own file, so one failure cannot hide another.
  for (size_t i = 0; i < kFatalTrees.size(); ++i)
    paths.push_back(write_file(tmp.path(), "t" + std::to_string(i) + ".py", kFatalTrees[i].first));
  // With the replaced ast.parse, each file's text is evaluated into the tree.
  PythonPatch patch(kFakeParse, kUndoFakeParse);
  json outcomes = parse_files(paths);
  for (size_t i = 0; i < kFatalTrees.size(); ++i) {
    CAPTURE(kFatalTrees[i].second);
    REQUIRE(outcomes[i]["ok"] == false);
    const json& error = outcomes[i]["error"];
    std::string message = error["message"];
    CHECK(error["kind"] == "ParseFailed");
    // Node-read failures come from the tree walk, which reports no path, so the text shows two
    // empty quotes.
    CHECK(error["path"] == "");
    CHECK(message.starts_with(kFatalTrees[i].second));
    CHECK(error["text"] == "Failed to parse Python file '': " + message);
  }
}

TEST_CASE("optional node reads are skipped") {
  std::string body = "[";
  // Each statement below has one unreadable or missing optional field; the comment above each says
  // how it is read.
  for (const std::string& statement : {
           // no end_lineno: the end is the start
           function_def(", lineno=4"),
           // a body that is not a list reads as empty; a non-string base name is skipped
           std::string("ast.ClassDef(name='C', lineno=5, end_lineno=6, body=5, bases=[ast.Name(id=7), "
                       "ast.Name(id='B')], decorator_list=None)"),
           // a non-string target id is simply not a constant
           std::string("ast.Assign(targets=[ast.Name(id=5)], value=ast.Constant(1), lineno=7)"),
           std::string("ast.Assign(targets=[], value=ast.Constant(1), lineno=8)"),
           // unreadable import names are skipped; a missing lineno reads as 0
           std::string("ast.Import(names=[ast.alias(name=None), ast.alias(name=''), ast.alias(name='os')])"),
           std::string("ast.ImportFrom(module=None, names=[ast.alias(name=3), ast.alias(name='*')])"),
           // a call without lineno records line 0; an argument that is not a parameter name is left out
           std::string("ast.FunctionDef(name='g', lineno=9, decorator_list=[], body=[ast.Expr(value=ast.Call("
                       "func=ast.Name(id='h'), args=[], keywords=[]))], args=ast.arguments(posonlyargs=[], "
                       "args=[ast.arg(arg='a'), ast.arg(arg=None), ast.arg(arg='b')], kwonlyargs=[], "
                       "kw_defaults=[], defaults=[]))"),
       })
    body += statement + ", ";
  // The trailing ", " before "]" is still a valid Python list literal.
  body += "]";
  TempDir tmp;
  fs::path path = write_file(tmp.path(), "tree.py", module_of(body));
  PythonPatch patch(kFakeParse, kUndoFakeParse);
  json result = parse_one(path);
  // The Assign with a non-string id and the one with no targets produce no constant. The class
  // keeps only base "B" and has no signature. The argument with `arg=None` is dropped from `g(a,
  // b)`.
  CHECK(pick(result["definitions"], {"name", "line_start", "line_end", "bases", "signature"}) ==
        json::array({
            {"f", 4, 4, json::array(), "f()"},
            {"C", 5, 6, {"B"}, nullptr},
            {"g", 9, 9, json::array(), "g(a, b)"},
        }));
  // `Import` keeps only 'os'; None and '' are skipped. In the ImportFrom, the name 3 is dropped,
  // '*' makes the record a wildcard, and the None module reads as "".
  CHECK(pick(result["imports"], {"module", "names", "line_number", "is_relative", "is_wildcard"}) ==
        json::array({{"os", json::array(), 0, false, false}, {"", json::array(), 0, false, true}}));
  CHECK(pick(result["calls"], {"scope", "callee", "line_number"}) == json::array({json::array({"g", "h", 0})}));
}

TEST_CASE("any exception from ast.parse is a syntax error") {
  // raised -> line, message
  const std::vector<std::tuple<const char*, int, const char*>> cases{
      {"ValueError('boom')", 0, "ValueError: boom"},
      {"RuntimeError('bad at line 12 here')", 12, "RuntimeError: bad at line 12 here"},
      {"ValueError('line 99999999999999999999999 overflows')", 0,
       "ValueError: line 99999999999999999999999 overflows"},
  };
  PythonPatch patch(kFakeParse, kUndoFakeParse);
  for (const auto& [raised, line, message] : cases) {
    CAPTURE(raised);
    TempDir tmp;
    // `throw` on an empty generator raises the given exception from inside the evaluated text, so
    // ast.parse itself raises it.
    json outcome = parse_files({write_file(tmp.path(), "raises.py", std::string("(_ for _ in ()).throw(") + raised +
                                                                       ")")})[0];
    REQUIRE(outcome["ok"] == false);
    CHECK(outcome["error"]["kind"] == "SyntaxError");
    // The line comes from "line <digits>" in the message. The number too large to read gives 0.
    CHECK(outcome["error"]["line"] == line);
    CHECK(outcome["error"]["message"] == message);
  }
}

TEST_CASE("deep expressions are walked without exhausting the stack") {
  std::string b8000;
  // 8000 attribute steps and 3000 call suffixes make expression trees far deeper than a recursive
  // walk could follow.
  for (int i = 0; i < 8000; ++i) b8000 += ".b";
  std::string calls3000;
  for (int i = 0; i < 3000; ++i) calls3000 += "(1)";
  // `f` returns `g()` followed by the attribute chain, and `h` returns the yield followed by it.
  // The decorator on `k` is `app.get("/x")` called 3000 more times with `(1)`.
  std::string src = "def f():\n    return g()" + b8000 + "\ndef h():\n    return (yield)" + b8000 + "\n@app.get(\"/x\")" +
                    calls3000 + "\ndef k():\n    pass\n";
  TempDir tmp;
  fs::path path = write_file(tmp.path(), "deep.py", src);
  // Only a raised recursion limit lets the host build trees this deep.
  PythonPatch patch("import sys\n_saved_limit = sys.getrecursionlimit()\nsys.setrecursionlimit(200000)\n",
                    "sys.setrecursionlimit(_saved_limit)");
  json result = parse_one(path);
  CHECK(pick(result["definitions"], {"name", "has_yield", "tags", "route_path"}) ==
        json::array({
            {"f", false, json::array(), nullptr},
            {"h", true, json::array(), nullptr},
            {"k", false, {"http_get", "fastapi_route", "router_app"}, nullptr},  // the outermost call has no string
        }));
  // Only `g()` is recorded as a call; the decorator calls on `k` are not recorded.
  CHECK(pick(result["calls"], {"scope", "callee"}) == json::array({json::array({"f", "g"})}));
}

TEST_CASE("definitions nested beyond reason fail the file") {
  TempDir tmp;
  fs::path path = write_file(
      tmp.path(), "nested.py",
      module_of("[__import__('functools').reduce(lambda inner, _: ast.ClassDef(name='C', lineno=1, bases=[], "
                "decorator_list=[], body=[inner]), range(1500), ast.Pass())]"));
  PythonPatch patch(kFakeParse, kUndoFakeParse);
  json outcome = parse_files({path})[0];
  REQUIRE(outcome["ok"] == false);
  CHECK(outcome["error"]["kind"] == "ParseFailed");
  // The depth failure comes from the walk, so like the other node-read failures it has an empty
  // path.
  CHECK(outcome["error"]["path"] == "");
  CHECK(outcome["error"]["message"] == "Failed to walk AST: definitions nested deeper than 256 levels");
}

// ---- reference counts ------------------------------------------------------------------------------

TEST_CASE("repeated parses release every reference") {
  // Allocated interpreter blocks and tracked objects stay flat across rounds
  // of parsing (fresh parser each round, each file twice), on success paths,
  // cached paths and every kind of failure.
  TempDir tmp;
  const fs::path& dir = tmp.path();
  // The inputs cover fresh parses, syntax, read and missing-file failures, and below, every fatal
  // tree.
  std::vector<fs::path> files{write_file(dir, "defs.py", kDefs), write_file(dir, "client.py", kClient),
                              write_file(dir, "routes.py", kRoutes), write_file(dir, "bad.py", "def f(:\n"),
                              write_file(dir, "latin.py", "x = '\xe9'\n"), dir / "missing.py"};
  // The fatal trees make the walk fail partway through, which also checks that references taken
  // before the failure are released.
  for (size_t i = 0; i < kFatalTrees.size(); ++i)
    files.push_back(write_file(dir, "fatal" + std::to_string(i) + ".py", kFatalTrees[i].first));
  // Trees that parse normally through the replaced ast.parse too.
  PythonPatch patch(R"(
import ast
_real_parse = ast.parse
def _dispatch_parse(source):
    return eval(source) if source.startswith(('ast.', '5')) else _real_parse(source)
ast.parse = _dispatch_parse
)",
                    kUndoFakeParse);
  // Six rounds; the figures from each round are then checked to stay flat.
  auto figures = norvo::testing::parse_rounds(6, files);
  norvo::testing::check_flat(figures);
}
