"""The application's floors, read from its imports: each module imports only
its own floor or the floors below, within a floor nothing imports in a
circle, no import of the application hides inside a function, and nothing
but `__main__` imports the command line."""

import ast
import os

import pytest

import kestrin_app

PACKAGE = os.path.dirname(os.path.abspath(kestrin_app.__file__))

# the first path piece under kestrin_app -> its floor
FLOORS = {
    "__init__": 0,
    "errors": 1,
    "store": 2,
    "cleaning": 3,
    "service": 4,
    "outside": 4,
    "faces": 5,
    "__main__": 6,
}
COMMAND_LINE = "kestrin_app.faces.cli"


def module_name(path):
    relative = os.path.relpath(path, os.path.dirname(PACKAGE))[:-len(".py")]
    parts = relative.split(os.sep)
    if parts[-1] == "__init__" and len(parts) > 1:
        parts.pop()
    return ".".join(parts)


def sources():
    for folder, _, names in os.walk(PACKAGE):
        for name in sorted(names):
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as handle:
                    yield module_name(path), ast.parse(handle.read(), path)


def imported(tree, known):
    """(module named, inside a function) for every import of the package."""
    found = []

    def visit(node, in_function):
        for child in ast.iter_child_nodes(node):
            inner = in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef,
                                                      ast.Lambda))
            if isinstance(child, ast.Import):
                found.extend((alias.name, inner) for alias in child.names)
            elif isinstance(child, ast.ImportFrom) and child.module and not child.level:
                for alias in child.names:
                    whole = child.module + "." + alias.name
                    found.append((whole if whole in known else child.module, inner))
            visit(child, inner)
    visit(tree, False)
    return [(name, inner) for name, inner in found
            if name == "kestrin_app" or name.startswith("kestrin_app.")]


def floor(name):
    parts = name.split(".")
    return FLOORS["__init__" if len(parts) == 1 else parts[1]]


def problems(name, found):
    """What is wrong with the imports `found` of the module `name`."""
    wrong = []
    for target, inner in found:
        if inner:
            wrong.append("%s imports %s inside a function" % (name, target))
        if floor(target) > floor(name):
            wrong.append("%s imports %s above it" % (name, target))
        if target == COMMAND_LINE and name != "kestrin_app.__main__":
            wrong.append("%s imports the command line" % name)
    return wrong


def test_imports_run_down_only_and_in_no_circle():
    trees = dict(sources())
    assert len(trees) > 20 and COMMAND_LINE in trees
    edges = {name: imported(tree, trees) for name, tree in trees.items()}
    assert [p for name, found in edges.items() for p in problems(name, found)] == []
    # a circle within a floor: a path from a module back to itself
    graph = {name: {t for t, _ in found if t in trees and t != name}
             for name, found in edges.items()}
    for start in graph:
        seen, todo = set(), list(graph[start])
        while todo:
            here = todo.pop()
            assert here != start, "%s is in a circle of imports" % start
            if here not in seen:
                seen.add(here)
                todo.extend(graph[here])


@pytest.mark.parametrize("source, wrong", [
    ("from kestrin_app.faces import cli\n", "imports the command line"),
    ("from kestrin_app.service import daily\n", "above it"),
    ("def late():\n    from kestrin_app import store\n", "inside a function"),
])
def test_the_check_sees_a_wrong_import(source, wrong):
    """The check above, on a made-up module of the cleaning floor."""
    found = imported(ast.parse(source), dict(sources()))
    said = problems("kestrin_app.cleaning.made_up", found)
    assert any(wrong in line for line in said), said
