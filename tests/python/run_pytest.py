"""Runs pytest on the files given, or skips (exit status 77) with the name
of the Debian package that is missing."""
import sys

NEEDED = [("pytest", "python3-pytest"), ("numpy", "python3-numpy")]

for module, package in NEEDED:
    try:
        __import__(module)
    except ImportError:
        print("skipped: %s is not installed (Debian package %s)" % (module, package))
        sys.exit(77)

import pytest  # noqa: E402

sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
