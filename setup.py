import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from setuptools import setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402

import kestrin_build  # noqa: E402


class BuildExt(build_ext):
    """build_ext that links the extension with no libpython.

    An extension module finds the interpreter's functions in the process
    that loads it. The distutils of CPython 3.6, which the last setuptools
    for 3.6 still builds with, links libpython in when the interpreter was
    built with --enable-shared (later ones stopped doing so on Linux): a
    dependency on the build machine's interpreter, which auditwheel drops
    from a wheel, leaving behind an RPATH to a library folder that the
    wheel does not have.
    """

    def get_libraries(self, ext):
        if sys.platform.startswith("linux"):
            return list(ext.libraries)
        return build_ext.get_libraries(self, ext)


setup(ext_modules=[kestrin_build.extension("release")], cmdclass={"build_ext": BuildExt})
