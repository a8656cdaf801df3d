#!/usr/bin/env python3
"""Lists the test classes of end-to-end suites, one "module.Class" a line, for
the build to make one test entry of each (so a machine with several cores runs
the classes of one long suite side by side).

    list_test_classes.py [--methods] test_a.py test_b.py ...

With --methods each test method of those classes is a line of its own,
"module.Class.test_name" (its own or inherited from the file's classes, in
the order unittest runs them), so that the tests of one class run side by
side too.

A test class is a top-level class of the file that derives, directly or
through other classes of the same file, from a class named TestCase, and has
a test method of its own or inherited from the file's classes. The files are
read, not imported, so listing runs nothing. A file in which no such class is
found, or that cannot be read as Python, is listed as its module alone and
runs whole.
"""
import ast
import os
import sys


def base_name(node):
    if isinstance(node, ast.Name):
        return node.id
    if isinstance(node, ast.Attribute):
        return node.attr
    return None


def test_classes(path):
    try:
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
    except (OSError, SyntaxError, ValueError):
        return []     # runs whole, and the run shows what is wrong with it
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def derives_from_test_case(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return False
        for base in map(base_name, node.bases):
            if base == "TestCase" or derives_from_test_case(base, seen + (name,)):
                return True
        return False

    def has_tests(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return False
        if any(isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test")
               for item in node.body):
            return True
        return any(has_tests(base_name(base), seen + (name,)) for base in node.bases)

    def test_methods(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return set()
        found = {item.name for item in node.body
                 if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test")}
        for base in node.bases:
            found |= test_methods(base_name(base), seen + (name,))
        return found

    # unittest runs the methods of a class in the order of their names.
    return [(node.name, sorted(test_methods(node.name))) for node in tree.body
            if isinstance(node, ast.ClassDef) and derives_from_test_case(node.name) and has_tests(node.name)]


def main(args):
    methods = args[:1] == ["--methods"]
    for path in args[1:] if methods else args:
        module = os.path.splitext(os.path.basename(path))[0]
        found = test_classes(path)
        if not found:
            print(module)
        for name, tests in found:
            for test in tests if methods else [None]:
                print(".".join([module, name] + ([test] if test else [])))


if __name__ == "__main__":
    main(sys.argv[1:])
