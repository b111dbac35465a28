"""The evaluation service (`evaluation`: kestrin.main wired to the
application, the check of a request), what is built on it (`daily`: the
coverage of each model on each stored day), and the data sets brought in
and taken out (`transfer`: import and export).  The faces use these;
nothing here knows a face."""
