"""Reference application around the `kestrin` extension.

`kestrin` imports five modules of its application by their plain names:
`exceptions`, `clean`, `get_data`, `PCA_Test` and `config`.  This package
supplies small but working versions of them, kept as files in the folder
`outside/` (not a package).  Only the command of this package
(`kestrin_app.cli`) puts that folder on `sys.path`, and it puts it first, so
their generic names never land among the installed top-level modules.

The five files are thin: the work is done by the modules of this package,
which the five reach through ordinary `kestrin_app.*` imports:

- `errors`: the exception classes (`CleanError` and its kin);
- `settings`: where the database lives;
- `store`: the embedded SQLite database, created and seeded on first use;
- `seed`: the sample models and the rules of their time series;
- `registry`: model records as `kestrin` reads them;
- `conditions`: the condition language (tokenizer, parser, evaluator);
- `windows`: window times and sampling instants;
- `counting`: the cleaning service that counts samples;
- `explain`: what kestrin asked of the application in one evaluation, for
  `--explain` and the warning about windows without stored samples.
"""

__version__ = "1.0.0"

OUTSIDE_MODULES = ("exceptions", "clean", "get_data", "PCA_Test", "config")
