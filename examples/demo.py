"""Index the bundled example project and show what Norvo knows about it."""
import json
import pathlib
import sys

from norvo import norvo_native as nn

# Widest a column may grow; longer names are shortened with an ellipsis so the
# next column stays in place. The last column of a table is never cut.
MAX_WIDTH = 52


def fit(text, width):
    """`text` in exactly `width` characters: padded, or cut at the front (the
    end of a dotted name or a route is the part that tells it apart)."""
    return text.ljust(width) if len(text) <= width else "..." + text[len(text) - width + 3:]


def table(headers, rows, max_width=MAX_WIDTH):
    rows = [[str(cell) for cell in row] for row in rows]
    if not rows:
        return
    rows.insert(0, list(headers))
    widths = [min(max(len(row[i]) for row in rows), max_width) for i in range(len(rows[0]) - 1)]
    for row in rows:
        cells = [fit(cell, width) for cell, width in zip(row, widths)] + [row[-1]]
        print(("  " + "  ".join(cells)).rstrip())


def auth(tags):
    """Who enforces authentication on an endpoint, from its tags."""
    if "auth_enforced" not in tags:
        return "none"
    return ", ".join(t.removeprefix("auth_enforced_by:") for t in tags if t.startswith("auth_enforced_by:")) \
        or "enforced"


root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "shop").resolve()
atlas = nn.Atlas(str(root))
print(f"norvo {nn.version()} - project {root}")

result = atlas.scan()
stats = result["stats"]
print(f"\nScanned {stats['files_scanned']} files in {result['duration_ms']} ms: "
      f"{stats['files_parsed']} parsed, {stats['files_failed']} failed, {result['artifacts_found']} artifacts")
table(["KIND", "FOUND"], sorted(stats["artifacts_by_kind"].items()))

print("\nEndpoints:")
table(["METHOD", "ROUTE", "HANDLER", "AUTH"],
      [((a["http_method"] or "?").upper(), (a["router_prefix"] or "") + (a["route_path"] or ""),
        a["qualified_name"], auth(a["tags"])) for a in atlas.search_by_feature("endpoint")])

print("\nSearch 'order':")
table(["KIND", "NAME", "LOCATION"], [(a["kind"], a["qualified_name"], f"{a['file_path']}:{a['line_start']}")
       for a in atlas.search("order", limit=8)])

print("\nHealth:", json.dumps(atlas.health()))

print("\nRouters:")
table(["KIND", "ROUTER", "PREFIX", "ENDPOINTS"], [("app" if r["is_app"] else "router", r["name"], r["prefix"] or "-",
        f"{len(r['endpoints'])} endpoint(s)" + (f", includes {', '.join(r['includes'])}" if r["includes"] else ""))
       for r in atlas.analyze_fastapi_router_topology()["routers"]])

report = atlas.analyze_fastapi_scaling()
print(f"\nScaling review: {len(report['violations'])} finding(s)")
table(["SEVERITY", "FINDING"], [(v["severity"], v["message"]) for v in report["violations"]])

capsule = atlas.fastapi_truth_capsule(method="POST", path="/orders/")
print("\nTruth capsule for POST /orders/:", ", ".join(sorted(capsule)))

firewall = nn.Firewall(str(root))
print("\nFirewall:")
table(["IMPORT", "STATUS", "REASON"], [(name, r["status"], r["reason"])
       for name, r in ((n, firewall.check_import(n)) for n in ("requests", "reqeusts", "os.system", "fastapi"))])
