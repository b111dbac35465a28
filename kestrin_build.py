"""How the kestrin extension is compiled: one table of build variants.

setup.py builds the release variant. Tests and tools build the other
variants into a folder of their own with

    python kestrin_build.py VARIANT OUTDIR [NAME=VALUE ...]

where NAME=VALUE pairs become extra preprocessor definitions.
"""
import glob
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

COMMON_ARGS = [
    "-std=c++17",
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
    "-fno-exceptions",
    "-fno-rtti",
    "-fno-threadsafe-statics",
    "-Wall",
    "-Wextra",
]

# variant: (extra compile args, extra link args, extra macros)
VARIANTS = {
    "release": (["-O2"], [], []),
    # a copy that declares another build version; the version comes as
    # KESTRIN_BUILD_MAJOR=.. KESTRIN_BUILD_MINOR=.. definitions
    "declared": (["-O0"], [], []),
    # every fallible call site of ours can be made to fail on demand
    "faults": (["-O0", "-g"], [], [("KESTRIN_FAULT_INJECTION", "1")]),
    # AddressSanitizer and UndefinedBehaviorSanitizer
    "sanitize": (
        ["-O1", "-g", "-fno-omit-frame-pointer", "-fsanitize=address,undefined",
         "-fno-sanitize-recover=undefined"],
        ["-fsanitize=address,undefined"],
        [],
    ),
}


def sources():
    found = glob.glob(os.path.join(HERE, "src", "**", "*.cpp"), recursive=True)
    return sorted(os.path.relpath(path, HERE) for path in found)


def extension(variant="release", macros=()):
    from setuptools import Extension

    compile_args, link_args, variant_macros = VARIANTS[variant]
    compile_args = COMMON_ARGS + compile_args
    if os.environ.get("KESTRIN_WERROR") == "1":
        compile_args = compile_args + ["-Werror"]
    return Extension(
        "kestrin",
        sources=sources(),
        include_dirs=["src"],
        language="c++",
        extra_compile_args=compile_args,
        extra_link_args=link_args,
        define_macros=list(variant_macros) + list(macros),
        depends=sorted(glob.glob(os.path.join("src", "**", "*.hpp"), recursive=True)),
    )


def build(variant, outdir, macros=()):
    """Build one variant in place into outdir; returns the built file's path."""
    from setuptools import setup

    outdir = os.path.abspath(outdir)
    temp = os.path.join(outdir, "build-temp")
    cwd = os.getcwd()
    os.chdir(HERE)
    try:
        setup(
            name="kestrin-" + variant,
            ext_modules=[extension(variant, macros)],
            script_args=["-q", "build_ext", "--build-lib", outdir, "--build-temp", temp],
        )
    finally:
        os.chdir(cwd)
    built = glob.glob(os.path.join(outdir, "kestrin*.so"))
    if len(built) != 1:
        raise RuntimeError("expected one built library in %s, found %r" % (outdir, built))
    return built[0]


def main(argv):
    if len(argv) < 2 or argv[0] not in VARIANTS:
        sys.stderr.write("usage: kestrin_build.py {%s} OUTDIR [NAME=VALUE ...]\n"
                         % ",".join(sorted(VARIANTS)))
        return 2
    macros = []
    for pair in argv[2:]:
        name, _, value = pair.partition("=")
        macros.append((name, value or None))
    print(build(argv[0], argv[1], macros))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
