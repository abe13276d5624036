"""Lists the test functions of a pytest file, a line each: its name, and
"alone" when it is marked @pytest.mark.alone. The build makes a CTest
case of each."""
import ast
import sys


def marks(function):
    for decorator in function.decorator_list:
        node = decorator.func if isinstance(decorator, ast.Call) else decorator
        if isinstance(node, ast.Attribute):
            yield node.attr


def main(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and node.name.startswith("test_"):
            print(node.name + (" alone" if "alone" in marks(node) else ""))


if __name__ == "__main__":
    main(sys.argv[1])
