"""A short seeded run of the differential fuzzer; the long run is fuzz_invert_map.py."""

import unittest

import support  # noqa: F401  (puts the build tree on sys.path)
import fuzz_invert_map
from quorin_data.fields import invert_map


class FuzzTest(unittest.TestCase):
    def test_seeded_runs_match_the_comprehension(self):
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                counts = fuzz_invert_map.run(invert_map, 5000, seed)
                # The run must reach the interesting outcomes, not only plain results.
                for outcome in ("same result", "same RuntimeError", "same TypeError", "keywords same"):
                    self.assertGreater(counts.get(outcome, 0), 0, outcome)


if __name__ == "__main__":
    unittest.main()
