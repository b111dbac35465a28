"""The faces of the application: the command line (`cli`, which nothing
else imports), the HTTP service (`web`) and its gunicorn runner
(`gunicorn_run`), the dashboard page (`dashboard`), the report (`report`)
and the chart both draw (`chart`)."""
