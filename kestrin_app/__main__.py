"""`python -m kestrin_app`: the same as the `kestrin-app` command."""

import sys

from kestrin_app.cli import main

if __name__ == "__main__":
    sys.exit(main())
