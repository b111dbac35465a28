"""How kestrin is installed: what the shared library exports, and the type
information that is installed beside it for type checkers.

These tests look at the installed copy (`pip install .`), the one that
`import kestrin` finds in site-packages.
"""
import glob
import inspect
import io
import os
import re
import shutil
import site
import subprocess
import sys
import sysconfig
import tokenize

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


# -- the stub package -------------------------------------------------------

def _signature_from_tokens(source, function):
    """The signatures of every top-level `def function` in source, read
    from its tokens, so that a stub written with 3.8 syntax can be read on
    3.6 and 3.7 too. Each is a dict of parameter kinds, each parameter a
    (name, annotation text) pair, and the return annotation."""
    skip = {tokenize.COMMENT, tokenize.NL, tokenize.NEWLINE, tokenize.INDENT,
            tokenize.DEDENT, tokenize.ENDMARKER}
    tokens = [tok for tok in tokenize.generate_tokens(io.StringIO(source).readline)
              if tok.type not in skip]
    found = []
    for index, tok in enumerate(tokens):
        if (tok.string == "def" and tok.start[1] == 0
                and tokens[index + 1].string == function and tokens[index + 2].string == "("):
            found.append(_parse_def(tokens, index + 3))
    return found


def _parse_def(tokens, index):
    params, current, depth = [], [], 0
    while True:
        text = tokens[index].string
        index += 1
        if text in ("(", "[", "{"):
            depth += 1
        elif text in (")", "]", "}"):
            if depth == 0:
                break
            depth -= 1
        if text == "," and depth == 0:
            params.append(current)
            current = []
        else:
            current.append(text)
    if current:
        params.append(current)
    returns = []
    if tokens[index].string == "->":
        index += 1
        while tokens[index].string != ":":
            returns.append(tokens[index].string)
            index += 1
    signature = _empty_signature()
    kind = "positional_or_keyword"
    for param in params:
        if param == ["/"]:
            signature["positional_only"] = signature["positional_or_keyword"]
            signature["positional_or_keyword"] = []
            continue
        if param == ["*"]:
            kind = "keyword_only"
            continue
        if param[0] in ("*", "**"):
            star, param = param[0], param[1:]
        else:
            star = ""
        name = param[0]
        annotation = "".join(param[2:param.index("=")] if "=" in param else param[2:])
        entry = (name, annotation or None)
        if star == "*":
            signature["var_positional"] = entry
            kind = "keyword_only"
        elif star == "**":
            signature["var_keyword"] = entry
        else:
            signature[kind].append(entry)
    signature["returns"] = "".join(returns) or None
    return signature


def _signature_from_ast(source, function):
    """The same as _signature_from_tokens, read by the host's parser, which
    also proves that the whole stub is valid syntax. Needs 3.8 or later."""
    import ast

    def text(node):
        if node is None:
            return None
        if hasattr(ast, "unparse"):
            return ast.unparse(node).replace(" ", "")
        return ast.get_source_segment(source, node).replace(" ", "")

    def entry(arg):
        return None if arg is None else (arg.arg, text(arg.annotation))

    found = []
    for node in ast.parse(source).body:
        if isinstance(node, ast.FunctionDef) and node.name == function:
            args = node.args
            signature = _empty_signature()
            signature["positional_only"] = [entry(a) for a in args.posonlyargs]
            signature["positional_or_keyword"] = [entry(a) for a in args.args]
            signature["var_positional"] = entry(args.vararg)
            signature["keyword_only"] = [entry(a) for a in args.kwonlyargs]
            signature["var_keyword"] = entry(args.kwarg)
            signature["returns"] = text(node.returns)
            found.append(signature)
    return found


def _empty_signature():
    return {"positional_only": [], "positional_or_keyword": [], "var_positional": None,
            "keyword_only": [], "var_keyword": None, "returns": None}


@pytest.fixture(scope="module")
def stub_source(site_dir):
    path = os.path.join(site_dir, STUB_PACKAGE, "__init__.pyi")
    assert os.path.isfile(path), "stub package not installed beside kestrin in " + site_dir
    with io.open(path, encoding="utf-8") as handle:
        return handle.read()


def test_stub_package_is_installed_and_recorded(library, site_dir, stub_source):
    # a stub-only package: nothing of it can be imported at run time
    assert sorted(os.listdir(os.path.join(site_dir, STUB_PACKAGE))) == ["__init__.pyi"]
    records = glob.glob(os.path.join(site_dir, "kestrin-*.dist-info", "RECORD"))
    assert len(records) == 1, records
    with io.open(records[0], encoding="utf-8") as handle:
        recorded = [line.split(",")[0] for line in handle]
    # recorded, so that uninstalling kestrin removes the stub too
    assert STUB_FILE in recorded
    assert os.path.basename(library) in recorded


MAIN_SIGNATURE = {
    "positional_only": [("input_info", "object")],
    "positional_or_keyword": [],
    "var_positional": None,
    "keyword_only": [],
    "var_keyword": None,
    "returns": "str",
}


READERS = [
    _signature_from_tokens,
    pytest.param(_signature_from_ast, marks=pytest.mark.skipif(
        sys.version_info < (3, 8), reason="the host's parser reads '/' from 3.8 on")),
]


@pytest.mark.parametrize("reader", READERS)
def test_stub_declares_main(stub_source, reader):
    assert reader(stub_source, "main") == [MAIN_SIGNATURE]


@pytest.mark.parametrize(
    "source, expected",
    [
        ("def main(a, /, b=1, *c, d: int, **e) -> None: ...\n",
         {"positional_only": [("a", None)], "positional_or_keyword": [("b", None)],
          "var_positional": ("c", None), "keyword_only": [("d", "int")],
          "var_keyword": ("e", None), "returns": "None"}),
        ("def main(x: typing.List[int], *, y) -> typing.Dict[str, int]: ...\n",
         {"positional_only": [], "positional_or_keyword": [("x", "typing.List[int]")],
          "var_positional": None, "keyword_only": [("y", None)],
          "var_keyword": None, "returns": "typing.Dict[str,int]"}),
        ("class C:\n    def main(self) -> str: ...\n", None),
    ],
)
@pytest.mark.parametrize("reader", READERS)
def test_stub_signature_reader(reader, source, expected):
    # both readers tell the parameter kinds apart and ignore methods of the
    # same name
    assert reader(source, "main") == ([expected] if expected else [])


def test_stub_parameters_match_the_runtime(stub_source):
    import kestrin

    runtime = list(inspect.signature(kestrin.main).parameters)
    (declared,) = _signature_from_tokens(stub_source, "main")
    names = [name for name, _ in declared["positional_only"] + declared["positional_or_keyword"]]
    assert runtime == names == ["input_info"]
