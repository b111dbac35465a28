"""An `exceptions` module that lacks `CleanError`."""


class OtherError(Exception):
    pass
