"""The package as its users meet it: installed into a virtual environment, typed
by its stub, read through help()."""

import ast
import os
import pydoc
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import support  # noqa: F401  (puts the build tree on sys.path)
import quorin_data.fields as fields
from quorin_data.fields import invert_map
from support import HERE

SOURCE_DIR = os.path.dirname(HERE)
STUB = os.path.join(SOURCE_DIR, "python", "quorin_data", "fields.pyi")
CMAKE = os.environ.get("QUORIN_CMAKE") or shutil.which("cmake")
# The CMake build tree to install from (the sanitized run loads its copy from elsewhere).
CMAKE_BUILD_DIR = os.environ.get("QUORIN_CMAKE_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
WAIT = 300  # seconds for any one child: a venv, an install, a type check

CLIENT = """\
from quorin_data.fields import FIELD_MAPS, OHLCV_FIELDS, PX_LAST, TUSHARE_FLD_TO_VENDOR, invert_map

columns: dict[str, str] = invert_map(TUSHARE_FLD_TO_VENDOR)
also: dict[str, str] = invert_map(mapping=FIELD_MAPS["yahoo"])
first, second, third, fourth, fifth = OHLCV_FIELDS
name: str = PX_LAST
"""

WRONG_CLIENT = """\
from quorin_data.fields import OHLCV_FIELDS, PX_LAST, invert_map

invert_map([("a", "b")])
count: int = PX_LAST
sixth = OHLCV_FIELDS[5]
invert_map(other={})
"""


class InstalledPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if CMAKE is None:
            raise unittest.SkipTest("cmake is not on PATH")
        cls.scratch = tempfile.mkdtemp(prefix="quorin-venv-")
        cls.venv = os.path.join(cls.scratch, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", cls.venv], check=True, timeout=WAIT)
        cls.python = os.path.join(cls.venv, "bin", "python")
        cls.site = subprocess.run([cls.python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                  check=True, capture_output=True, text=True, timeout=WAIT).stdout.strip()
        # The offline path of the README: install the built package into the environment.
        subprocess.run([CMAKE, "--install", CMAKE_BUILD_DIR, "--prefix", cls.site], check=True, capture_output=True,
                       timeout=WAIT)
        cls.env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "QUORIN"))}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def run_in_venv(self, code):
        return subprocess.run([self.python, "-c", textwrap.dedent(code)], cwd=self.scratch, env=self.env,
                              capture_output=True, text=True, timeout=WAIT)

    def test_the_environment_imports_its_own_copy(self):
        result = self.run_in_venv("""
            import os, quorin_data.fields as f
            package = os.path.dirname(f.__file__)
            print(package)
            print(sorted(n for n in os.listdir(package) if n != "__pycache__"))
            print(f.invert_map(f.TUSHARE_FLD_TO_VENDOR)["vol"])
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        package, files, volume = result.stdout.splitlines()
        self.assertEqual(package, os.path.join(self.site, "quorin_data"))
        self.assertEqual(eval(files), ["__init__.py", "_outputs.py", "_renaming.py",
                                       os.path.basename(support.module_path(CMAKE_BUILD_DIR)),
                                       "fields.pyi", "py.typed", "rename.py"])
        self.assertEqual(volume, "PX_VOLUME")
        renamed = subprocess.run([self.python, "-m", "quorin_data.rename", "xtdata"], input="day,close\n1,2\n",
                                 cwd=self.scratch, env=self.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((renamed.returncode, renamed.stdout), (0, "day,PX_LAST\n1,2\n"), renamed.stderr)

    def test_type_checker_reads_the_installed_stub(self):
        mypy = shutil.which("mypy")
        if mypy is None:
            self.skipTest("mypy is not installed (Debian's package: apt-get install mypy)")
        for name, code in (("client.py", CLIENT), ("wrong_client.py", WRONG_CLIENT)):
            with open(os.path.join(self.scratch, name), "w") as out:
                out.write(code)

        def check(name):
            # Debian's mypy cannot query a 3.12 interpreter (--python-executable), so it is
            # pointed at the environment's site-packages instead.
            return subprocess.run([mypy, "--python-version", "3.12", "--no-incremental", name], cwd=self.scratch,
                                  env=dict(self.env, MYPYPATH=self.site), capture_output=True, text=True,
                                  timeout=WAIT)

        good = check("client.py")
        self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
        wrong = check("wrong_client.py")
        self.assertEqual(wrong.returncode, 1, wrong.stdout + wrong.stderr)
        lines = [line.split(": error: ")[0] for line in wrong.stdout.splitlines() if ": error: " in line]
        self.assertEqual(lines, [f"wrong_client.py:{n}" for n in (3, 4, 5, 6)], wrong.stdout)


class StubTest(unittest.TestCase):
    def stub_names(self):
        names = {}
        with open(STUB) as source:
            tree = ast.parse(source.read())
        for node in tree.body:
            if isinstance(node, ast.AnnAssign):
                names[node.target.id] = node
            elif isinstance(node, ast.FunctionDef):
                names[node.name] = node
            elif isinstance(node, ast.ImportFrom):
                # Only "import X as X" re-exports a name from a stub.
                names.update({alias.name: node for alias in node.names if alias.asname == alias.name})
        return names

    def test_stub_names_exactly_the_public_names_of_the_module(self):
        public = {name for name in vars(fields) if not name.startswith("_")}
        self.assertEqual(set(self.stub_names()), public)

    def test_stub_signature_matches_the_function(self):
        definition = self.stub_names()["invert_map"]
        arguments = definition.args
        self.assertEqual([a.arg for a in arguments.args], list(invert_map.__code__.co_varnames[:1]))
        self.assertEqual((arguments.posonlyargs, arguments.kwonlyargs, arguments.defaults), ([], [], []))
        self.assertEqual(ast.unparse(arguments.args[0].annotation), "dict[str, str]")
        self.assertEqual(ast.unparse(definition.returns), "dict[str, str]")


class DocumentationTest(unittest.TestCase):
    def test_help_shows_the_docstrings_and_the_signature(self):
        module_help = pydoc.render_doc(fields, renderer=pydoc.plaintext)
        self.assertIn("Canonical Bloomberg-style field names and per-channel vendor maps.", module_help)
        for name in ("OHLCV_FIELDS", "FIELD_MAPS", "TUSHARE_FLD_TO_VENDOR", "invert_map"):
            self.assertIn(name, module_help)
        function_help = pydoc.render_doc(invert_map, renderer=pydoc.plaintext)
        self.assertIn("invert_map(dict mapping: Dict[str, str]) -> Dict[str, str]", function_help)
        # The signature as the host's help shows it for a def with the same annotations
        # (3.14 writes texts unquoted).
        signature = function_help.splitlines()[2]
        twin_help = pydoc.render_doc(support.python_twin(), renderer=pydoc.plaintext)
        self.assertEqual(signature, twin_help.splitlines()[2])
        self.assertRegex(signature, r"\Ainvert_map\(mapping: '?Dict\[str, str\]'?\) -> '?Dict\[str, str\]'?\Z")


if __name__ == "__main__":
    unittest.main()
