"""The runner's wings, as docs/development.md lays them out: each module
in its wing's folder, and no import from a wing above its own."""
import ast
import os

from conftest import RUNNER

# From the ground up; run and show stand side by side, cli above all.
FLOORS = {"base": 0, "machine": 1, "verdict": 2, "record": 3, "run": 4, "show": 4, "cli": 5}
LIBRARY = os.path.join(RUNNER, "fillratelib")


def modules():
    """(wing, module name, path) of each module of the runner."""
    for folder, _, names in os.walk(LIBRARY):
        wing = os.path.relpath(folder, LIBRARY)
        for name in sorted(names):
            if name.endswith(".py") and name not in ("__init__.py", "build_info.py"):
                yield ("cli" if wing == "." else wing), name[:-3], os.path.join(folder, name)


def imported_wings(path, wing):
    """The wings a module imports from."""
    with open(path) as f:
        tree = ast.parse(f.read())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level:
            parts = (node.module or "").split(".")
            if node.level == 1 and wing != "cli":
                found.add(wing)
            elif parts[0] in FLOORS:
                found.add(parts[0])
            elif node.level == 1 and not node.module:   # cli: from . import build_info
                continue
            else:
                found.update(n.name for n in node.names if n.name in FLOORS)
    return found


def test_every_module_lies_in_a_wing():
    assert {wing for wing, _, _ in modules()} == set(FLOORS)
    for wing in FLOORS:
        if wing != "cli":
            with open(os.path.join(LIBRARY, wing, "__init__.py")) as f:
                assert f.read().startswith('"""'), "%s says what it holds" % wing


def test_no_import_runs_back_up():
    upward = [(wing, name, other) for wing, name, path in modules()
              for other in imported_wings(path, wing) if FLOORS[other] > FLOORS[wing]
              or (FLOORS[other] == FLOORS[wing] and other != wing)]
    assert upward == []


def test_the_development_guide_names_every_module():
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "docs",
                           "development.md")) as f:
        guide = f.read()
    missing = [name for _, name, _ in modules() if "`%s`" % name not in guide]
    assert missing == []
