"""Atlas.find_duplicates() on scanned code: copied functions, copied blocks inside
longer functions, renamed copies, what is too small or too repetitive to report,
determinism, the bounds on hostile input, and incremental rescans."""
import pytest
from conftest import cli_env, run_cli

from norvo import norvo_native as nn

# Seven statements worth copying; {v} and {c} let a copy rename a variable
# and change a constant.
BLOCK = """\
{i}{v} = load(path)
{i}if not {v}:
{i}    raise ValueError("empty {c}")
{i}rows = [r.strip() for r in {v}.split("\\n")]
{i}total = sum(len(r) for r in rows)
{i}log.info("read %d rows", total)
{i}cache[path] = rows
"""


def block(indent="    ", v="data", c="file"):
    return BLOCK.format(i=indent, v=v, c=c)


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def scan(root, files):
    write(root, files)
    atlas = nn.Atlas(str(root))
    atlas.scan()
    return atlas


def structural(atlas, **kw):
    return [m for m in atlas.find_duplicates(**kw) if m["match_type"] != "similar_signature"]


def summary(matches):
    return [(m["match_type"], m["artifact_a"], m["lines_a"], m["artifact_b"], m["lines_b"]) for m in matches]


def test_copied_function_is_an_exact_duplicate_whatever_its_docstring(tmp_path):
    atlas = scan(tmp_path, {
        "a.py": 'def read_rows(path):\n    """Reads rows."""\n' + block(),
        "b.py": "import os\n\n\ndef read_file(path):\n" + block(),
    })
    [m] = structural(atlas)
    assert summary([m]) == [("exact_duplicate", "a.read_rows", (1, 9), "b.read_file", (4, 11))]
    assert m["similarity"] == 1.0
    assert m["suggestion"] == "Consider keeping one of 'read_rows' and 'read_file': their bodies are the same"


def test_renamed_copy_is_similar_structure(tmp_path):
    atlas = scan(tmp_path, {
        "a.py": "def read_rows(path):\n" + block(),
        "b.py": "def read_text(path):\n" + block(v="text", c="text file"),
    })
    assert summary(structural(atlas)) == [
        ("similar_structure", "a.read_rows", (1, 8), "b.read_text", (1, 8))]
    assert structural(atlas)[0]["similarity"] == 0.9


def test_copied_block_inside_longer_functions(tmp_path):
    # Different code around the copy, and the copy one level deeper in b.
    a = ("def first(path, cache):\n    x = 1\n    y = x * 2\n" + block()
         + "    return y\n")
    b = ("class Loader:\n    def load(self, path):\n        for attempt in range(3):\n"
         + block(indent="            ") + "        self.done = True\n        return None\n")
    atlas = scan(tmp_path, {"a.py": a, "b.py": b})
    [m] = structural(atlas)
    assert summary([m]) == [("exact_duplicate", "a.first", (4, 10), "b.Loader.load", (4, 10))]
    assert m["suggestion"] == ("Consider extracting lines 4-10 of 'first' and lines 4-10 of 'load' into one function")
    # Both spans read back as the same statements.
    lines_a = atlas.read_span("a.py", *m["lines_a"]).splitlines()
    lines_b = atlas.read_span("b.py", *m["lines_b"]).splitlines()
    assert [line.strip() for line in lines_a] == [line.strip() for line in lines_b]


def test_block_of_the_same_function_is_found_once_per_copy(tmp_path):
    body = "def twice(path):\n" + block() + "    other = 2\n" + block(v="more") + "    return other\n"
    atlas = scan(tmp_path, {"a.py": body})
    assert summary(structural(atlas)) == [("similar_structure", "a.twice", (2, 8), "a.twice", (10, 16))]


@pytest.mark.parametrize("files", [
    # Trivial getters and setters, however many.
    {f"m{i}.py": "class C:\n    def get_x(self):\n        return self._x\n\n"
                 "    def set_x(self, v):\n        self._x = v\n" for i in range(5)},
    # Copies shorter than the minimum block.
    {"a.py": "def f(p):\n    a = p.x\n    b = a + 1\n    return b\n",
     "b.py": "def g(p):\n    a = p.x\n    b = a + 1\n    return b\n"},
    # A run of one repeated statement form, as in many constructors.
    {"a.py": "class A:\n    def __init__(self, a, b, c, d, e, f, g):\n"
             + "".join(f"        self.{n} = {n}\n" for n in "abcdefg"),
     "b.py": "class B:\n    def __init__(self, p, q, r, s, t, u, v):\n"
             + "".join(f"        self.{n} = {n}\n" for n in "pqrstuv")},
], ids=["getters", "short", "repetitive"])
def test_nothing_worth_reporting(tmp_path, files):
    assert structural(scan(tmp_path, files)) == []


def test_limits_are_configurable(tmp_path):
    short = "    a = p.x\n    b = a + 1\n    c = helper(a, b)\n    return c\n"
    atlas = scan(tmp_path, {"a.py": "def f(p):\n" + short, "b.py": "def g(p):\n" + short,
                            "c.py": "def h(path):\n" + block(), "d.py": "def k(path):\n" + block()})
    assert [m["artifact_a"] for m in structural(atlas)] == ["c.h"]
    assert [m["artifact_a"] for m in structural(atlas, min_statements=4, min_nodes=10)] == ["c.h", "a.f"]
    assert structural(atlas, min_lines=9) == []
    assert len(structural(atlas, min_lines=8)) == 1
    with pytest.raises(TypeError):
        atlas.find_duplicates(min_lines="many")


def test_deterministic_across_indexes(tmp_path):
    files = {f"pkg/m{i}.py": f"def f{i}(path):\n" + block(v=f"v{i % 3}") + "    return rows\n" for i in range(6)}
    first = scan(tmp_path / "one", files).find_duplicates()
    second = scan(tmp_path / "two", dict(reversed(files.items()))).find_duplicates()
    assert first == second
    # Each set of exact copies is one group, and the groups are linked by
    # their first members: never all pairs.
    assert [(m["match_type"], m["artifact_a"], m["artifact_b"]) for m in first] == [
        ("exact_duplicate", "pkg.m0.f0", "pkg.m3.f3"),
        ("exact_duplicate", "pkg.m1.f1", "pkg.m4.f4"),
        ("exact_duplicate", "pkg.m2.f2", "pkg.m5.f5"),
        ("similar_structure", "pkg.m0.f0", "pkg.m1.f1"),
        ("similar_structure", "pkg.m0.f0", "pkg.m2.f2"),
    ]


def test_many_identical_bodies_are_capped(tmp_path):
    files = {f"m{i:03}.py": "def f(path):\n" + block() for i in range(120)}
    matches = structural(scan(tmp_path, files))
    assert len(matches) == 49  # the first 50 members, paired with the first
    assert {m["artifact_a"] for m in matches} == {"m000.f"}


def test_huge_function_is_bounded(tmp_path):
    body = "".join(f"    x{i} = f(x{i - 1}, {i})\n" for i in range(1, 15000))
    atlas = scan(tmp_path, {"a.py": "def huge(x0):\n" + body, "b.py": "def huge2(x0):\n" + body})
    matches = structural(atlas)
    assert [(m["match_type"], m["artifact_a"], m["artifact_b"]) for m in matches] == [
        ("exact_duplicate", "a.huge", "b.huge2")]


def test_incremental_rescans_keep_results_right(tmp_path):
    files = {"a.py": "def read_rows(path):\n" + block(), "b.py": "def read_file(path):\n" + block(),
             "c.py": "def other():\n    return 1\n"}
    atlas = scan(tmp_path, files)
    expected = [("exact_duplicate", "a.read_rows", (1, 8), "b.read_file", (1, 8))]
    assert summary(structural(atlas)) == expected
    (tmp_path / "c.py").write_text("def other():\n    return 2\n")  # unrelated change: facts reused
    result = atlas.scan()
    assert result["stats"]["files_cached"] == 2
    assert summary(structural(atlas)) == expected
    (tmp_path / "b.py").write_text("def read_file(path):\n    return open(path).read()\n")
    atlas.scan()
    assert structural(atlas) == []
    (tmp_path / "b.py").write_text("\n\ndef read_file(path):\n" + block(v="text"))
    atlas.scan()
    assert summary(structural(atlas)) == [("similar_structure", "a.read_rows", (1, 8), "b.read_file", (3, 10))]
    (tmp_path / "a.py").unlink()
    atlas.scan()
    assert structural(atlas) == []


def test_cli_shows_both_spans(tmp_path):
    import json

    a = "def first(path, cache):\n    x = 1\n    y = x * 2\n" + block() + "    return y\n"
    b = "def second(path):\n" + block(v="text")
    scan(tmp_path, {"a.py": a, "b.py": b})
    def run(*args):
        return run_cli("duplicates", "--no-refresh", *args, cwd=tmp_path, env=cli_env(NO_COLOR="1"), code=0).stdout

    out = run()
    assert "similar_structure 0.90  a.first (a.py:4-10)  <->  b.second (b.py:2-8)" in out
    assert "  - data = load(path)" in out and "  + text = load(path)" in out
    assert "  - ... (3 more lines)" in out
    assert "1 pair of functions or blocks that look alike" in out
    assert [m["lines_b"] for m in json.loads(run("--json"))] == [[2, 8]]
    assert json.loads(run("--json", "--min-lines", "8")) == []
    [result] = json.loads(run("--format", "sarif"))["runs"][0]["results"]
    assert result["ruleId"] == "similar-structure"


def test_few_long_statements_copied_exactly(tmp_path):
    # Three statements, many nodes: reported only as an exact copy.
    long = ('    parser.add_argument("--database", default=DEFAULT_DB_ALIAS, choices=tuple(connections),\n'
            '                        help="Nominates a database.")\n'
            '    parser.add_argument("--noinput", "--no-input", action="store_false", dest="interactive",\n'
            '                        help="Do not prompt.")\n'
            '    parser.set_defaults(verbosity=1, traceback=False, settings=None)\n')
    renamed = long.replace("parser", "p").replace('"--database"', '"--db"')
    head, tail = "    x = 1\n", "    return x\n"
    atlas = scan(tmp_path, {"a.py": "def add_arguments(parser):\n" + head + long + tail,
                            "b.py": "def more_arguments(parser, y):\n    y += 1\n" + long + "    return y\n",
                            "c.py": "def other_arguments(p):\n    z = 2\n    x = z\n" + renamed + tail})
    assert summary(structural(atlas)) == [
        ("exact_duplicate", "a.add_arguments", (3, 7), "b.more_arguments", (3, 7))]
    assert structural(atlas, min_nodes=100) == []


def test_exact_part_of_a_renamed_copy_is_not_reported_again(tmp_path):
    long = ('    parser.add_argument("--database", default=DEFAULT_DB_ALIAS, choices=tuple(connections),\n'
            '                        help="Nominates a database.")\n'
            '    parser.add_argument("--noinput", action="store_false", dest="interactive", help="No prompts.")\n'
            '    parser.set_defaults(verbosity=1, traceback=False, settings=None, database=None)\n')

    def around(x, y):
        return f"    {x} = 1\n    {y} = {x} + 2\n    {x} += {y}\n" + long + f"    {y} = {x} * 3\n    return {y}\n"
    atlas = scan(tmp_path, {"a.py": "def a(parser):\n" + around("x", "y"),
                            "b.py": "def b(parser):\n" + around("p", "q"),
                            "c.py": "def c(parser, w):\n    w += 1\n" + long + "    return w\n"})
    # a and b are one renamed copy; the exact part they share with c is
    # reported between a and c only.
    assert summary(structural(atlas)) == [
        ("exact_duplicate", "a.a", (5, 8), "c.c", (3, 6)),
        ("similar_structure", "a.a", (1, 10), "b.b", (1, 10))]


ADD_NOINPUT = ('    parser.add_argument(\n        "--noinput",\n        "--no-input",\n        action="store_false",\n'
               '        dest="interactive",\n        help="Tells Django to NOT prompt the user for input of any kind.",\n'
               '    )\n')
FORWARDED = ("        model,\n        old_field,\n        new_field,\n        old_type,\n        new_type,\n"
             "        old_db_params,\n        new_db_params,\n")


@pytest.mark.parametrize("files, expected", [
    # One long statement copied exactly counts by its lines of code.
    ({"a.py": "def add_arguments(parser):\n    parser.add_argument('app_label')\n" + ADD_NOINPUT,
      "b.py": "def more_arguments(parser):\n    x = 1\n" + ADD_NOINPUT + "    return x\n"},
     [("exact_duplicate", "a.add_arguments", (3, 9), "b.more_arguments", (3, 9))]),
    # A copy runs on into a compound statement as far as its block agrees,
    # although the blocks have other lengths.
    ({"a.py": "def f(path):\n" + block() + "    if rows:\n        emit(rows)\n        flush()\n",
      "b.py": "def g(path):\n" + block() + "    if rows:\n        emit(rows)\n        close(rows)\n        done()\n"},
     [("exact_duplicate", "a.f", (2, 10), "b.g", (2, 10))]),
    # ... but an else block is not the rest of the first block.
    ({"a.py": "def f(path):\n" + block() + "    if rows:\n        emit(rows)\n        flush()\n",
      "b.py": "def g(path):\n" + block() + "    if rows:\n        emit(rows)\n    else:\n        flush()\n"},
     [("exact_duplicate", "a.f", (2, 10), "b.g", (2, 10))]),
    # Long runs of equal arguments inside otherwise different statements.
    ({"a.py": "def f(self, model, old_field, new_field, old_type, new_type, old_db_params, new_db_params):\n"
              "    super()._alter_field(\n" + FORWARDED + "        strict=strict,\n    )\n",
      "b.py": "def g(self, model, old_field, new_field, old_type, new_type, old_db_params, new_db_params):\n"
              "    result = self._alter(\n        self,\n" + FORWARDED + "    )\n    return result\n"},
     [("exact_duplicate", "a.f", (3, 9), "b.g", (4, 10))]),
    # Equal arguments over too few lines are no copy.
    ({"a.py": "def f(a, b, c, d, e):\n    first(\n        a, b,\n        c, d,\n        e,\n    )\n",
      "b.py": "def g(a, b, c, d, e):\n    second(\n        a, b,\n        c, d,\n        e,\n    )\n"}, []),
], ids=["long-statement", "into-a-block", "not-into-else", "arguments", "arguments-too-short"])
def test_copies_counted_by_lines(tmp_path, files, expected):
    assert summary(structural(scan(tmp_path, files))) == expected
