"""How kestrin is installed: what the shared library exports, what the
distribution holds, and the type information that is installed beside the
module for type checkers.

These tests look at the installed copy (`pip install .`, or a wheel), the
one that `import kestrin` finds in site-packages.
"""
import glob
import io
import os
import re
import shutil
import site
import subprocess
import sys
import sysconfig
import textwrap

import pytest

STUB_PACKAGE = "kestrin-stubs"
STUB_FILE = STUB_PACKAGE + "/__init__.pyi"

# Symbols that the static linker defines in every shared library (older
# binutils put them in the dynamic table, newer ones do not).
LINKER_SYMBOLS = frozenset(["_init", "_fini", "__bss_start", "_edata", "_end"])

# Itanium-mangled names that belong to the C++ standard library: entities
# of std:: (written St, or one of its abbreviations Sa Sb Ss Si So Sd) and
# of __gnu_cxx::. Templates of those namespaces that our code instantiates
# keep the library's default visibility and show up as weak symbols. The
# optional prefixes are a vtable, typeinfo, guard variable or TLS helper
# (TV TI TS GV TH TW) and "Z" for an entity local to such a function (a
# static inside an inline library function); "N" and its qualifiers open a
# nested name.
STD_MANGLED = re.compile(r"_Z(?:TV|TI|TS|GV|TH|TW)?Z?(?:N[rVKRO]*)?(?:St|S[absiod]|9__gnu_cxx)")


def _from_runtime(name):
    """True for a dynamic symbol that the linker or libstdc++ put there."""
    return name in LINKER_SYMBOLS or STD_MANGLED.match(name) is not None


def _defined_dynamic_symbols(path):
    """(nm type letter, name) of every symbol that the library defines in
    its dynamic symbol table, the table that the host's loader reads."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.check_output([nm, "-D", "--defined-only", path], universal_newlines=True)
    symbols = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        letter, name = fields[-2], fields[-1]
        symbols.append((letter, name.split("@")[0]))
    return symbols


def _site_dirs():
    dirs = {sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]}
    if hasattr(site, "getsitepackages"):
        dirs.update(site.getsitepackages())
    dirs.add(site.getusersitepackages())
    return {os.path.realpath(d) for d in dirs}


@pytest.fixture(scope="module")
def library():
    import kestrin

    return os.path.realpath(kestrin.__file__)


@pytest.fixture(scope="module")
def site_dir(library):
    return os.path.dirname(library)


def test_kestrin_is_imported_from_site_packages(library, site_dir):
    assert site_dir in _site_dirs(), library
    assert os.path.basename(library).startswith("kestrin.")
    assert library.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


@pytest.mark.parametrize(
    "name, from_runtime",
    [
        ("_init", True),
        ("_end", True),
        # std::vector<int>::_M_realloc_insert, a weak template instance
        ("_ZNSt6vectorIiSaIiEE17_M_realloc_insertIJRKiEEEvN9__gnu_cxx17"
         "__normal_iteratorIPiS1_EEDpOT_", True),
        # a const member of std::__cxx11::basic_string
        ("_ZNKSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE4sizeEv", True),
        # std::swap<int>, not nested
        ("_ZSt4swapIiEvRT_S1_", True),
        # a static inside std::__detail::__to_chars_10_impl<unsigned long>
        ("_ZZNSt8__detail18__to_chars_10_implImEEvPcjT_E8__digits", True),
        ("_ZN9__gnu_cxx13new_allocatorIcE8allocateEmPKv", True),
        ("PyInit_kestrin", False),
        # kestrin::main(), a C++ function of ours that leaked out
        ("_ZN7kestrin4mainEv", False),
        # a static inside a function of ours
        ("_ZZN7kestrin3fooEvE1x", False),
        # a global function Stuff(): the length comes before the name
        ("_Z5Stuffv", False),
        ("main_impl", False),
        ("_kestrin_helper", False),
    ],
)
def test_runtime_symbol_filter(name, from_runtime):
    assert _from_runtime(name) is from_runtime


def test_pyinit_kestrin_is_our_only_export(library):
    symbols = _defined_dynamic_symbols(library)
    ours = [(letter, name) for letter, name in symbols if not _from_runtime(name)]
    # a global function in the code section, and nothing else of ours:
    # no other function and no data object
    assert ours == [("T", "PyInit_kestrin")], symbols


def _search_paths(readelf_output):
    """The (tag, value) of every RPATH and RUNPATH entry in the output of
    `readelf -d`."""
    return re.findall(r"\((RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\]", readelf_output)


def test_search_path_reader():
    # readelf's lines for each kind of entry, beside lines that name
    # libraries but are no search path
    output = textwrap.dedent("""\
        Dynamic section at offset 0x3cde8 contains 27 entries:
          Tag        Type                         Name/Value
         0x0000000000000001 (NEEDED)             Shared library: [libc.so.6]
         0x000000000000000e (SONAME)             Library soname: [libpath.so]
         0x000000000000001d (RUNPATH)            Library runpath: [/opt/python/3.13.0/lib]
         0x000000000000000f (RPATH)              Library rpath: [$ORIGIN/kestrin.libs:/usr/lib]
        """)
    assert _search_paths(output) == [("RUNPATH", "/opt/python/3.13.0/lib"),
                                     ("RPATH", "$ORIGIN/kestrin.libs:/usr/lib")]
    assert _search_paths(output.split(" 0x000000000000001d")[0]) == []


def _wheel_tags(site_dir):
    """The tags of the wheel that installed kestrin (its WHEEL file), or []
    when it was not installed from a wheel."""
    wheels = glob.glob(os.path.join(site_dir, "kestrin-*.dist-info", "WHEEL"))
    if not wheels:
        return []
    with io.open(wheels[0], encoding="utf-8") as handle:
        return [line.split(":", 1)[1].strip() for line in handle if line.startswith("Tag:")]


def test_a_released_wheel_carries_no_search_path(library, site_dir):
    # The wheels of tools/build-wheels.sh are tagged manylinux: their
    # extension must find the libraries it needs where the loader looks by
    # default, never in the build machine's folders or a folder of the
    # wheel's own. A build on this machine (pip install .) links with the
    # interpreter's own options, which may name its library folder.
    tags = _wheel_tags(site_dir)
    if not any("-manylinux" in tag for tag in tags):
        pytest.skip("kestrin was not installed from a manylinux wheel (tags %r): "
                    "only the released wheels are checked for search paths" % (tags,))
    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("readelf is not installed")
    output = subprocess.check_output([readelf, "-d", library], universal_newlines=True)
    assert "(NEEDED)" in output, output
    assert _search_paths(output) == [], output


# -- the installed distribution ---------------------------------------------

def _recorded(site_dir):
    records = glob.glob(os.path.join(site_dir, "kestrin-*.dist-info", "RECORD"))
    assert len(records) == 1, records
    with io.open(records[0], encoding="utf-8") as handle:
        return [line.split(",")[0] for line in handle if line.strip()]


def test_stub_package_is_installed_and_recorded(library, site_dir):
    # a stub-only package: nothing of it can be imported at run time
    assert sorted(os.listdir(os.path.join(site_dir, STUB_PACKAGE))) == ["__init__.pyi"]
    recorded = _recorded(site_dir)
    # recorded, so that uninstalling kestrin removes the stub too
    assert STUB_FILE in recorded
    assert os.path.basename(library) in recorded


def test_distribution_holds_the_module_its_stub_and_the_application(library, site_dir):
    # what an install puts into site-packages: the extension, the stub
    # package, the reference application (with its outside modules) and the
    # metadata; the tests and the build's own files stay behind
    tops = set()
    for path in _recorded(site_dir):
        if path.startswith(".."):
            # the console script, in the environment's bin folder
            assert os.path.basename(path) == "kestrin-app", path
            continue
        top = path.split("/")[0]
        tops.add("DIST-INFO" if re.match(r"kestrin-[^/]+\.dist-info$", top) else top)
    assert tops == {os.path.basename(library), STUB_PACKAGE, "kestrin_app", "DIST-INFO"}, tops
    assert os.path.isfile(os.path.join(site_dir, "kestrin_app", "outside", "clean.py"))


def test_metadata_carries_the_one_version_and_the_supported_pythons(site_dir):
    import email.parser

    import kestrin_app

    (path,) = glob.glob(os.path.join(site_dir, "kestrin-*.dist-info", "METADATA"))
    with io.open(path, encoding="utf-8") as handle:
        metadata = email.parser.Parser().parse(handle, headersonly=True)
    # the version is kept in one place, the reference application's
    assert metadata["Version"] == kestrin_app.__version__
    assert os.path.basename(os.path.dirname(path)) == "kestrin-%s.dist-info" % kestrin_app.__version__
    assert metadata["Requires-Python"] == ">=3.6"
    classifiers = metadata.get_all("Classifier") or []
    supported = ["Programming Language :: Python :: 3.%d" % minor for minor in range(6, 14)]
    assert [c for c in classifiers if re.match(r"Programming Language :: Python :: 3\.\d+$", c)] == supported
    assert "Programming Language :: Python :: %d.%d" % sys.version_info[:2] in classifiers
    assert "Programming Language :: C++" in classifiers



def test_metadata_names_the_authors_and_ships_the_licence(site_dir):
    import email.parser

    (dist_info,) = glob.glob(os.path.join(site_dir, "kestrin-*.dist-info"))
    with io.open(os.path.join(dist_info, "METADATA"), encoding="utf-8") as handle:
        metadata = email.parser.Parser().parse(handle, headersonly=True)
    assert metadata["Author"] == "Seed 777fe273 maintainers"
    assert metadata["Maintainer"] == "Seed 777fe273 maintainers"
    assert metadata["License"] == "Proprietary"
    assert "License :: Other/Proprietary License" in metadata.get_all("Classifier")
    assert metadata.get_all("License-File") == ["LICENSE"]
    # in the metadata folder itself, or in its licenses/ (metadata 2.4)
    licences = [path for path in (os.path.join(dist_info, "LICENSE"),
                                  os.path.join(dist_info, "licenses", "LICENSE"))
                if os.path.isfile(path)]
    assert len(licences) == 1, os.listdir(dist_info)
    with io.open(licences[0], encoding="utf-8") as handle:
        text = handle.read()
    assert "proprietary" in text and "All rights reserved" in text, text
    assert os.path.relpath(licences[0], site_dir) in _recorded(site_dir)


# -- the stub package: mypy's stubtest --------------------------------------

TESTS = os.path.dirname(os.path.abspath(__file__))
STUBCHECK = os.path.join(TESTS, "stubcheck.py")


def _run(args, cwd, env=None):
    process = subprocess.run(args, cwd=str(cwd), env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True)
    return process.returncode, process.stdout


def _stubcheck(tmp_path, *args, **env):
    cache = str(tmp_path / "mypy-cache")
    environ = dict(os.environ, **env)
    return _run([sys.executable, STUBCHECK] + list(args) + ["--mypy-config-file", _mypy_config(tmp_path, cache)],
                tmp_path, environ)


def _mypy_config(tmp_path, cache):
    path = tmp_path / "mypy.ini"
    path.write_text(u"[mypy]\ncache_dir = %s\n" % cache)
    return str(path)


def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    rc, out = _stubcheck(tmp_path)
    assert rc == 0, out
    assert "Success: no issues found in 1 module" in out, out


def test_stubtest_is_not_run_when_kestrin_cannot_be_imported(tmp_path):
    # without the application's modules the import fails; that is what is
    # reported, not every name of the stub as missing at run time
    empty = tmp_path / "no-application"
    empty.mkdir()
    rc, out = _stubcheck(tmp_path, "--outside", str(empty))
    assert rc == 2, out
    assert "kestrin cannot be imported" in out, out
    assert "ModuleNotFoundError: No module named 'exceptions'" in out, out
    assert "not present at runtime" not in out, out


@pytest.mark.parametrize(
    "mypypath, status, reported",
    [
        # the folder's own kestrin-stubs is not the one compared
        (None, 0, "Success: no issues found in 1 module"),
        # a MYPYPATH given relative to the folder still comes first
        ("stubs", 1, "error: kestrin."),
    ],
    ids=["installed-stub", "relative-mypypath"],
)
def test_stubtest_checks_the_installed_stub_wherever_it_runs(tmp_path, site_dir, mypypath,
                                                             status, reported):
    # a folder like the root of a checkout that pip has built in: a
    # kestrin-stubs whose stub has a name that the module lacks, and the
    # kestrin.egg-info that the build leaves, whose name makes mypy look
    # for kestrin in that folder first; the configuration named relative
    # to it
    with io.open(os.path.join(site_dir, STUB_FILE), encoding="utf-8") as handle:
        wrong = handle.read() + u"registry: ModuleType\n"
    checkout = tmp_path / "checkout"
    (checkout / STUB_PACKAGE).mkdir(parents=True)
    (checkout / "kestrin.egg-info").mkdir()
    (checkout / STUB_FILE).write_text(wrong)
    (checkout / "stubs").mkdir()
    (checkout / "stubs" / "kestrin.pyi").write_text(wrong)
    _mypy_config(checkout, str(tmp_path / "mypy-cache"))
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if mypypath:
        env["MYPYPATH"] = mypypath
    rc, out = _run([sys.executable, STUBCHECK, "--mypy-config-file", "mypy.ini"], checkout, env)
    assert rc == status, out
    assert reported in out, out


@pytest.mark.parametrize(
    "change, reported",
    [
        # main's parameter could be passed by keyword
        ("def main(__input_info: object) -> str:", "def main(input_info: object) -> str:"),
        # a name of the namespace left out of the stub
        ("__test__: Dict[str, Any]\n", ""),
        # a name that the module does not have
        ("PCA_Test: ModuleType\n", "PCA_Test: ModuleType\nregistry: ModuleType\n"),
    ],
    ids=["keyword-parameter", "missing-name", "extra-name"],
)
def test_stubtest_flags_a_stub_that_differs_from_the_module(tmp_path, site_dir, change, reported):
    with io.open(os.path.join(site_dir, STUB_FILE), encoding="utf-8") as handle:
        source = handle.read()
    old, new = change, reported
    assert old in source
    # a changed copy of the stub, which mypy finds on MYPYPATH before the
    # installed stub package
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    (stubs / "kestrin.pyi").write_text(source.replace(old, new))
    rc, out = _stubcheck(tmp_path, MYPYPATH=str(tmp_path / "stubs"))
    assert rc == 1, out
    assert "error: kestrin." in out, out


# -- the stub package: mypy reads it and flags wrong calls ------------------

MYPY_CASES = [
    # (name, source, a text of the expected error, or None for a clean
    # check); the texts are those that mypy 0.971 and today's mypy share
    ("right-use", """
        import kestrin
        text: str = kestrin.main({"model_id": 12})
        print(text.upper(), kestrin.main.__doc__, kestrin.json.dumps(kestrin.__test__))
        try:
            kestrin.main(object())
        except kestrin.CleanError as error:
            print(error)
        """, None),
    ("keyword-argument", """
        import kestrin
        kestrin.main(input_info={})
        """, 'Unexpected keyword argument "input_info"'),
    ("two-arguments", """
        import kestrin
        kestrin.main({}, {})
        """, "Too many arguments"),
    ("no-argument", """
        import kestrin
        kestrin.main()
        """, "Too few arguments"),
    ("result-as-number", """
        import kestrin
        count: int = kestrin.main({})
        """, "[assignment]"),
    ("result-as-bytes", """
        import kestrin
        kestrin.main({}).decode()
        """, "[attr-defined]"),
]


def test_mypy_reads_the_stub_and_flags_wrong_calls(tmp_path):
    # one mypy run over one file per case; each file's errors are its own
    names = []
    for name, source, _ in MYPY_CASES:
        (tmp_path / (name.replace("-", "_") + ".py")).write_text(textwrap.dedent(source))
        names.append(name.replace("-", "_") + ".py")
    cache = str(tmp_path / "mypy-cache")
    rc, out = _run([sys.executable, "-m", "mypy", "--config-file", _mypy_config(tmp_path, cache),
                    "--show-error-codes"] + names, tmp_path)
    for name, _, expected in MYPY_CASES:
        errors = [line for line in out.splitlines()
                  if line.startswith(name.replace("-", "_") + ".py:") and ": error:" in line]
        if expected is None:
            assert errors == [], out
        else:
            assert len(errors) == 1 and expected in errors[0], (name, out)
    assert rc == 1, out
