"""FastAPI and pydantic metadata on definitions, seen through a scan: router
prefixes, dependency parameters, request and response models, pydantic
summaries, and the dependency chains and authentication tags built on them."""
import json
import shutil
import sqlite3
from pathlib import Path

import pytest

SHOP = Path(__file__).resolve().parent.parent / "examples" / "shop"

COLUMNS = ("qualified_name", "kind", "http_method", "route_path", "router_prefix", "direct_dependencies",
           "security_dependencies", "dependency_chain", "request_models", "response_models",
           "pydantic_fields_summary", "pydantic_validators_summary", "tags")
LISTS = {"direct_dependencies", "security_dependencies", "dependency_chain", "request_models", "response_models",
         "tags"}


def scan(project):
    result = project.atlas().scan()
    assert result["files_failed"] == 0, result["failed_files"]
    return stored(project)


def stored(project):
    """qualified name -> dict of the stored columns, lists decoded."""
    con = sqlite3.connect(project.db_path)
    try:
        found = con.execute(f"SELECT {', '.join(COLUMNS)} FROM artifacts").fetchall()
    finally:
        con.close()
    out = {}
    for row in found:
        record = dict(zip(COLUMNS, row))
        for key in LISTS:
            record[key] = json.loads(record[key])
        out[record["qualified_name"]] = record
    return out


def summary(text):
    return None if text is None else json.loads(text)


# ---- router prefixes ---------------------------------------------------------------------


ROUTERS = '''
import fastapi
from fastapi import APIRouter, FastAPI
from . import other

app = FastAPI()
items_router = APIRouter(prefix="/items")
plain_router = APIRouter(prefix="/plain")
dotted_router = fastapi.APIRouter(prefix="/dotted")
parent = APIRouter(prefix="/v1")
child = APIRouter(prefix="/c")
orphan = APIRouter(prefix="/o")
computed = APIRouter(prefix=BASE + "/x")

parent.include_router(child, prefix="/x")
app.include_router(items_router, prefix="/api")
app.include_router(plain_router)
app.include_router(other.router, prefix="/elsewhere")

@items_router.get("/{item_id}")
def get_item(): ...

@plain_router.get("/")
def plain(): ...

@dotted_router.post("/")
def dotted(): ...

@child.get("/leaf")
def leaf(): ...

@orphan.put("/")
def orphaned(): ...

@computed.get("/")
def computed_route(): ...

@app.get("/health")
def health(): ...

@app.middleware("http")
async def timing(request, call_next): ...

def not_a_route(): ...

@unknown.get("/u")
def unknown_router(): ...
'''


@pytest.mark.parametrize("name, method, route, prefix", [
    ("get_item", "get", "/{item_id}", "/api/items"),   # included into app with a prefix
    ("plain", "get", "/", "/plain"),                    # included without a prefix keyword
    ("dotted", "post", "/", "/dotted"),                 # fastapi.APIRouter(...)
    ("leaf", "get", "/leaf", "/v1/x/c"),                # parent prefix, include prefix, own prefix
    ("orphaned", "put", "/", "/o"),
    ("computed_route", "get", "/", None),               # a prefix that is not a string constant
    ("health", "get", "/health", None),                 # routes on the application have none
    ("timing", None, "http", None),                      # any decorator call offers a route path
    ("not_a_route", None, None, None),
    ("unknown_router", "get", "/u", None),              # a router this file never created
])
def test_route_paths_and_router_prefixes(project, name, method, route, prefix):
    project.write("pkg/routes.py", ROUTERS)
    got = scan(project)[f"pkg.routes.{name}"]
    assert (got["http_method"], got["route_path"], got["router_prefix"]) == (method, route, prefix)


MOCKED = '''
import unittest
import unittest.mock as um
from unittest import mock
from fastapi import FastAPI
from flask import Flask

app = FastAPI()
web = Flask(__name__)

@mock.patch("os.getcwd")
def test_from_import(getcwd): ...

@unittest.mock.patch("os.getcwd")
def test_dotted(getcwd): ...

@um.patch("os.getcwd")
async def test_aliased(getcwd): ...

@app.patch("/items")
def patch_item(): ...

@web.get("/page")
def page(): ...

class TestThing:
    @mock.patch("os.getcwd")
    def test_method(self, getcwd): ...
'''


@pytest.mark.parametrize("name, kind, method", [
    ("test_from_import", "function", None),     # unittest.mock's patch is no PATCH route
    ("test_dotted", "function", None),
    ("test_aliased", "async_function", None),
    ("patch_item", "endpoint", "patch"),
    ("page", "function", None),                 # a route of another framework's application
    ("TestThing.test_method", "method", None),  # still a method once it is no route
])
def test_decorators_of_objects_that_are_no_fastapi_router_make_no_routes(project, name, kind, method):
    project.write("tests/test_things.py", MOCKED)
    got = scan(project)[f"tests.test_things.{name}"]
    assert (got["kind"], got["http_method"]) == (kind, method)
    assert not any(t == "fastapi_route" or t.startswith("http_") for t in got["tags"]) or kind == "endpoint"


def test_tests_that_patch_with_mock_are_no_endpoints_in_a_project_without_routes(project):
    project.write("tests/test_os.py", '''
        import unittest
        from unittest import mock

        class TestOs(unittest.TestCase):
            @mock.patch("os.getcwd")
            def test_cwd(self, getcwd): ...

        @unittest.mock.patch("os.getcwd")
        async def test_free(getcwd): ...
    ''')
    got = scan(project)
    assert (got["tests.test_os.TestOs.test_cwd"]["kind"], got["tests.test_os.test_free"]["kind"]) == (
        "method", "async_function")
    assert not [a for a in got.values() if a["kind"] == "endpoint"]


def test_a_router_called_mock_or_taken_from_a_module_called_mock_stays_a_router(project):
    # Only the module itself is the mock library: a name bound again, or a
    # router imported from a project's own module called mock, is no test helper.
    project.write("mock.py", '''
        from fastapi import APIRouter
        router = APIRouter()
    ''')
    project.write("api.py", '''
        from unittest import mock
        from fastapi import APIRouter
        from mock import router

        mock = APIRouter()

        @mock.get("/rebound")
        def rebound(): ...

        @router.get("/imported")
        def imported(): ...
    ''')
    got = scan(project)
    assert [(got[f"api.{n}"]["kind"], got[f"api.{n}"]["route_path"]) for n in ("rebound", "imported")] == [
        ("endpoint", "/rebound"), ("endpoint", "/imported")]


def test_router_without_prefix_gains_the_inclusion_prefix(project):
    project.write("s.py", '''
        from fastapi import APIRouter
        router = APIRouter()
        app.include_router(router, prefix="/np")
        app.include_router(router, prefix="/again")

        @router.get("/")
        def f(): ...
    ''')
    # Inclusions stack in source order: the later one prefixes the earlier result.
    assert scan(project)["s.f"]["router_prefix"] == "/again/np"


def test_inclusion_before_the_router_prefix_is_assigned(project):
    # The router table is complete before inclusions are applied.
    project.write("m.py", '''
        from fastapi import APIRouter
        app.include_router(router, prefix="/api")
        router = APIRouter(prefix="/late")

        @router.get("/")
        def f(): ...
    ''')
    assert scan(project)["m.f"]["router_prefix"] == "/api/late"


# ---- dependency parameters -------------------------------------------------------------------


DEPENDENCIES = '''
from typing import Annotated
import fastapi
from fastapi import Depends, Security, BackgroundTasks
from fastapi.security import OAuth2PasswordBearer
from app import deps

oauth2_scheme = OAuth2PasswordBearer(tokenUrl="token")
dotted_scheme = fastapi.security.OAuth2PasswordBearer(tokenUrl="token")
CurrentUser = Annotated[User, Security(get_current_user)]
DbSession = Annotated[Session, Depends(get_db)]
KeywordOnlyAlias = Annotated[Session, Depends(dependency=get_db)]

def plain(db=Depends(get_db)): ...
def empty_marker(db=Depends()): ...
def keyword_marker(db=Depends(dependency=get_db)): ...
def qualified_marker(db=fastapi.Depends(get_db)): ...
def dotted_callable(db=Depends(deps.get_db)): ...
def security_default(user=Security(get_user, scopes=["a"])): ...
def alias_annotation(user: CurrentUser): ...
def depends_alias(db: DbSession): ...
def keyword_alias(db: KeywordOnlyAlias): ...
def inline_annotated(user: Annotated[User, Depends(get_user)]): ...
def first_named_marker(x: Annotated[str, Depends(), "meta", Security(check)]): ...
def scheme_token(token: str = Depends(oauth2_scheme)): ...
def dotted_scheme_token(token: Annotated[str, Depends(dotted_scheme)]): ...
def alias_wins_over_default(user: DbSession = Depends(other)): ...
def security_default_on_alias(db: DbSession = Security(other)): ...
def aligned_defaults(a, b, c=Depends(first), d=Depends(second)): ...
def positional_only(a=Depends(first), /, b=Depends(second), *args, c=Depends(third), d, e=Depends(fourth), **kw): ...
def repeated(a=Depends(get_db), b=Depends(get_db), c=Security(get_db)): ...
def background(tasks: BackgroundTasks, other=BackgroundTasks()): ...

class Service:
    def method(self, db=Depends(get_db)): ...
'''


@pytest.mark.parametrize("name, direct, security", [
    ("plain", ["get_db"], []),
    ("empty_marker", [], []),                 # a dependency, but no name to record
    ("keyword_marker", [], []),               # only the positional form names the callable
    ("qualified_marker", ["get_db"], []),
    ("dotted_callable", ["deps.get_db"], []),
    ("security_default", ["get_user"], ["get_user"]),
    ("alias_annotation", ["get_current_user"], ["get_current_user"]),
    ("depends_alias", ["get_db"], []),
    ("keyword_alias", [], []),
    ("inline_annotated", ["get_user"], []),
    ("first_named_marker", ["check"], ["check"]),
    ("scheme_token", ["oauth2_scheme"], ["oauth2_scheme"]),
    ("dotted_scheme_token", ["dotted_scheme"], ["dotted_scheme"]),
    ("alias_wins_over_default", ["get_db"], []),
    ("security_default_on_alias", ["get_db"], ["get_db"]),
    ("aligned_defaults", ["first", "second"], []),
    ("positional_only", ["first", "second", "third", "fourth"], []),
    ("repeated", ["get_db"], ["get_db"]),
    ("background", [], []),
    ("Service.method", ["get_db"], []),
])
def test_dependency_parameters(project, name, direct, security):
    project.write("api.py", DEPENDENCIES)
    got = scan(project)[f"api.{name}"]
    assert (got["direct_dependencies"], got["security_dependencies"]) == (direct, security)


def test_aliases_and_schemes_are_per_file(project):
    project.write("deps.py", '''
        from typing import Annotated
        from fastapi import Depends, Security
        from fastapi.security import OAuth2PasswordBearer
        scheme = OAuth2PasswordBearer(tokenUrl="t")
        CurrentUser = Annotated[User, Security(get_current_user)]
    ''')
    project.write("api.py", '''
        from fastapi import Depends
        from deps import CurrentUser, scheme

        def handler(user: CurrentUser, token=Depends(scheme)): ...
    ''')
    got = scan(project)["api.handler"]
    assert (got["direct_dependencies"], got["security_dependencies"]) == (["scheme"], [])


# ---- request and response models ------------------------------------------------------------


MODELS = '''
from typing import Optional
from fastapi import APIRouter, BackgroundTasks, Body, Depends
from pydantic import BaseModel
from . import schemas
from .other import Imported

router = APIRouter()

class Item(BaseModel):
    name: str

class Tag(BaseModel):
    label: str

class NotAModel:
    pass

@router.post("/items", response_model=list[Item])
def create(item: Item, background: BackgroundTasks, imported: Imported, plain: NotAModel): ...

@router.put("/items", response_model=None)
def replace(tags: list[Tag], item: Optional[Item], again: Item | Tag, user: Item = Depends(get_user),
            jobs: BackgroundTasks = BackgroundTasks()): ...

@router.get("/users", response_model=Optional[schemas.User])
@router.head("/users", response_model="Item")
@router.options("/users", response_model=Optional[schemas.User])
def users(): ...

@router.patch("/union", response_model=Item | Tag, status_code=200)
def union(): ...

@router.get("/tuple", response_model=dict[str, tuple[int, ...]])
def tuples(): ...

@other.route("/x", response_model=Item)
@router.get("/no-model")
def not_a_route_decorator(item: Item): ...

def helper(item: Item): ...
'''


@pytest.mark.parametrize("name, request_models, response_models", [
    # Request models are the model classes by qualified name, wherever they live.
    ("create", ["pkg.api.Item"], ["list[Item]"]),    # background tasks, unknown imports and plain classes skipped
    ("replace", ["pkg.api.Tag", "pkg.api.Item"], []),  # dependency parameters skipped; None is no model
    ("users", [], ["Optional[schemas.User]", "Item"]),
    ("union", [], ["Item | Tag"]),
    ("tuples", [], ["dict[str, tuple[int, ...]]"]),
    ("not_a_route_decorator", ["pkg.api.Item"], []),  # only route decorators give response models
    ("helper", [], []),                              # not a route: no request models
])
def test_request_and_response_models(project, name, request_models, response_models):
    project.write("pkg/api.py", MODELS)
    got = scan(project)[f"pkg.api.{name}"]
    assert (got["request_models"], got["response_models"]) == (request_models, response_models)


# ---- pydantic summaries ---------------------------------------------------------------------


PYDANTIC = '''
import pydantic
from typing import Literal, Optional
from pydantic import BaseModel, BaseSettings, field_validator, model_validator, validator

class Fields(BaseModel):
    b: int = 1
    a: str
    c: Optional["Fields"] = None
    d: pydantic.types.Json
    e: Literal["x", 2]
    f: "tuple[int, ...]"
    g: 3
    h: None = None
    x = 3

    def helper(self):
        pass

class Validators(pydantic.BaseModel):
    @field_validator("y", "x", mode="before")
    @classmethod
    def check(cls, v):
        return v

    @field_validator("z")
    @model_validator(mode="after")
    def both(self):
        return self

    @validator
    def aaa(cls, v):
        return v

    @pydantic.field_validator(FIELD, "k", check_fields=False)
    async def dynamic(cls, v):
        return v

    @property
    def not_a_validator(self):
        return 1

class Settings(BaseSettings):
    url: str

class Empty(BaseModel):
    pass

class Plain:
    a: int
    @validator
    def v(cls, x):
        return x
'''


def test_pydantic_fields_summary(project):
    project.write("models.py", PYDANTIC)
    got = scan(project)
    assert summary(got["models.Fields"]["pydantic_fields_summary"]) == [
        {"name": "a", "type_expr": "str", "has_default": False},
        {"name": "b", "type_expr": "int", "has_default": True},
        {"name": "c", "type_expr": "Optional[Fields]", "has_default": True},   # a default of None counts
        {"name": "d", "type_expr": "pydantic.types.Json", "has_default": False},
        {"name": "e", "type_expr": "Literal[x, 2]", "has_default": False},
        {"name": "f", "type_expr": "tuple[int, ...]", "has_default": False},
        # a non-string constant as the whole annotation is no type text
        {"name": "g", "type_expr": None, "has_default": False},
        {"name": "h", "type_expr": None, "has_default": True},
    ]
    # Compact, keys in their fixed order.
    assert got["models.Fields"]["pydantic_fields_summary"].startswith('[{"name":"a","type_expr":"str","has_default":false}')
    assert summary(got["models.Settings"]["pydantic_fields_summary"]) == [
        {"name": "url", "type_expr": "str", "has_default": False}]
    for name in ("models.Validators", "models.Empty"):
        assert got[name]["pydantic_fields_summary"] is None  # absent, never "[]"
    assert got["models.Plain"]["pydantic_fields_summary"] is None
    assert got["models.Plain"]["pydantic_validators_summary"] is None


def test_pydantic_validators_summary(project):
    project.write("models.py", PYDANTIC)
    got = scan(project)
    assert summary(got["models.Validators"]["pydantic_validators_summary"]) == [
        {"name": "aaa", "kind": "validator", "fields": [], "mode": None},
        {"name": "both", "kind": "field_validator", "fields": ["z"], "mode": None},
        {"name": "both", "kind": "model_validator", "fields": [], "mode": "after"},
        {"name": "check", "kind": "field_validator", "fields": ["x", "y"], "mode": "before"},
        {"name": "dynamic", "kind": "field_validator", "fields": ["k"], "mode": None},
    ]
    for name in ("models.Fields", "models.Settings", "models.Empty"):
        assert got[name]["pydantic_validators_summary"] is None


def test_validators_sort_absent_mode_first(project):
    project.write("m.py", '''
        from pydantic import BaseModel, field_validator
        class M(BaseModel):
            @field_validator("a", mode="wrap")
            @field_validator("b")
            @field_validator("c", mode="after")
            def v(cls, x):
                return x
    ''')
    text = scan(project)["m.M"]["pydantic_validators_summary"]
    assert text == ('[{"name":"v","kind":"field_validator","fields":["b"],"mode":null},'
                    '{"name":"v","kind":"field_validator","fields":["c"],"mode":"after"},'
                    '{"name":"v","kind":"field_validator","fields":["a"],"mode":"wrap"}]')


def test_summary_text_is_escaped_json_in_byte_order(project):
    project.write("m.py", '''
        from typing import Literal
        from pydantic import BaseModel
        class M(BaseModel):
            ésprit: int
            kind: Literal["quote\\"back\\\\slash", "tab\\t", "é"]
            zed: int
    ''')
    got = summary(scan(project)["m.M"]["pydantic_fields_summary"])
    # Byte order: the two-byte UTF-8 of é sorts after every ASCII letter.
    assert [f["name"] for f in got] == ["kind", "zed", "ésprit"]
    assert got[0] == {"name": "kind", "type_expr": 'Literal[quote"back\\slash, tab\t, é]', "has_default": False}


def test_deeply_nested_annotations(project):
    union = " | ".join(["A"] * 1500)
    nested = "list[" * 150 + "A" + "]" * 150
    project.write("m.py", f'''
from fastapi import APIRouter
from pydantic import BaseModel
router = APIRouter()
class M(BaseModel):
    u: {union}
    n: {nested}

@router.get("/", response_model={nested})
def h(x: {union}): ...
''')
    got = scan(project)
    fields = summary(got["m.M"]["pydantic_fields_summary"])
    assert fields[0]["type_expr"] == nested and fields[1]["type_expr"] == union
    assert got["m.h"]["response_models"] == [nested]


# ---- dependency chains and authentication tags across files ----------------------------------


def test_chains_resolve_through_imports_as_python_does(project):
    project.write("billing/deps.py", '''
        from fastapi import Depends, HTTPException
        def get_db(settings=Depends(billing_settings)): ...
        def billing_settings(): ...
        def require_admin(db=Depends(get_db)):
            raise HTTPException(status_code=403)
    ''')
    project.write("shipping/deps.py", '''
        from fastapi import Depends
        def get_db(settings=Depends(shipping_settings)): ...
        def shipping_settings(): ...
        def get_cache(): ...
    ''')
    project.write("billing/api.py", '''
        from fastapi import APIRouter, Depends
        from billing import deps
        from billing.deps import *
        router = APIRouter(prefix="/billing")

        @router.get("/star")
        def star(db=Depends(get_db)): ...

        @router.get("/dotted")
        def dotted(admin=Depends(deps.require_admin)): ...

        @router.get("/unbound")
        def unbound(cache=Depends(get_cache)): ...
    ''')
    got = scan(project)
    # get_db exists in both packages: the star import decides, as at run time.
    assert got["billing.api.star"]["dependency_chain"] == ["billing.deps.get_db", "billing.deps.billing_settings"]
    assert got["billing.api.dotted"]["direct_dependencies"] == ["billing.deps.require_admin"]
    assert got["billing.api.dotted"]["dependency_chain"] == [
        "billing.deps.require_admin", "billing.deps.get_db", "billing.deps.billing_settings"]
    # Raising HTTPException does not make a dependency an authentication.
    assert not [t for t in got["billing.api.dotted"]["tags"] if t.startswith("auth")]
    # A name this module never binds is not guessed from other packages.
    assert (got["billing.api.unbound"]["direct_dependencies"], got["billing.api.unbound"]["dependency_chain"]) == (
        ["get_cache"], [])


def test_security_dependency_alone_tags_auth(project):
    project.write("api.py", '''
        from typing import Annotated
        from fastapi import APIRouter, Security
        from fastapi.security import OAuth2PasswordBearer
        router = APIRouter()
        scheme = OAuth2PasswordBearer(tokenUrl="t")
        Token = Annotated[str, Security(scheme)]

        @router.get("/a")
        def secured(token: Token): ...

        @router.get("/b")
        def open_route(): ...

        def not_an_endpoint(token: Token): ...
    ''')
    for _ in range(2):
        got = scan(project)
        assert got["api.secured"]["tags"] == ["http_get", "fastapi_route", "router_router",
                                              "fastapi_router:api.router", "full_path:/a", "auth_enforced",
                                              "auth_scheme:OAuth2PasswordBearer", "auth_enforced_by:api.scheme"]
        assert got["api.secured"]["security_dependencies"] == ["api.scheme"]
        assert got["api.open_route"]["tags"] == ["http_get", "fastapi_route", "router_router",
                                                 "fastapi_router:api.router", "full_path:/b"]
        assert got["api.not_an_endpoint"]["tags"] == []  # only endpoints get authentication tags


def test_chain_depth_is_capped(project):
    links = "\n".join(f"def d{i}(x=Depends(d{i + 1})): ..." for i in range(40))
    project.write("chain.py", "from fastapi import Depends\n" + links + "\n")
    chain = scan(project)["chain.d0"]["dependency_chain"]
    assert chain == [f"d{i}" for i in range(1, 26)]


# ---- a realistic application ---------------------------------------------------------------------


def test_example_shop_endpoints(tmp_path):
    from norvo import norvo_native

    root = tmp_path / "shop"
    shutil.copytree(SHOP, root, ignore=shutil.ignore_patterns(".norvo", "__pycache__"))
    norvo_native.Atlas(str(root)).scan()
    endpoints = {a["qualified_name"]: a for a in norvo_native.Atlas(str(root)).search_by_feature("endpoint")}
    got = {q: (a["http_method"], a["router_prefix"], a["route_path"], a["direct_dependencies"],
               a["security_dependencies"]) for q, a in endpoints.items()}
    # Read from examples/shop: routers are mounted under /api/v1 by app/main.py,
    # dependencies resolve through imports to their qualified callables, and
    # every endpoint but the health probe reaches the OAuth2 scheme.
    sec = "app.core.security."
    svc = "app.services.order_service.create_order_service"
    assert got == {
        "app.api.orders.create_order": ("post", "/api/v1/orders", "/", [sec + "get_current_user", svc],
                                        [sec + "get_current_user"]),
        "app.api.orders.get_order": ("get", "/api/v1/orders", "/{order_id}", [sec + "get_current_user", svc],
                                     [sec + "get_current_user"]),
        "app.api.orders.list_orders": ("get", "/api/v1/orders", "/", [sec + "oauth2_scheme", svc],
                                       [sec + "oauth2_scheme"]),
        "app.api.orders.delete_order": ("delete", "/api/v1/orders", "/{order_id}", [sec + "get_admin_user", svc],
                                        [sec + "get_admin_user"]),
        "app.api.orders.update_order_status": ("patch", "/api/v1/orders", "/{order_id}",
                                               [svc, sec + "get_admin_user"], [sec + "get_admin_user"]),
        # The alias CurrentUser is imported from another module.
        "app.api.users.read_me": ("get", "/api/v1/users", "/me", [sec + "get_current_user"],
                                  [sec + "get_current_user"]),
        "app.features.billing.invoices.get_invoice": ("get", "/billing", "/invoices/{order_id}",
                                                      [sec + "get_current_user"], [sec + "get_current_user"]),
        "app.features.billing.invoices.request_refund": ("post", "/billing/invoices/refunds", "/{order_id}",
                                                         [sec + "get_current_user"], [sec + "get_current_user"]),
        "app.main.health": ("get", None, "/health", [], []),
    }
    assert endpoints["app.api.orders.delete_order"]["dependency_chain"] == [
        sec + "get_admin_user", sec + "get_current_user", sec + "oauth2_scheme", sec + "get_repository", svc]
    assert endpoints["app.api.orders.update_order_status"]["tags"] == [
        "http_patch", "fastapi_route", "router_router", "fastapi_router:app.api.orders.router",
        "full_path:/api/v1/orders/{order_id}", "auth_enforced", "auth_scheme:OAuth2PasswordBearer",
        "auth_enforced_by:app.core.security.get_admin_user"]
    assert endpoints["app.features.billing.invoices.request_refund"]["tags"][4] == \
        "full_path:/billing/invoices/refunds/{order_id}"
    assert endpoints["app.main.health"]["tags"] == ["http_get", "fastapi_route", "router_app",
                                                    "fastapi_router:app.main.app", "full_path:/health"]

    con = sqlite3.connect(root / ".norvo" / "atlas.sqlite")
    try:
        models = dict(((q, (json.loads(r), json.loads(s))) for q, r, s in con.execute(
            "SELECT qualified_name, request_models, response_models FROM artifacts WHERE kind = 'endpoint'")))
        summaries = dict(((q, (f, v)) for q, f, v in con.execute(
            "SELECT qualified_name, pydantic_fields_summary, pydantic_validators_summary FROM artifacts "
            "WHERE kind = 'model'")))
    finally:
        con.close()
    assert models["app.api.orders.update_order_status"] == (["app.api.orders.StatusUpdate"], ["OrderOut"])
    assert models["app.api.orders.create_order"] == (["app.models.OrderCreate"], ["OrderOut"])  # from another module
    assert models["app.api.orders.list_orders"] == ([], ["list[OrderOut]"])
    assert models["app.features.billing.invoices.request_refund"] == ([], [])
    fields, validators = summaries["app.models.OrderCreate"]
    assert json.loads(fields) == [{"name": "items", "type_expr": "list[OrderItem]", "has_default": False},
                                  {"name": "note", "type_expr": "str | None", "has_default": True}]
    assert json.loads(validators) == [
        {"name": "not_empty", "kind": "field_validator", "fields": ["items"], "mode": None},
        {"name": "note_is_short", "kind": "model_validator", "fields": [], "mode": "after"}]
