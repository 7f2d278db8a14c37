"""Threads and the cyclic collector: many threads calling invert_map on shared
dictionaries while others change them and collect garbage."""

import gc
import os
import sys
import threading
import time
import unittest

import support  # noqa: F401  (puts the build tree on sys.path)
from quorin_data.fields import invert_map
from support import HOST_FACTS, run_fresh

SECONDS = float(os.environ.get("QUORIN_STRESS_SECONDS", "2"))


class Value:
    """A value with a hash written in Python, so other threads can run in the middle of a call."""

    def __init__(self, number):
        self.number = number

    def __hash__(self):
        return hash(self.number)

    def __eq__(self, other):
        return self is other


class StressTest(unittest.TestCase):
    def test_callers_mutators_and_the_collector(self):
        keys = [f"k{i}" for i in range(64)]
        value_of = {key: Value(i) for i, key in enumerate(keys)}
        shared = [dict((key, value_of[key]) for key in keys[:32]) for _ in range(3)]
        stop = threading.Event()
        failures, counts, lock = [], {"calls": 0, "size guard": 0, "mutations": 0, "collections": 0}, threading.Lock()

        def count(name, n=1):
            with lock:
                counts[name] += n

        def caller(number):
            calls = guards = 0
            while not stop.is_set():
                target = shared[(number + calls) % len(shared)]
                try:
                    result = invert_map(target)
                except RuntimeError as exc:
                    if str(exc) != "dictionary changed size during iteration":
                        failures.append(repr(exc))
                    guards += 1
                    continue
                finally:
                    calls += 1
                # Keys only come and go; each key always has the same value object.
                if type(result) is not dict or any(value_of.get(k) is not v for v, k in result.items()):
                    failures.append(f"not an inversion: {result!r}")
            count("calls", calls)
            count("size guard", guards)

        def mutator(seed):
            n = seed
            while not stop.is_set():
                n = (n * 1103515245 + 12345) % 2 ** 31
                target = shared[n % len(shared)]
                key = keys[n % len(keys)]
                if key in target:
                    target.pop(key, None)
                else:
                    target[key] = value_of[key]
                count("mutations")

        def collector():
            while not stop.is_set():
                gc.collect()
                count("collections")
                time.sleep(0.001)

        previous = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)
        threads = ([threading.Thread(target=caller, args=(i,)) for i in range(4)] +
                   [threading.Thread(target=mutator, args=(i + 1,)) for i in range(2)] +
                   [threading.Thread(target=collector)])
        try:
            for thread in threads:
                thread.start()
            time.sleep(SECONDS)
        finally:
            stop.set()
            for thread in threads:
                thread.join(60)
            sys.setswitchinterval(previous)
        self.assertEqual([thread.name for thread in threads if thread.is_alive()], [], "threads still run")
        self.assertEqual(failures[:5], [])
        self.assertGreater(counts["calls"], 100)
        self.assertGreater(counts["mutations"], 100)
        if "-v" in sys.argv:
            print(f"\n{len(threads)} threads, {SECONDS} s: {counts}", file=sys.stderr)


class CollectorTest(unittest.TestCase):
    def test_traversal_reaches_what_the_object_holds(self):
        # In an interpreter of its own: the attribute dictionary, once made, stays.
        got = run_fresh(f"""
            import gc
            import quorin_data.fields as fields
            from quorin_data.fields import invert_map
            invert_map.__dict__  # makes the attribute dictionary
            held = {{"globals": vars(fields), "code": invert_map.__code__, "dict": invert_map.__dict__,
                     "annotations": invert_map.__annotations__, "module": invert_map.__module__,
                     "qualname": invert_map.__qualname__}}
            if {HOST_FACTS["deferred_annotations"]}:  # then the function holds its __annotate__
                held["annotate"] = invert_map.__annotate__
            referents = gc.get_referents(invert_map)
            report(sorted(name for name, o in held.items() if not any(r is o for r in referents)))
        """)
        self.assertEqual(got, [])

    def test_cycles_through_the_function_object_are_survived_and_collected_at_exit(self):
        result = run_fresh("""
            import gc, sys, weakref
            from quorin_data.fields import invert_map
            class Node:
                pass
            events = []
            invert_map.me = invert_map
            invert_map.__dict__["self_dict"] = invert_map.__dict__
            node = Node()
            node.function, invert_map.node = invert_map, node
            reference = weakref.ref(invert_map, lambda r: events.append("function gone"))
            node_reference = weakref.ref(node, lambda r: print("node gone", r() is None))
            del node
            for _ in range(3):
                gc.collect()
            invert_map.__dict__ = {}  # breaks the cycles: the node becomes garbage
            gc.collect()
            report({"alive": reference() is invert_map, "node": node_reference() is None, "calls": invert_map({"a": "b"})})
            # Left for the interpreter's shutdown: the module, the function and a fresh cycle with a callback.
            invert_map.again = invert_map
            keep = weakref.ref(invert_map, lambda r: print("collected at exit"))
        """, expect_crash=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('{"alive": true, "node": true, "calls": {"b": "a"}}', result.stdout)
        self.assertIn("node gone True", result.stdout)


if __name__ == "__main__":
    unittest.main()
