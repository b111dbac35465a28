"""Reference application around the `kestrin` extension.

`kestrin` imports five modules of its application by their plain names:
`exceptions`, `clean`, `get_data`, `PCA_Test` and `config`.  This package
supplies small but working versions of them, kept as files in the folder
`outside/` (not a package).  Only the evaluation service of this package
(`kestrin_app.service.evaluation`) puts that folder on `sys.path`, and it puts it first, so
their generic names never land among the installed top-level modules.

The five files are thin: the work is done by the sub-packages of this one,
which stand in floors, each importing only the floors below it:

- `faces`: the command line (`faces.cli`, which nothing else imports), the
  HTTP service and its gunicorn runner, the dashboard, the report, the chart;
- `service`: the evaluation service (`service.evaluation`: kestrin.main
  wired to the application, the check of a request) and the daily table;
- `cleaning`: what kestrin calls through `outside/`: the condition
  language, window times, the counting service, the registry, the limit
  test, the notes of one evaluation (`explain`);
- `store`: the one way to the data: `store.Database` owns every connection,
  `store.settings` says where the database lives, `store.seed` what a new
  one holds, `store.sqlite` the SQL;
- `errors`: the exception classes and the one vocabulary of users' mistakes.
"""

__version__ = "1.0.0"

OUTSIDE_MODULES = ("exceptions", "clean", "get_data", "PCA_Test", "config")
