"""An outside module that fails while it runs: copied in place of the module
named in the message."""

raise LookupError("outside module failed: " + __name__)
