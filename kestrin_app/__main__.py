"""`python -m kestrin_app`: the same as the `kestrin-app` command."""

import sys

from kestrin_app.faces.cli import main

if __name__ == "__main__":
    sys.exit(main())
