"""The span tools read a file in the encoding Python would read it in: a
UTF-8 byte order mark, else a coding cookie on line 1 (or on line 2 below a
comment or blank line), else UTF-8. Python itself is the oracle: a file it
cannot decode is passed over (and the other files still answer), and the
lines of one it can are returned as Python decodes them."""
import io
import tokenize

import pytest

FILES = {
    "latin1.py": b"# -*- coding: latin-1 -*-\ndef caf\xe9():\n    return 'na\xefve needle'\n",
    "iso_spelling.py": b"# coding=ISO_8859_1\nX = '\xe0 needle'\n",
    "shebang_cp1252.py": b"#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\nX = '\x80 needle'\n",
    "blank_then_cookie.py": b"\n# coding: koi8-r\nX = '\xc1\xc2 needle'\n",
    "bom.py": b"\xef\xbb\xbfX = 'bom needle'\n",
    "bom_and_utf8_cookie.py": b"\xef\xbb\xbf# coding: utf-8\nX = '\xc3\xa9 needle'\n",
    "plain.py": "X = 'caf\u00e9 needle'\n".encode(),
    # Python cannot read these: each is passed over alone.
    "bom_and_latin1_cookie.py": b"\xef\xbb\xbf# coding: latin-1\nX = 'needle'\n",
    "unknown_encoding.py": b"# coding: klingon\nX = 'needle'\n",
    "cookie_below_code.py": b"X = 1\n# coding: latin-1\nY = '\xe9 needle'\n",
    "no_cookie_latin1.py": b"X = '\xe9 needle'\n",
    "undefined_cp1252_byte.py": b"# coding: cp1252\nX = '\x81 needle'\n",
}


def python_lines(data: bytes):
    """The file's lines as Python decodes them, or None when it cannot."""
    try:
        encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
        text = data.decode(encoding)
    except (SyntaxError, UnicodeDecodeError, LookupError):
        return None
    return text.removeprefix("\ufeff").split("\n")


@pytest.fixture
def encoded(project):
    for name, data in FILES.items():
        project.write_bytes(f"pkg/{name}", data)
    return project


def test_grep_decodes_as_python_does(encoded):
    atlas = encoded.atlas()
    hits = {h["file_path"]: h["line_start"] for h in atlas.grep_spans("needle", 100)}
    readable = {f"pkg/{name}": python_lines(data) for name, data in FILES.items()}
    assert set(hits) == {path for path, lines in readable.items() if lines is not None}
    for path, line in hits.items():
        assert "needle" in readable[path][line - 1]
        assert atlas.read_span(path, line, line) == readable[path][line - 1] + "\n"
    assert atlas.read_span("pkg/latin1.py", 1, 3) == "".join(line + "\n" for line in readable["pkg/latin1.py"][:3])


def test_search_finds_symbols_and_snippets_of_declared_encodings(encoded):
    atlas = encoded.atlas()
    atlas.scan()
    found = [s for s in atlas.search_spans("café", 10) if s["file_path"] == "pkg/latin1.py"]
    assert found and all("def café():" in s["snippet"] for s in found)


@pytest.mark.parametrize("name", [n for n, d in FILES.items() if python_lines(d) is None])
def test_reading_a_file_python_cannot_decode_fails_alone(encoded, name):
    atlas = encoded.atlas()
    with pytest.raises(RuntimeError):
        atlas.read_span(f"pkg/{name}", 1, 3)
    assert atlas.read_span("pkg/latin1.py", 2, 2) == "def café():\n"
