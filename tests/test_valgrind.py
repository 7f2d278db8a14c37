"""Memcheck over the import, its failure paths and many calls (see valgrind_check.py)."""

import os
import shutil
import subprocess
import sys
import unittest

from support import BUILD_DIR, HERE, VARIANTS_DIR


@unittest.skipIf(shutil.which("valgrind") is None, "valgrind is not installed")
class ValgrindTest(unittest.TestCase):
    def test_no_memory_error_involves_the_module(self):
        result = subprocess.run([sys.executable, os.path.join(HERE, "valgrind_check.py"), "--build-dir", BUILD_DIR,
                                 "--variants-dir", VARIANTS_DIR, "--calls", "1000", "--timeout", "150"],
                                capture_output=True, text=True, timeout=1500)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("no memory error involves quorin_data.fields", result.stdout)


if __name__ == "__main__":
    unittest.main()
