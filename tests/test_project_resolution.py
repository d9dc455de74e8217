"""The project as Python resolves it: source roots, module names (a package is
its __init__), import targets with their scope, definitions qualified by their
class, calls resolved through imports and aliases, and function impact over
the resolved calls. Each fixture is a small project whose truth is read off
its source."""
import pytest


def scanned(project, files, config=None):
    for path, text in files.items():
        project.write(path, text)
    if config is not None:
        project.write(".norvo/config.toml", config)
    atlas = project.atlas()
    atlas.scan()
    return atlas


def import_rows(project):
    with project.connect() as db:
        return sorted(db.execute("SELECT source_file, import_name, target_file, scope FROM imports"))


def artifacts(project):
    with project.connect() as db:
        return dict(db.execute("SELECT qualified_name, file_path || ':' || line_start FROM artifacts"))


def resolved_calls(project):
    with project.connect() as db:
        return sorted(db.execute("SELECT caller_qualified_name, callee_qualified_name, resolved_callee FROM calls"))


PACKAGES = {
    "shop/__init__.py": "from shop.models import Order\n",
    "shop/models.py": "class Order:\n    pass\n",
    "shop/core/__init__.py": "",
    "shop/core/checks.py": "def run():\n    pass\n",
    "shop/api/__init__.py": "from . import views\nfrom .views import handler as h\n",
    "shop/api/views.py": (
        "from .. import Order\n"
        "from ..core import checks\n"
        "from ..models import *\n"
        "from typing import TYPE_CHECKING\n"
        "if TYPE_CHECKING:\n"
        "    from shop.core.checks import run\n"
        "try:\n"
        "    import shop.core.checks as c\n"
        "except ImportError:\n"
        "    c = None\n"
        "def handler():\n"
        "    import shop.models\n"
        "    from shop import missing_name\n"
        "    return checks.run()\n"
    ),
    "tests/test_api.py": "import os.path\nfrom shop.api import views\n",
}


def test_imports_reach_packages_submodules_and_names_at_any_depth(project):
    scanned(project, PACKAGES)
    v = "shop/api/views.py"
    assert import_rows(project) == sorted([
        ("shop/__init__.py", "shop.models.Order", "shop/models.py", "module"),
        # `from . import views` is the submodule; a name the package defines is the package.
        ("shop/api/__init__.py", "shop.api.views", "shop/api/views.py", "module"),
        ("shop/api/__init__.py", "shop.api.views.handler", "shop/api/views.py", "module"),
        (v, "shop.Order", "shop/__init__.py", "module"),
        (v, "shop.core.checks", "shop/core/checks.py", "module"),
        (v, "shop.models", "shop/models.py", "module"),
        (v, "typing.TYPE_CHECKING", "typing/TYPE_CHECKING.py", "module"),
        (v, "shop.core.checks.run", "shop/core/checks.py", "type_checking"),
        (v, "shop.core.checks", "shop/core/checks.py", "module"),
        (v, "shop.models", "shop/models.py", "function"),
        (v, "shop.missing_name", "shop/__init__.py", "function"),
        ("tests/test_api.py", "os.path", "os/path.py", "module"),
        ("tests/test_api.py", "shop.api.views", "shop/api/views.py", "module"),
    ])
    # Every import statement of views.py gave a row, the try and function ones included.
    with project.connect() as db:
        lines = sorted(r[0] for r in db.execute("SELECT line_number FROM imports WHERE source_file = ?", (v,)))
    assert lines == [1, 2, 3, 4, 6, 8, 12, 13]
    assert project.atlas().analyze_file_impact("shop/__init__.py")["direct_importers"] == 1
    assert project.atlas().get_dependents("shop/core/checks.py") == [
        "shop/api/views.py", "shop/api/__init__.py", "tests/test_api.py"]


@pytest.mark.parametrize("files, config, module_of", [
    # src layout: module names start below src/.
    ({"src/pkg/__init__.py": "", "src/pkg/models.py": "", "tests/test_m.py": ""},
     None, {"src/pkg/models.py": "pkg.models", "src/pkg/__init__.py": "pkg", "tests/test_m.py": "tests.test_m"}),
    ({"pyproject.toml": '[tool.setuptools]\npackage-dir = {"" = "lib"}\n', "lib/pkg/__init__.py": "",
      "lib/pkg/models.py": ""}, None, {"lib/pkg/models.py": "pkg.models"}),
    ({"pyproject.toml": '[tool.setuptools.packages.find]\nwhere = ["code"]\n', "code/pkg/__init__.py": "",
      "code/pkg/models.py": ""}, None, {"code/pkg/models.py": "pkg.models"}),
    ({"pyproject.toml": '[tool.poetry]\npackages = [{include = "pkg", from = "source"}]\n',
      "source/pkg/__init__.py": "", "source/pkg/models.py": ""}, None, {"source/pkg/models.py": "pkg.models"}),
    ({"pyproject.toml": '[tool.hatch.build.targets.wheel]\npackages = ["python/pkg"]\n',
      "python/pkg/__init__.py": "", "python/pkg/models.py": ""}, None, {"python/pkg/models.py": "pkg.models"}),
    # A src folder that is itself a package is no source root.
    ({"src/__init__.py": "", "src/models.py": ""}, None, {"src/models.py": "src.models", "src/__init__.py": "src"}),
    # The configured roots replace detection.
    ({"src/pkg/models.py": "", "apps/web/views.py": ""}, '[atlas]\nsource_roots = ["apps"]\n',
     {"src/pkg/models.py": "src.pkg.models", "apps/web/views.py": "web.views"}),
    # A broken pyproject.toml names no roots.
    ({"pyproject.toml": "[tool.setuptools\n", "lib/pkg/models.py": ""}, None, {"lib/pkg/models.py": "lib.pkg.models"}),
], ids=["src", "setuptools-package-dir", "setuptools-find", "poetry", "hatch", "src-package", "configured",
        "bad-pyproject"])
def test_module_names_are_relative_to_their_source_root(project, files, config, module_of):
    files = {path: text + ("def f():\n    pass\n" if path.endswith(".py") else "") for path, text in files.items()}
    scanned(project, files, config)
    with project.connect() as db:
        modules = dict(db.execute("SELECT file_path, module_path FROM artifacts"))
    assert {path: modules.get(path) for path in module_of} == module_of


def test_src_layout_imports_resolve_to_files(project):
    scanned(project, {
        "src/pkg/__init__.py": "",
        "src/pkg/models.py": "class User:\n    pass\n",
        "src/pkg/service.py": "from pkg.models import User\nfrom . import models\n",
        "tests/test_models.py": "from pkg import models\n",
    })
    atlas = project.atlas()
    assert atlas.get_dependents("src/pkg/models.py") == ["src/pkg/service.py", "tests/test_models.py"]
    report = atlas.analyze_file_impact("src/pkg/models.py")
    assert (report["direct_importers"], report["test_files"], report["risk_level"]) == (2, 1, "low")


def test_same_named_methods_nested_and_conditional_definitions_all_kept(project):
    source = (
        "import sys\n"                               # 1
        "class A:\n"                                 # 2
        "    def __repr__(self):\n"                  # 3
        "        return 'a'\n"                       # 4
        "    class Meta:\n"                          # 5
        "        def save(self):\n"                  # 6
        "            pass\n"                         # 7
        "class B:\n"                                 # 8
        "    def __repr__(self):\n"                  # 9
        "        return 'b'\n"                       # 10
        "    if sys.version_info >= (3, 11):\n"      # 11
        "        def save(self):\n"                  # 12
        "            pass\n"                         # 13
        "    else:\n"                                # 14
        "        def save(self):\n"                  # 15
        "            pass\n"                         # 16
        "try:\n"                                     # 17
        "    from fast import dumps\n"               # 18
        "except ImportError:\n"                      # 19
        "    def dumps(x):\n"                        # 20
        "        def inner():\n"                     # 21
        "            pass\n"                         # 22
        "        return str(x)\n"                    # 23
        "with open(__file__) as f:\n"                # 24
        "    class C:\n"                             # 25
        "        pass\n"                             # 26
    )
    scanned(project, {"app/models.py": source})
    assert artifacts(project) == {
        "app.models.A": "app/models.py:2",
        "app.models.A.__repr__": "app/models.py:3",
        "app.models.A.Meta": "app/models.py:5",
        "app.models.A.Meta.save": "app/models.py:6",
        "app.models.B": "app/models.py:8",
        "app.models.B.__repr__": "app/models.py:9",
        "app.models.B.save": "app/models.py:12",
        "app.models.B.save@15": "app/models.py:15",
        "app.models.dumps": "app/models.py:20",
        "app.models.C": "app/models.py:25",
    }
    atlas = project.atlas()
    # A plain name still finds every method of that name; Class.method finds it by its qualified name.
    assert sorted(a["qualified_name"] for a in atlas.search("__repr__")) == ["app.models.A.__repr__",
                                                                              "app.models.B.__repr__"]
    assert sorted(a["qualified_name"] for a in atlas.search("B.save")) == ["app.models.B.save",
                                                                            "app.models.B.save@15"]


CALLS = {
    "app/__init__.py": "",
    "app/crud.py": (
        "def create_user(name):\n"
        "    return name\n"
        "class Repo:\n"
        "    def save(self):\n"
        "        return self.validate()\n"
        "    def validate(self):\n"
        "        return create_user('x')\n"
    ),
    "app/helpers.py": "from app.crud import create_user as make_user\n",
    "app/api.py": (
        "from app import crud\n"
        "from app.crud import Repo\n"
        "from app.helpers import make_user\n"
        "import app.crud as c\n"
        "def one():\n"
        "    return crud.create_user('a')\n"
        "def two():\n"
        "    return make_user('b')\n"
        "def three():\n"
        "    Repo().save()\n"
        "    return c.Repo.save(None)\n"
        "def four():\n"
        "    from app.crud import create_user as cu\n"
        "    return cu('d'), print('x'), super().save()\n"
    ),
    "tests/test_api.py": (
        "from app.api import one, two\n"
        "def test_one():\n"
        "    one()\n"
        "def test_two():\n"
        "    two()\n"
    ),
}


def test_calls_resolve_through_imports_aliases_reexports_and_self(project):
    scanned(project, CALLS)
    resolved = {(caller, callee): target for caller, callee, target in resolved_calls(project)}
    assert resolved == {
        ("app.crud.Repo.save", "self.validate"): "app.crud.Repo.validate",
        ("app.crud.Repo.validate", "create_user"): "app.crud.create_user",
        ("app.api.one", "crud.create_user"): "app.crud.create_user",
        ("app.api.two", "make_user"): "app.crud.create_user",  # re-exported by app.helpers under an alias
        ("app.api.three", "save"): None,  # an attribute of the expression Repo()
        ("app.api.three", "Repo"): "app.crud.Repo",  # the call that expression makes
        ("app.api.three", "c.Repo.save"): "app.crud.Repo.save",
        ("app.api.four", "cu"): "app.crud.create_user",  # imported inside the function
        ("app.api.four", "print"): None,
        ("app.api.four", "save"): None,  # super().save
        ("app.api.four", "super"): None,
        ("tests.test_api.test_one", "one"): "app.api.one",
        ("tests.test_api.test_two", "two"): "app.api.two",
    }


@pytest.mark.parametrize("target", ["app.crud.create_user", "crud.create_user", "make_user"])
def test_function_impact_counts_callers_by_resolved_target(project, target):
    atlas = scanned(project, CALLS)
    report = atlas.analyze_function_impact(target)
    direct = sorted(i["qualified_name"] for i in report["affected_items"] if i["impact_type"] == "direct_caller")
    transitive = sorted(i["qualified_name"] for i in report["affected_items"]
                        if i["impact_type"] == "transitive_caller")
    assert direct == ["app.api.four", "app.api.one", "app.api.two", "app.crud.Repo.validate"]
    assert transitive == ["app.api.three", "app.crud.Repo.save", "tests.test_api.test_one",
                          "tests.test_api.test_two"]
    # Two calling test functions live in one test file.
    assert report["test_files"] == 1
    assert report["summary"] == (f"Change to '{target}' affects: 4 direct caller(s), 4 transitive caller(s), "
                                 "1 test file(s) [Risk: medium]")


def test_loaded_graphs_follow_changes_to_the_index(project):
    atlas = scanned(project, {"a.py": "import b\n", "b.py": "import a\n"})
    assert atlas.detect_cycles() == [["a.py", "b.py"]]
    assert atlas.analyze_file_impact("b.py")["direct_importers"] == 1
    with project.connect() as db:  # another connection changes the index
        db.execute("DELETE FROM imports WHERE source_file = 'b.py'")
    assert atlas.detect_cycles() == []
    assert atlas.get_dependencies("b.py") == []
    project.write("c.py", "import a\n")
    atlas.scan()  # this connection changes it; b.py did not change, so its rows are not rewritten
    assert atlas.get_dependents("a.py") == ["c.py"]


def test_calls_resolve_the_same_whether_rows_are_fresh_or_read_back(project):
    # A full scan resolves calls from the rows as it writes them; a later scan
    # that reuses files reads them back. Both must bind names alike: one
    # import line that binds a name twice to one target (the index keeps one
    # row of the two), two star imports, a definition after an import of its
    # name, an import below its use, and calls into files stored later.
    files = {
        "pkg/__init__.py": "",
        "pkg/a.py": (
            "from pkg.z import helper as h, helper as k\n"
            "from pkg.m1 import *\n"
            "from pkg.m2 import *\n"
            "from pkg.z import shadowed\n"
            "def shadowed():\n"
            "    pass\n"
            "def run():\n"
            "    h()\n"
            "    k()\n"
            "    both()\n"
            "    shadowed()\n"
            "    later()\n"
            "    from pkg.m1 import both as inner\n"
            "    inner()\n"
            "from pkg.z import later\n"
        ),
        "pkg/m1.py": "def both():\n    pass\n",
        "pkg/m2.py": "def both():\n    pass\n",
        "pkg/z.py": "def helper():\n    pass\ndef shadowed():\n    pass\ndef later():\n    pass\n",
    }
    atlas = scanned(project, files)
    fresh = resolved_calls(project)
    got = {callee: target for _, callee, target in fresh}
    assert got["k"] == "pkg.z.helper"
    assert got["shadowed"] == "pkg.a.shadowed"
    assert got["later"] == "pkg.z.later"
    assert got["inner"] == "pkg.m1.both"
    assert got["both"] in ("pkg.m1.both", "pkg.m2.both")
    project.write("other.py", "def f():\n    pass\n")  # a new file: every other file is reused
    result = atlas.scan()
    assert result["stats"]["files_cached"] == len(files)
    assert resolved_calls(project) == fresh


def test_a_definition_whose_name_another_module_took_resolves_alike_fresh_or_read_back(project):
    # The method pkg.pN.KN.f (in the package's __init__) and the function f of
    # its submodule pkg/pN/KN.py share one qualified name, so the index keeps
    # one row of the two: that of the file stored last. The function f hides
    # the import of pkg.other.f in the submodule. A full scan must resolve g's
    # call to f as a later scan that reads the rows back does. Files are stored
    # in directory order, so there are several pairs, written in both orders:
    # in some of them the method is stored last.
    files = {"pkg/__init__.py": "", "pkg/other.py": "def f():\n    pass\n"}
    for n in range(6):
        package = {f"pkg/p{n}/__init__.py": f"class K{n}:\n    def f(self):\n        pass\n"}
        submodule = {f"pkg/p{n}/K{n}.py": "from pkg.other import f\ndef f():\n    pass\ndef g():\n    f()\n"}
        files.update({**package, **submodule} if n % 2 else {**submodule, **package})
    atlas = scanned(project, files)
    fresh = resolved_calls(project)
    project.write("unrelated.py", "def z():\n    pass\n")
    assert atlas.scan()["stats"]["files_cached"] == len(files)
    assert resolved_calls(project) == fresh


def test_a_call_resolved_before_every_file_was_stored_is_resolved_again(project):
    # A full scan resolves each call as it stores the call's file and again at
    # the end only where that first answer may change. Here the first of two
    # star imports names a module that may be stored after the caller, while
    # the second's module may already be stored: the first answer is then the
    # second module's f, but the first star import wins. A qualified call into
    # a submodule stored later, and a method of the caller's own class, too.
    # Files are stored in directory order, so the files of each package are
    # written in a different order.
    files = {"pkg/__init__.py": ""}
    for n in range(6):
        parts = [
            (f"pkg/p{n}/__init__.py", ""),
            (f"pkg/p{n}/late.py", "def f():\n    pass\n"),
            (f"pkg/p{n}/early.py", "def f():\n    pass\n"),
            (f"pkg/p{n}/sub/__init__.py", ""),
            (f"pkg/p{n}/sub/deep.py", "def g():\n    pass\n"),
            (f"pkg/p{n}/caller.py", (
                f"from pkg.p{n}.late import *\n"
                f"from pkg.p{n}.early import *\n"
                f"import pkg.p{n}.sub.deep\n"
                "class C:\n"
                "    def m(self):\n"
                "        f()\n"
                f"        pkg.p{n}.sub.deep.g()\n"
                "        self.n()\n"
                "    def n(self):\n"
                "        pass\n"
            )),
        ]
        for i in range(n):
            parts.append(parts.pop(0))
        files.update(dict(parts if n % 2 else reversed(parts)))
    atlas = scanned(project, files)
    fresh = resolved_calls(project)
    for n in range(6):
        got = {callee: target for caller, callee, target in fresh if caller == f"pkg.p{n}.caller.C.m"}
        assert got == {
            "f": f"pkg.p{n}.late.f",
            f"pkg.p{n}.sub.deep.g": f"pkg.p{n}.sub.deep.g",
            "self.n": f"pkg.p{n}.caller.C.n",
        }, n
    project.write("unrelated.py", "def z():\n    pass\n")
    assert atlas.scan()["stats"]["files_cached"] == len(files)
    assert resolved_calls(project) == fresh

