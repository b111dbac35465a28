"""The benchmark's `config`: kestrin imports it only for what importing it
does, and here importing it does nothing."""
