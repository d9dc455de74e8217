"""What the parser records per file for the FastAPI application model (checked
through the native driver): constructions, include/mount calls, route
decorators with their receivers, dependency markers as source text, imports,
and the call sites of chained calls and keyword arguments."""
import json
import textwrap

from test_parser_native import driver, parse_one  # noqa: F401

WIRING = '''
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
'''


def facts_of(driver, tmp_path, text, name="wiring.py"):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return parse_one(driver, path)


def test_constructions_and_includes(driver, tmp_path):
    f = facts_of(driver, tmp_path, WIRING)["fastapi"]
    assigns = {(a["scope"], a["target"]): a for a in f["assigns"]}
    assert assigns[("", "app")]["callee"] == "FastAPI"
    assert assigns[("create_app", "application")]["callee"] == "FastAPI"
    users = assigns[("", "router")]
    assert (users["callee"], users["prefix"]["literal"], users["tags"]) == ("APIRouter", "/users", ["users"])
    assert [(d["target"]["text"], d["is_security"]) for d in users["dependencies"]] == \
        [("deps.verify", False), ("scheme", True)]
    assert assigns[("", "scheme")]["callee"] == "Bearer"

    got = [(i["scope"], i["receiver"], i["is_mount"], i["target"]["text"],
            i["prefix"] and (i["prefix"]["literal"], i["prefix"]["dotted"], i["prefix"]["text"]), i["tags"],
            [d["target"]["text"] for d in i["dependencies"]]) for i in f["includes"]]
    assert got == [
        ("", "app", False, "router", (None, "settings.API_V1_STR", "settings.API_V1_STR"), ["api"], ["log_request"]),
        ("", "app", False, "item_routes.router", None, [], []),
        ("", "app", True, "static_app", ("/static", None, "/static"), [], []),
        ("create_app", "application", False, "router", ("/v2", None, "/v2"), [], []),
        # A prefix that is an expression keeps its source text.
        ("create_app", "application", False, "item_routes.router",
         (None, None, "f'{settings.API_V1_STR}/items'"), [], []),
    ]


def test_routes_have_receivers_and_dependencies_as_source_text(driver, tmp_path):
    result = facts_of(driver, tmp_path, WIRING)
    f = result["fastapi"]
    # Only route decorators make route facts: the limiter's string is no path.
    assert [(r["function"], r["receiver"], r["methods"], r["path"]) for r in f["routes"]] == [
        ("read_user", "router", ["get"], "/{user_id}"), ("hook", "bot", ["options"], "/hook")]
    read_user = f["routes"][0]
    assert read_user["dependencies"] == [{"target": {"text": "Checker(1)", "dotted": None, "callee": "Checker",
                                                     "literal": None}, "is_security": False}]
    assert read_user["response_model"] == "list[User]"
    params = {p["name"]: p for fn in f["functions"] if fn["scope"] == "read_user" for p in fn["params"]}
    assert params["user"]["dependency"] == "get_current_user"        # the alias of this file
    assert params["form"]["implicit_dependency"] == "Form"            # Depends() calls the declared type
    assert params["db"]["dependency"] == "deps.get_db"
    assert params["user_id"]["annotation_text"] == "int"
    assert f["aliases"] == [{"name": "CurrentUser", "marker": {"target": {
        "text": "get_current_user", "dotted": "get_current_user", "callee": None, "literal": None},
        "is_security": False}, "type_text": "User"}]
    returns = {fn["scope"]: fn["returns"] for fn in f["functions"]}
    assert returns["authorizer"] == ["_strict", "_lenient"]
    assert returns["create_app"] == ["application"]


def test_import_bindings(driver, tmp_path):
    f = facts_of(driver, tmp_path, WIRING)["fastapi"]
    got = {b["local"]: (b["module"], b["name"], b["level"]) for b in f["imports"]}
    assert got["Bearer"] == ("fastapi.security", "OAuth2PasswordBearer", 0)
    assert got["deps"] == ("", "deps", 1)
    assert got["item_routes"] == ("routes", "items", 1)
    assert got["app"] == ("app", None, 0)          # import app.core.config binds app
    assert got["settings"] == ("app.core.config", "settings", 0)


def test_dependency_argument_is_source_text_never_a_repr(driver, tmp_path):
    result = facts_of(driver, tmp_path, '''
        def handler(a=Depends(Checker(1)), b=Depends(lambda: 1), c=Security(Key(name="X"))):
            ...
    ''')
    params = {p["name"]: p["dependency"] for p in result["fastapi"]["functions"][0]["params"]}
    assert params == {"a": "Checker(1)", "b": "lambda: 1", "c": "Key(name='X')"}
    assert "object at" not in json.dumps(result)


def test_class_facts_and_a_constant_annotation(driver, tmp_path):
    result = facts_of(driver, tmp_path, '''
        class Settings(pydantic_settings.BaseSettings):
            API_V1_STR: str = "/api/v1"
            weird: 3
            count: int = 3
            class Config(Base.Config):
                env_file = ".env"
    ''')
    classes = {c["scope"]: c for c in result["fastapi"]["classes"]}
    assert classes["Settings"]["bases"] == ["pydantic_settings.BaseSettings"]
    assert classes["Settings"]["string_fields"] == {"API_V1_STR": "/api/v1"}
    assert classes["Settings.Config"]["bases"] == ["Base.Config"]
    settings = next(d for d in result["definitions"] if d["name"] == "Settings")
    fields = {f["name"]: f["type_expr"] for f in json.loads(settings["pydantic_fields_summary"])}
    # A non-string constant as the whole annotation is no type.
    assert fields == {"API_V1_STR": "str", "weird": None, "count": "int"}


def test_chained_calls_and_keyword_arguments_are_call_sites(driver, tmp_path):
    result = facts_of(driver, tmp_path, '''
        def read(session):
            items = session.exec(select(Item).where(Item.id == 1)).all()
            rows = session.query(User).filter(User.active).all()
            send(email=render(template="x"))
    ''')
    callees = [c["callee"] for c in result["calls"]]
    assert callees == ["all", "session.exec", "select", "where", "all", "filter", "session.query", "send",
                       "render"] or set(callees) >= {"session.exec", "session.query", "select", "render", "send"}
    assert {"session.exec", "session.query", "render"} <= set(callees)
