"""Argument binding of every function and method of the native module, against
its text signature: too many positional arguments, an unknown keyword, missing
required arguments and a value given twice all raise TypeError with Python's
own wording. The table is built from the module itself, so a method added
later is covered without being listed here."""

import inspect

import pytest

from norvo import norvo_native as nn

P = inspect.Parameter


def _params(fn):
    return [p for p in inspect.signature(fn).parameters.values() if p.name != "self"]


def _callables():
    """(full name, owner, attribute name, parameters) of every public callable."""
    found = []
    for name in sorted(nn.__dict__):
        obj = nn.__dict__[name]
        if not name.startswith("_") and callable(obj) and not isinstance(obj, type):
            found.append((f"{name}()", None, name, _params(obj)))
    for cls in (nn.Atlas, nn.Firewall):
        found.append((f"{cls.__name__}.__new__()", cls, None, _params(cls)))
        for name in sorted(vars(cls)):
            if not name.startswith("_") and callable(getattr(cls, name)):
                found.append((f"{cls.__name__}.{name}()", cls, name, _params(getattr(cls, name))))
    return found


CALLABLES = _callables()
# Only fastapi_truth_capsule takes any keyword (and ignores unknown ones).
NAMED_ONLY = [c for c in CALLABLES if not any(p.kind == P.VAR_KEYWORD for p in c[3])]
WITH_PARAMETERS = [c for c in CALLABLES if any(p.kind == P.POSITIONAL_OR_KEYWORD for p in c[3])]


def _ids(table):
    return [c[0] for c in table]


@pytest.fixture
def resolve(tmp_path):
    """The callable of a table entry, on instances for a fresh directory."""
    instances = {nn.Atlas: nn.Atlas(str(tmp_path)), nn.Firewall: nn.Firewall(str(tmp_path))}

    def get(owner, name):
        if owner is None:
            return getattr(nn, name)
        return owner if name is None else getattr(instances[owner], name)

    return get


def test_table_covers_both_classes_and_the_module_functions():
    names = {c[0] for c in CALLABLES}
    assert {"version()", "compute_file_hash()", "Atlas.__new__()", "Atlas.scan()", "Atlas.search()",
            "Firewall.__new__()", "Firewall.check_imports()"} <= names
    assert len([n for n in names if n.startswith("Atlas.")]) >= 20
    # Every parameter is positional-or-keyword, except the capsule's keywords.
    assert {p.kind for c in CALLABLES for p in c[3]} == {P.POSITIONAL_OR_KEYWORD, P.VAR_KEYWORD}
    assert [c[0] for c in CALLABLES if c not in NAMED_ONLY] == ["Atlas.fastapi_truth_capsule()"]


@pytest.mark.parametrize("full, owner, name, params", CALLABLES, ids=_ids(CALLABLES))
def test_surplus_positional_argument(resolve, full, owner, name, params):
    fn = resolve(owner, name)
    positional = [p for p in params if p.kind == P.POSITIONAL_OR_KEYWORD]
    required = [p for p in positional if p.default is P.empty]
    given = len(positional) + 1
    if len(required) == len(positional):
        expected = f"{full} takes {len(positional)} positional arguments but {given} {'was' if given == 1 else 'were'} given"
    else:
        expected = f"{full} takes from {len(required)} to {len(positional)} positional arguments but {given} were given"
    with pytest.raises(TypeError) as e:
        fn(*["x"] * given)
    assert str(e.value) == expected


@pytest.mark.parametrize("full, owner, name, params", NAMED_ONLY, ids=_ids(NAMED_ONLY))
def test_unknown_keyword(resolve, full, owner, name, params):
    fn = resolve(owner, name)
    with pytest.raises(TypeError) as e:
        fn(no_such_parameter=1)
    assert str(e.value) == f"{full} got an unexpected keyword argument 'no_such_parameter'"


@pytest.mark.parametrize("full, owner, name, params", WITH_PARAMETERS, ids=_ids(WITH_PARAMETERS))
def test_missing_and_duplicated_arguments(resolve, full, owner, name, params):
    fn = resolve(owner, name)
    positional = [p.name for p in params if p.kind == P.POSITIONAL_OR_KEYWORD]
    required = [p.name for p in params if p.kind == P.POSITIONAL_OR_KEYWORD and p.default is P.empty]
    if required:
        quoted = [f"'{n}'" for n in required]
        names = quoted[0] if len(quoted) == 1 else (
            f"{quoted[0]} and {quoted[1]}" if len(quoted) == 2 else ", ".join(quoted[:-1]) + ", and " + quoted[-1])
        plural = "argument" if len(required) == 1 else "arguments"
        with pytest.raises(TypeError) as e:
            fn()
        assert str(e.value) == f"{full} missing {len(required)} required positional {plural}: {names}"
    with pytest.raises(TypeError) as e:
        fn("x", **{positional[0]: "x"})
    assert str(e.value) == f"{full} got multiple values for argument '{positional[0]}'"
