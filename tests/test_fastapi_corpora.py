"""FastAPI across files on two real applications (../shared/corpora): full paths,
dependencies, models and authentication against ground truth written by reading
their source. fastapi-fullstack's app/api/deps.py uses `except A, B:` (newer than
Python 3.11); the copy scanned here adds the parentheses so that the file counts."""
import json
import shutil
import sqlite3
from typing import NamedTuple

import pytest
from conftest import corpus_dir

from norvo import norvo_native

DEPS = "app.api.deps"
GET_DB, CURRENT_USER, SUPERUSER = f"{DEPS}.get_db", f"{DEPS}.get_current_user", f"{DEPS}.get_current_active_superuser"
FORM = "fastapi.security.OAuth2PasswordRequestForm"
LOGIN, USERS, ITEMS = "app.api.routes.login", "app.api.routes.users", "app.api.routes.items"
OAUTH2 = ("OAuth2PasswordBearer", f"{DEPS}.reusable_oauth2")

# qualified name -> (method, full path, direct dependencies, scheme reached or None)
FULLSTACK = {
    f"{LOGIN}.login_access_token": ("post", "/api/v1/login/access-token", {GET_DB, FORM}, None),
    f"{LOGIN}.test_token": ("post", "/api/v1/login/test-token", {CURRENT_USER}, OAUTH2),
    f"{LOGIN}.recover_password": ("post", "/api/v1/password-recovery/{email}", {GET_DB}, None),
    f"{LOGIN}.reset_password": ("post", "/api/v1/reset-password/", {GET_DB}, None),
    f"{LOGIN}.recover_password_html_content": ("post", "/api/v1/password-recovery-html-content/{email}",
                                              {GET_DB, SUPERUSER}, OAUTH2),
    f"{USERS}.read_users": ("get", "/api/v1/users/", {GET_DB, SUPERUSER}, OAUTH2),
    f"{USERS}.create_user": ("post", "/api/v1/users/", {GET_DB, SUPERUSER}, OAUTH2),
    f"{USERS}.update_user_me": ("patch", "/api/v1/users/me", {GET_DB, CURRENT_USER}, OAUTH2),
    f"{USERS}.update_password_me": ("patch", "/api/v1/users/me/password", {GET_DB, CURRENT_USER}, OAUTH2),
    f"{USERS}.read_user_me": ("get", "/api/v1/users/me", {CURRENT_USER}, OAUTH2),
    f"{USERS}.delete_user_me": ("delete", "/api/v1/users/me", {GET_DB, CURRENT_USER}, OAUTH2),
    f"{USERS}.register_user": ("post", "/api/v1/users/signup", {GET_DB}, None),
    f"{USERS}.read_user_by_id": ("get", "/api/v1/users/{user_id}", {GET_DB, CURRENT_USER}, OAUTH2),
    f"{USERS}.update_user": ("patch", "/api/v1/users/{user_id}", {GET_DB, SUPERUSER}, OAUTH2),
    f"{USERS}.delete_user": ("delete", "/api/v1/users/{user_id}", {GET_DB, CURRENT_USER, SUPERUSER}, OAUTH2),
    "app.api.routes.utils.test_email": ("post", "/api/v1/utils/test-email/", {SUPERUSER}, OAUTH2),
    "app.api.routes.utils.health_check": ("get", "/api/v1/utils/health-check/", set(), None),
    f"{ITEMS}.read_items": ("get", "/api/v1/items/", {GET_DB, CURRENT_USER}, OAUTH2),
    f"{ITEMS}.read_item": ("get", "/api/v1/items/{id}", {GET_DB, CURRENT_USER}, OAUTH2),
    f"{ITEMS}.create_item": ("post", "/api/v1/items/", {GET_DB, CURRENT_USER}, OAUTH2),
    f"{ITEMS}.update_item": ("put", "/api/v1/items/{id}", {GET_DB, CURRENT_USER}, OAUTH2),
    f"{ITEMS}.delete_item": ("delete", "/api/v1/items/{id}", {GET_DB, CURRENT_USER}, OAUTH2),
    "app.api.routes.private.create_user": ("post", "/api/v1/private/users/", {GET_DB}, None),
}

FULLSTACK_MODELS = {f"app.models.{name}" for name in (
    "UserBase UserCreate UserRegister UserUpdate UserUpdateMe UpdatePassword User UserPublic UsersPublic "
    "ItemBase ItemCreate ItemUpdate Item ItemPublic ItemsPublic Message Token TokenPayload NewPassword").split()}
FULLSTACK_MODELS |= {"app.core.config.Settings", "app.api.routes.private.PrivateUserCreate"}

D = "app.api.dependencies"
REPO, SETTINGS = f"{D}.database.get_repository", "app.core.config.get_app_settings"
AUTHORIZER, ARTICLE = f"{D}.authentication.get_current_user_authorizer", f"{D}.articles.get_article_by_slug_from_path"
PROFILE = f"{D}.profiles.get_profile_by_username_from_path"
APIKEY = ("APIKeyHeader", f"{D}.authentication.RWAPIKeyHeader")
R = "app.api.routes"
ARTS, COMMON = f"{R}.articles.articles_resource", f"{R}.articles.articles_common"

REALWORLD = {
    f"{R}.authentication.login": ("post", "/api/users/login", {REPO, SETTINGS}, None),
    f"{R}.authentication.register": ("post", "/api/users", {REPO, SETTINGS}, None),
    f"{R}.users.retrieve_current_user": ("get", "/api/user", {AUTHORIZER, SETTINGS}, APIKEY),
    f"{R}.users.update_current_user": ("put", "/api/user", {AUTHORIZER, REPO, SETTINGS}, APIKEY),
    f"{R}.profiles.retrieve_profile_by_username": ("get", "/api/profiles/{username}", {PROFILE}, APIKEY),
    f"{R}.profiles.follow_for_user": ("post", "/api/profiles/{username}/follow", {PROFILE, AUTHORIZER, REPO},
                                      APIKEY),
    f"{R}.profiles.unsubscribe_from_user": ("delete", "/api/profiles/{username}/follow",
                                            {PROFILE, AUTHORIZER, REPO}, APIKEY),
    f"{COMMON}.get_articles_for_user_feed": ("get", "/api/articles/feed", {AUTHORIZER, REPO}, APIKEY),
    f"{COMMON}.mark_article_as_favorite": ("post", "/api/articles/{slug}/favorite", {ARTICLE, AUTHORIZER, REPO},
                                           APIKEY),
    f"{COMMON}.remove_article_from_favorites": ("delete", "/api/articles/{slug}/favorite",
                                                {ARTICLE, AUTHORIZER, REPO}, APIKEY),
    f"{ARTS}.list_articles": ("get", "/api/articles", {f"{D}.articles.get_articles_filters", AUTHORIZER, REPO},
                              APIKEY),
    f"{ARTS}.create_new_article": ("post", "/api/articles", {AUTHORIZER, REPO}, APIKEY),
    f"{ARTS}.retrieve_article_by_slug": ("get", "/api/articles/{slug}", {ARTICLE}, APIKEY),
    f"{ARTS}.update_article_by_slug": ("put", "/api/articles/{slug}",
                                       {f"{D}.articles.check_article_modification_permissions", ARTICLE, REPO},
                                       APIKEY),
    f"{ARTS}.delete_article_by_slug": ("delete", "/api/articles/{slug}",
                                       {f"{D}.articles.check_article_modification_permissions", ARTICLE, REPO},
                                       APIKEY),
    f"{R}.comments.list_comments_for_article": ("get", "/api/articles/{slug}/comments", {ARTICLE, AUTHORIZER, REPO},
                                                APIKEY),
    f"{R}.comments.create_comment_for_article": ("post", "/api/articles/{slug}/comments",
                                                 {ARTICLE, AUTHORIZER, REPO}, APIKEY),
    f"{R}.comments.delete_comment_from_article": ("delete", "/api/articles/{slug}/comments/{comment_id}",
                                                  {f"{D}.comments.check_comment_modification_permissions",
                                                   f"{D}.comments.get_comment_by_id_from_path", REPO}, APIKEY),
    f"{R}.tags.get_all_tags": ("get", "/api/tags", {REPO}, None),
}

REALWORLD_MODELS = {f"app.models.{name}" for name in (
    "common.DateTimeModelMixin common.IDModelMixin schemas.jwt.JWTMeta schemas.jwt.JWTUser "
    "schemas.users.UserInLogin schemas.users.UserInCreate schemas.users.UserInUpdate schemas.users.UserWithToken "
    "schemas.users.UserInResponse schemas.rwschema.RWSchema schemas.profiles.ProfileInResponse "
    "schemas.tags.TagsInList schemas.articles.ArticleForResponse schemas.articles.ArticleInResponse "
    "schemas.articles.ArticleInCreate schemas.articles.ArticleInUpdate schemas.articles.ListOfArticlesInResponse "
    "schemas.articles.ArticlesFilters schemas.comments.ListOfCommentsInResponse schemas.comments.CommentInResponse "
    "schemas.comments.CommentInCreate domain.users.User domain.users.UserInDB domain.profiles.Profile "
    "domain.articles.Article domain.rwmodel.RWModel domain.comments.Comment").split()}
REALWORLD_MODELS |= {f"app.core.settings.{name}" for name in (
    "base.BaseAppSettings app.AppSettings development.DevAppSettings production.ProdAppSettings "
    "test.TestAppSettings").split()}


def copy_corpus(name, tmp_path):
    root = tmp_path / name
    shutil.copytree(corpus_dir(name), root)
    deps = root / "app" / "api" / "deps.py"
    if name == "fastapi-fullstack":
        deps.write_text(deps.read_text().replace("except InvalidTokenError, ValidationError:",
                                                 "except (InvalidTokenError, ValidationError):"))
    return root


class Scanned(NamedTuple):
    atlas: norvo_native.Atlas
    rows: dict[str, sqlite3.Row]  # the stored artifacts by qualified name


def scanned(name, tmp_path_factory):
    root = copy_corpus(name, tmp_path_factory.mktemp("corpus"))
    atlas = norvo_native.Atlas(str(root))
    atlas.scan()
    db = sqlite3.connect(root / ".norvo" / "atlas.sqlite")
    db.row_factory = sqlite3.Row
    rows = db.execute("SELECT * FROM artifacts").fetchall()
    db.close()
    return Scanned(atlas, {r["qualified_name"]: r for r in rows})


@pytest.fixture(scope="module")
def fullstack(tmp_path_factory):
    return scanned("fastapi-fullstack", tmp_path_factory)


@pytest.fixture(scope="module")
def realworld(tmp_path_factory):
    return scanned("fastapi-realworld", tmp_path_factory)


def tags(row):
    return json.loads(row["tags"])


def full_paths(row):
    return [t[len("full_path:"):] for t in tags(row) if t.startswith("full_path:")]


def schemes(row):
    return {t[len("auth_scheme:"):] for t in tags(row) if t.startswith("auth_scheme:")}


CASES = [("fullstack", FULLSTACK, FULLSTACK_MODELS), ("realworld", REALWORLD, REALWORLD_MODELS)]


@pytest.mark.parametrize("corpus,truth,_", CASES)
def test_every_endpoint_and_its_full_path(request, corpus, truth, _):
    rows = request.getfixturevalue(corpus).rows
    endpoints = {qn: r for qn, r in rows.items() if r["kind"] == "endpoint"}
    assert set(endpoints) == set(truth)
    got = {qn: (r["http_method"], full_paths(r)) for qn, r in endpoints.items()}
    assert got == {qn: (method, [path]) for qn, (method, path, _, _) in truth.items()}


@pytest.mark.parametrize("corpus,truth,_", CASES)
def test_dependencies_resolve_to_qualified_callables(request, corpus, truth, _):
    rows = request.getfixturevalue(corpus).rows
    got = {qn: set(json.loads(rows[qn]["direct_dependencies"])) for qn in truth}
    assert got == {qn: deps for qn, (_, _, deps, _) in truth.items()}


@pytest.mark.parametrize("corpus,truth,_", CASES)
def test_auth_only_where_a_security_scheme_is_reached(request, corpus, truth, _):
    rows = request.getfixturevalue(corpus).rows
    got = {qn: (schemes(rows[qn]), "auth_enforced" in tags(rows[qn])) for qn in truth}
    want = {qn: ({s[0]} if s else set(), s is not None) for qn, (_, _, _, s) in truth.items()}
    assert got == want
    # No endpoint is "authenticated" merely because something raises HTTPException.
    assert not any("auth_http_exception" in tags(r) for r in rows.values())


@pytest.mark.parametrize("corpus,_,models", CASES)
def test_models_across_files(request, corpus, _, models):
    rows = request.getfixturevalue(corpus).rows
    got = {qn for qn, r in rows.items() if r["kind"] == "model"}
    assert got == models


def test_scheme_provider_is_named(fullstack, realworld):
    test_token = fullstack.rows[f"{LOGIN}.test_token"]
    assert f"auth_enforced_by:{CURRENT_USER}" in tags(test_token)
    assert json.loads(test_token["security_dependencies"]) == [CURRENT_USER]
    chain = json.loads(realworld.rows[f"{R}.users.retrieve_current_user"]["dependency_chain"])
    # The factory's returned callables and their header dependency are followed.
    assert f"{D}.authentication._get_current_user" in chain
    assert f"{D}.authentication._get_authorization_header" in chain
    assert f"{D}.authentication.RWAPIKeyHeader" in chain


@pytest.mark.parametrize("name,truth", [("fullstack", FULLSTACK), ("realworld", REALWORLD)])
def test_capsules_by_full_path_name_the_handler(request, name, truth):
    atlas = request.getfixturevalue(name).atlas
    for qn, (method, path, _, _) in truth.items():
        concrete = path.replace("{", "").replace("}", "")  # a real URL: parameters filled in
        for asked in (path, concrete):
            capsule = atlas.fastapi_truth_capsule(method=method.upper(), path=asked)
            assert capsule["endpoint"]["handler_qualified_name"] == qn, (method, asked)
    with pytest.raises(RuntimeError, match="No FastAPI endpoint matched"):
        atlas.fastapi_truth_capsule(method="GET", path="/api/v1/things/{thing_id}")


def test_capsule_dependencies_and_models_come_from_other_files(fullstack):
    capsule = fullstack.atlas.fastapi_truth_capsule(method="POST", path="/api/v1/items/")
    deps = {item["span"]["symbol"] for item in capsule["groups"]["dependencies"]}
    assert {GET_DB, CURRENT_USER} <= deps
    models = {item["span"]["symbol"] for item in capsule["groups"]["schemas"]}
    assert {"app.models.ItemCreate", "app.models.ItemPublic"} <= models


def test_topology_is_a_tree_from_the_application(realworld):
    result = realworld.atlas.analyze_fastapi_router_topology()
    [app] = result["applications"]
    assert app["router"] == "app.main.get_application.application"
    [api] = app["includes"]
    assert (api["router"], api["include_prefix"]) == ("app.api.routes.api.router", "/api")
    children = {c["router"]: c["include_prefix"] for c in api["includes"]}
    assert children == {f"{R}.authentication.router": "/users", f"{R}.users.router": "/user",
                        f"{R}.profiles.router": "/profiles", f"{R}.articles.api.router": "",
                        f"{R}.comments.router": "/articles/{slug}/comments", f"{R}.tags.router": "/tags"}
    names = {r["name"] for r in result["routers"]}
    assert f"{R}.users.router" in names and f"{R}.tags.router" in names and "router" not in names


def test_scaling_advice_holds(fullstack, realworld):
    sync = {v["qualified_name"] for v in fullstack.atlas.analyze_fastapi_scaling()["violations"]
            if v["category"] == "sync_handler"}
    # Handlers that use the synchronous session run in the threadpool: no advice to make them async.
    assert f"{ITEMS}.read_items" not in sync and f"{USERS}.update_user_me" not in sync
    assert sync <= {f"{LOGIN}.test_token", f"{USERS}.read_user_me", "app.api.routes.utils.test_email"}
    violations = realworld.atlas.analyze_fastapi_scaling()["violations"]
    # Every database call there is awaited (asyncpg): nothing blocks the loop.
    assert not [v for v in violations if v["category"] == "blocking_call_in_async_endpoint"]
