"""The README's example of an application of one's own: the program runs
with the installed kestrin and prints exactly what the README says it
prints."""
import io
import os
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
MARKER = "<!-- integrator-example: the tests run this program and compare what it prints with the block after it -->"


def fenced_blocks(text, count):
    """The contents of the first `count` fenced blocks of text, with the
    language word of each opening fence."""
    blocks = []
    rest = text
    for _ in range(count):
        opening = rest.index("```")
        language, _, rest = rest[opening + 3:].partition("\n")
        body, _, rest = rest.partition("```")
        blocks.append((language.strip(), body))
    return blocks


def readme_example():
    """(program, printed text) of the README's example."""
    with io.open(README, encoding="utf-8") as handle:
        text = handle.read()
    assert text.count(MARKER) == 1
    (language, program), (out_language, printed) = fenced_blocks(text.split(MARKER, 1)[1], 2)
    assert (language, out_language) == ("python", "text")
    return program, printed


@pytest.mark.parametrize("text, blocks", [
    ("intro\n```python\nprint(1)\n```\nsays\n```text\n1\n```\n",
     [("python", "print(1)\n"), ("text", "1\n")]),
    # a block may hold blank lines and indented text
    ("```python\nif x:\n\n    y()\n```\n```text\n```\n", [("python", "if x:\n\n    y()\n"), ("text", "")]),
])
def test_fenced_blocks(text, blocks):
    assert fenced_blocks(text, 2) == blocks


def test_the_readme_example_prints_what_the_readme_shows(tmp_path):
    if not os.path.isfile(README):
        pytest.skip("the tests run apart from the source tree: no README.md beside tests/")
    program, printed = readme_example()
    (tmp_path / "example.py").write_text(program)
    # a fresh interpreter, in a folder of its own: the stand-in modules of
    # the tests are nowhere on its path, only the example's own
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    process = subprocess.run([sys.executable, "example.py"], cwd=str(tmp_path), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True, timeout=120)
    assert (process.returncode, process.stderr) == (0, ""), process.stderr
    assert process.stdout == printed
    # the three calls: a result, a result with a refused first pass, the
    # registry's own KeyError
    assert process.stdout.count('{"expectedSampleNum": ') == 2
    assert '"load_coverage": "Inf"' in process.stdout
    assert process.stdout.endswith("KeyError (7, '9.9')\n")
