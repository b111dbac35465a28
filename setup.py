import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from setuptools import setup  # noqa: E402

import kestrin_build  # noqa: E402

setup(ext_modules=[kestrin_build.extension("release")])
