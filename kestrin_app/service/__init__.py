"""The evaluation service (`evaluation`: kestrin.main wired to the
application, the check of a request) and what is built on it (`daily`: the
coverage of each model on each stored day).  The faces use these; nothing
here knows a face."""
