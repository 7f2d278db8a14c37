"""A seeded differential fuzzer: invert_map against the dict comprehension it replaces.

    python fuzz_invert_map.py [--cases N] [--seed S] [--build-dir DIR]

Each case is a recipe: a pool of objects (atoms shared by identity, str
subclasses, objects whose __hash__ or __eq__ raises, grows, shrinks or replaces
entries of the argument, deletes the entry being visited, or forces a resize)
and the entries of a dict over that pool. The recipe is built twice, once for
each side, so that user code sees the same state on both. Both sides must give
the same result (the same pool objects, in the same order) or the same
exception. The one allowed difference: where the comprehension's iterator
notices that keys changed while the count stayed the same ("dictionary keys
changed during iteration"), invert_map, which watches only the count, goes on
walking, and its outcome is whatever the later entries make it.

A second family of cases passes odd keyword names (str subclasses with odd
__eq__, names that are no str) through the vectorcall protocol and compares the
outcome with a Python function of the same signature.
"""

import argparse
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def comprehension(mapping):
    return {v: k for k, v in mapping.items()}


ACTIONS = ["raise", "grow", "shrink", "replace", "delete_current", "resize", "clear", "none"]


class Meddler:
    """A pool object whose __hash__ (or __eq__) acts on the argument once armed."""

    def __init__(self, label, hash_value, action, trigger, on_eq, world):
        self.label, self.hash_value, self.action, self.trigger = label, hash_value, action, trigger
        self.on_eq, self.world, self.calls = on_eq, world, 0

    def act(self):
        world = self.world
        if not world.armed:
            return
        self.calls += 1
        if self.calls != self.trigger:
            return
        target, pool = world.target, world.pool
        if self.action == "raise":
            raise ValueError(f"meddler {self.label} refuses")
        if self.action == "grow":
            target[("grown", self.label)] = pool[0]
        elif self.action == "shrink":
            if target:
                del target[next(iter(target))]
        elif self.action == "replace":
            if target:
                target[next(reversed(target))] = pool[self.label % len(pool)]
        elif self.action == "delete_current":
            for key, value in list(target.items()):
                if value is self:
                    del target[key]
                    break
        elif self.action == "resize":
            # Same count afterwards, but the table is rebuilt.
            extra = [("resize", self.label, i) for i in range(40)]
            for key in extra:
                target[key] = pool[0]
            for key in extra:
                del target[key]
        elif self.action == "clear":
            target.clear()

    def __repr__(self):
        return f"<meddler {self.label}>"

    def __hash__(self):
        if not self.on_eq:
            self.act()
        return self.hash_value

    def __eq__(self, other):
        if self.on_eq:
            self.act()
        return self is other


class LabelledStr(str):
    __hash__ = str.__hash__


class World:
    def __init__(self):
        self.armed = False
        self.target = None
        self.pool = []


def make_recipe(rng):
    pool = []
    for label in range(rng.randint(1, 12)):
        kind = rng.choice(["atom", "atom", "str", "substr", "meddler", "meddler", "unhashable"])
        if kind == "atom":
            pool.append(("atom", rng.choice([0, 1, 1.0, True, False, 0.0, -1, 2 ** 64, None, "a", "b", (1,),
                                             (1.0,), frozenset({1}), b"a", 1j, float("inf")])))
        elif kind == "str":
            pool.append(("str", rng.choice(["x", "y", "PX_OPEN", "mapping"]) + rng.choice(["", "!"])))
        elif kind == "substr":
            pool.append(("substr", rng.choice(["x", "y"])))
        elif kind == "unhashable":
            pool.append(("unhashable", None))
        else:
            pool.append(("meddler", (rng.choice([1, 2, 7, label]), rng.choice(ACTIONS), rng.randint(1, 4),
                                     rng.random() < 0.3)))
    entries = []
    for _ in range(rng.randint(0, 10)):
        entries.append((rng.randrange(len(pool)), rng.randrange(len(pool))))
    return pool, entries


def build(recipe):
    """A fresh world for one side: its pool objects and the argument over them."""
    specs, entries = recipe
    world = World()
    for label, (kind, data) in enumerate(specs):
        if kind == "atom":
            world.pool.append(data)  # the same object on both sides, as atoms are in real code
        elif kind == "str":
            world.pool.append("".join(list(data)))  # equal text, a new object per side
        elif kind == "substr":
            world.pool.append(LabelledStr(data))
        elif kind == "unhashable":
            world.pool.append([label])
        else:
            hash_value, action, trigger, on_eq = data
            world.pool.append(Meddler(label, hash_value, action, trigger, on_eq, world))
    target = {}
    for key_label, value_label in entries:
        key = world.pool[key_label]
        try:
            hash(key)
        except TypeError:
            continue
        target[key] = world.pool[value_label]
    world.target = target
    world.armed = True
    return world


def describe(world, result):
    """Where the pool objects of a result stand, by position in the pool (by identity)."""
    position = {id(o): i for i, o in enumerate(world.pool)}
    shared = {}  # atoms may be one object at several positions: name them by object
    for obj in world.pool:
        shared.setdefault(id(obj), len(shared))

    def label(obj):
        return ("pool", shared[id(obj)]) if id(obj) in position else ("other", repr(obj))
    return [(label(k), label(v)) for k, v in result.items()]


def outcome(function, world):
    try:
        return ("ok", describe(world, function(world.target)))
    except Exception as exc:  # noqa: BLE001  (the kind of exception is what is compared)
        return ("raised", type(exc).__name__, str(exc))


def compare_inversion(invert_map, recipe):
    expected = outcome(comprehension, build(recipe))
    got = outcome(invert_map, build(recipe))
    if got == expected:
        return "same result" if got[0] == "ok" else f"same {got[1]}"
    if expected == ("raised", "RuntimeError", "dictionary keys changed during iteration"):
        return "count unchanged"  # invert_map walks on; what later entries do is theirs
    return None


# ---- keyword names ----------------------------------------------------------

class EqualName(str):
    __hash__ = str.__hash__


class AlwaysEqualName(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class NeverEqualName(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class RaisingName(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("cannot compare")


def python_twin(mapping):
    if type(mapping) is not dict:
        raise TypeError("not a dict")
    return {v: k for k, v in mapping.items()}


NAME_MAKERS = [
    lambda: "mapping", lambda: "".join(["map", "ping"]), lambda: EqualName("mapping"),
    lambda: AlwaysEqualName("zzz"), lambda: NeverEqualName("mapping"), lambda: RaisingName("mapping"),
    lambda: "other", lambda: EqualName("other"), lambda: 5, lambda: b"mapping",
]
BINDS = {0, 1, 2, 3}  # the makers whose names bind "mapping"


def compare_keywords(invert_map, rng, vectorcall):
    argument = rng.choice([{"a": "x", "b": "y"}, {}, None, ["a"]])
    nargs = rng.randint(0, 1)
    chosen = [rng.randrange(len(NAME_MAKERS)) for _ in range(rng.randint(0, 3))]
    if sum(c in BINDS for c in chosen) + nargs > 1 or (nargs == 0 and not any(c in BINDS for c in chosen)):
        # A name given twice is outside the vectorcall protocol, and a call that binds nothing
        # fails for different reasons in a Python function; both are compared elsewhere.
        return "skipped"
    names = tuple(NAME_MAKERS[c]() for c in chosen)
    vector = (argument,) * (nargs + len(names))
    results = []
    for function in (python_twin, invert_map):
        try:
            results.append(("ok", vectorcall(function, vector, names or None)))
        except Exception as exc:  # noqa: BLE001
            results.append(("raised", type(exc).__name__))
    return "same" if results[0] == results[1] else None


def run(invert_map, cases, seed, out=None):
    """Runs `cases` cases of each family; returns the counts of outcomes, raises on a difference."""
    import _testcapi
    rng = random.Random(seed)
    counts = {}
    for number in range(cases):
        recipe = make_recipe(rng)
        verdict = compare_inversion(invert_map, recipe)
        if verdict is None:
            raise AssertionError(f"case {number} of seed {seed} differs: {recipe!r}\n"
                                 f"comprehension: {outcome(comprehension, build(recipe))}\n"
                                 f"invert_map:    {outcome(invert_map, build(recipe))}")
        counts[verdict] = counts.get(verdict, 0) + 1
        verdict = compare_keywords(invert_map, rng, _testcapi.pyobject_vectorcall)
        if verdict is None:
            raise AssertionError(f"keyword case {number} of seed {seed} differs")
        counts["keywords " + verdict] = counts.get("keywords " + verdict, 0) + 1
        if out is not None and number and number % 100_000 == 0:
            print(f"{number} cases, {counts}", file=out, flush=True)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--build-dir", default=os.environ.get("QUORIN_BUILD_DIR", os.path.join(HERE, os.pardir, "build")))
    options = parser.parse_args()
    sys.path.insert(0, os.path.abspath(options.build_dir))
    from quorin_data.fields import invert_map
    counts = run(invert_map, options.cases, options.seed, out=sys.stdout)
    print(f"{options.cases} cases of each family, seed {options.seed}: no difference; {counts}")


if __name__ == "__main__":
    main()
