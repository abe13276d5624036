"""A results file's shape, by results-schema.json itself: the types of the
fields a file holds, so that the format is described once.

Reading is more tolerant than writing. Of the fields the schema requires
(what fillrate writes), a file need hold only those the reader cannot do
without (NEEDS); an enumeration's values are the reader's to judge (a
warning kind it does not know is read as unknown; a program it does not
know is refused by name); a number that may be null may be NaN or an
infinity, read as null, as fillrate 0.1.0 wrote it; a warning may be its
text alone, as versions 1 and 2 kept it. Version 1 is checked against the
schema as it was: one configuration's fields at the top level."""
import functools
import json
import math
import os

PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "results-schema.json")

# The fields no file can be read without, by their place ([] an item of a
# list, {} a value of a map): where the shape of a version has the object.
NEEDS = {
    "": ("host", "configurations", "runs"),
    "host": ("name",),
    "configurations[]": ("name", "gl"),
    "configurations[].failure": ("why", "stdout", "stderr"),
    "configurations[].pin": ("asked", "pinned"),
    "runs[]": ("program", "configuration", "ok", "round"),
    "runs[].report": ("score",),
}

# The schema's types as Python's: a bool is no number.
TYPES = {"null": (type(None),), "boolean": (bool,), "integer": (int,), "number": (int, float),
         "string": (str,), "array": (list,), "object": (dict,)}


@functools.lru_cache(maxsize=None)
def schema(version):
    """The schema a version's files have, from the newest's."""
    with open(PATH, encoding="utf-8") as f:
        older = json.load(f)
    # A warning may be its text alone, as versions 1 and 2 kept it.
    older["$defs"]["warning"] = {"oneOf": [older["$defs"]["warning"], {"type": "string"}]}
    if version >= 2:
        return older
    # Version 1: one configuration's fields at the top level, its runs by
    # their index alone, its summary by program.
    top, configuration = older["properties"], older["$defs"]["configuration"]["properties"]
    run = older["$defs"]["run"]
    for name in ("configuration", "round", "attempt"):
        run["properties"].pop(name)
    older["properties"] = {name: top[name] for name in ("schema", "version", "created",
                                                        "fillrate", "host", "display", "runs")}
    older["properties"].update({name: configuration[name]
                                for name in ("gl", "environment", "windows")})
    older["properties"]["summary"] = {"type": "object"}
    return older


def problem(data, version):
    """What is wrong with the shape of a parsed file of a version, in a
    line naming the field, or None."""
    try:
        _compiled(version).check(data, None)
    except _Misshapen as error:
        return str(error)
    return None


@functools.lru_cache(maxsize=None)
def _compiled(version):
    root = schema(version)
    return _Node(root, root, "")


class _Misshapen(Exception):
    pass


def _where(path):
    """A field's name from its path: (parent's path, key or index)."""
    keys = []
    while path is not None:
        path, key = path
        keys.append(key)
    text = ""
    for key in reversed(keys):
        text += "[%d]" % key if isinstance(key, int) else "." + key if text else key
    return text


class _Node:
    """A place of the schema, its references followed, ready to check a
    value against: its types, and what its items, fields and other
    fields must be."""

    def __init__(self, node, root, place):
        while "$ref" in node:
            node = root["$defs"][node["$ref"].rsplit("/", 1)[1]]
        self.alternatives = [_Node(n, root, place) for n in node.get("oneOf", ())]
        kind = node.get("type", list(TYPES))
        self.kinds = [kind] if isinstance(kind, str) else kind
        if self.alternatives:
            self.kinds = [k for a in self.alternatives for k in a.kinds]
        self.python = tuple(t for k in self.kinds for t in TYPES[k])
        self.nullable = "null" in self.kinds
        self.least, self.most = node.get("minItems", 0), node.get("maxItems")
        self.title = node.get("title", "list of its length")
        items = node.get("items")
        self.items = _Node(items, root, place + "[]") if isinstance(items, dict) else None
        self.properties = {key: _Node(child, root, "%s.%s" % (place, key) if place else key)
                           for key, child in node.get("properties", {}).items()}
        rest = node.get("additionalProperties")
        self.rest = _Node(rest, root, place + "{}") if isinstance(rest, dict) else None
        self.needs = [key for key in NEEDS.get(place, ()) if key in self.properties]

    def fits(self, value):
        """Whether a value is of one of the place's types."""
        return isinstance(value, self.python) and (
            not isinstance(value, bool) or bool in self.python)

    def check(self, value, path, held=None):
        """Raises _Misshapen for the first field of value (at path) that
        this place does not allow; held: "item" of a list or "value" of a
        map."""
        for alternative in self.alternatives:
            if alternative.fits(value):
                return alternative.check(value, path, held)
        if not self.fits(value):
            if held and "string" in self.kinds:
                raise _Misshapen("%s holds a value that is not text" % _where(path[0]))
            if held == "item" and "object" in self.kinds:
                raise _Misshapen("%s is not an object" % _where(path))
            raise _Misshapen("%s is %s" % (_where(path), json.dumps(value)[:40]))
        if type(value) is float and not self.nullable and not math.isfinite(value):
            raise _Misshapen("%s is not a finite number" % _where(path))
        if type(value) is list:
            if len(value) < self.least or (self.most is not None and len(value) > self.most):
                if not value:
                    raise _Misshapen("no %s" % _where(path))
                raise _Misshapen("%s is no %s" % (_where(path), self.title))
            if self.items is not None:
                for i, item in enumerate(value):
                    self.items.check(item, (path, i), "item")
        elif type(value) is dict:
            for key in self.needs:
                if key not in value:
                    raise _Misshapen("no %s" % _where((path, key)))
            for key, child in self.properties.items():
                if key in value:
                    child.check(value[key], (path, key))
            if self.rest is not None:
                for key, item in value.items():
                    if key not in self.properties:
                        self.rest.check(item, (path, key), "value")
