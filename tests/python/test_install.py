"""cmake --install puts the module where the interpreter finds it."""
import os
import subprocess
import sys

import pytest

BINARY_DIR = os.environ.get("LNL_BINARY_DIR")
INSTALL_DIR = os.environ.get("LNL_PYTHON_INSTALL_DIR")
CMAKE = os.environ.get("LNL_CMAKE_COMMAND", "cmake")

pytestmark = pytest.mark.skipif(not BINARY_DIR or not INSTALL_DIR, reason="run through ctest (LNL_BINARY_DIR)")

SCRIPT = """
import lnlprof, os, sys
ex = os.path.join(sys.argv[1], "share", "doc", "lnlprof", "examples")
a = lnlprof.read_alignment(os.path.join(ex, "luxc.phy"))
p, c, s = lnlprof.site_patterns(a.states)
t = lnlprof.newick_to_table(os.path.join(ex, "luxc.tree"), a.names)[0]
f = lnlprof.read_node_freqs(os.path.join(ex, "luxc.freqs"), 2, a.ntaxa)
w = lnlprof.read_weights(os.path.join(ex, "luxc.weights"), 2)
print(lnlprof.__file__, lnlprof.__version__)
print("%.16e" % lnlprof.Evaluator(p, c, t, f, w, alpha=2.236).evaluate().lnl)
"""


def test_installed_module_imports_and_evaluates(tmp_path):
    prefix = tmp_path / "prefix"
    r = subprocess.run([CMAKE, "--install", BINARY_DIR, "--prefix", str(prefix)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    site = prefix / INSTALL_DIR
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    r = subprocess.run([sys.executable, "-c", SCRIPT, str(prefix)], capture_output=True, text=True, env=env,
                       cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    module_file, version, lnl = r.stdout.split()
    assert version.count(".") == 2
    assert os.path.dirname(module_file) == str(site)
    expected = open(os.path.join(os.environ["LNL_SOURCE_DIR"], "examples", "luxc.expected")).read().split()[0]
    assert lnl == expected


def test_default_prefix_is_on_the_interpreters_path():
    if os.path.isabs(INSTALL_DIR):
        pytest.skip("LNL_PYTHON_INSTALL_DIR is absolute")
    assert os.path.join("/usr/local", INSTALL_DIR) in sys.path
