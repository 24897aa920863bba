"""The worked example of docs/python.md, run as written: every ```python
block in order, in one interpreter, in a scratch directory laid out like the
top of the source tree; each block must print the ```text block that follows
it, and the example must write its PNG."""
import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR, program

MARKER = "----- end of block -----"
DRIVER = """
import sys
blocks = %r
namespace = {"__name__": "__main__"}
for k, block in enumerate(blocks):
    exec(compile(block, "docs/python.md block %%d" %% k, "exec"), namespace)
    print(%r, flush=True)
"""


def example_blocks():
    """[(code, expected output or None)] of docs/python.md."""
    text = open(os.path.join(SOURCE_DIR, "docs", "python.md")).read()
    blocks = []
    for m in re.finditer(r"```python\n(.*?)```\n(\n```text\n(.*?)```\n)?", text, re.S):
        blocks.append((m.group(1), m.group(3)))
    return blocks


@pytest.mark.parametrize("module,package", [("scipy", "python3-scipy"), ("matplotlib", "python3-matplotlib")])
def test_example_packages(module, package):
    pytest.importorskip(module, reason="the example needs %s (Debian package %s)" % (module, package))


def test_worked_example(lnlprof, tmp_path):
    if not lnlprof.HAVE_FIT:
        pytest.skip("the example needs the fit (lnlfit: Debian packages libnlopt-cxx-dev and libcli11-dev)")
    pytest.importorskip("scipy", reason="the example needs scipy (Debian package python3-scipy)")
    pytest.importorskip("matplotlib", reason="the example needs matplotlib (Debian package python3-matplotlib)")
    blocks = example_blocks()
    assert len(blocks) >= 5
    os.symlink(os.path.join(SOURCE_DIR, "examples"), tmp_path / "examples")
    (tmp_path / "build").mkdir()
    for name in ("lnlprof", "lnlfit"):
        os.symlink(os.path.abspath(program(name)), tmp_path / "build" / name)
    driver = DRIVER % ([code for code, _ in blocks], MARKER)
    env = dict(os.environ, MPLBACKEND="Agg")
    r = subprocess.run([sys.executable, "-c", driver], cwd=str(tmp_path), capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    printed = r.stdout.split(MARKER + "\n")
    assert len(printed) == len(blocks) + 1
    for k, (code, expected) in enumerate(blocks):
        if expected is not None:
            assert printed[k] == expected, "block %d:\n%s" % (k, code)
    png = (tmp_path / "python_sites.png").read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and len(png) > 1000
