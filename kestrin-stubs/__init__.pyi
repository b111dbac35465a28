# Type information for the kestrin extension module, which has no Python
# source of its own for a type checker to read. It declares every name of
# the module's namespace that a user may touch; the module's own attributes
# (__name__, __doc__, __file__, ...) come with every module.
#
# main's one parameter is positional-only. It is spelled with two leading
# underscores, the spelling that every type checker reads (mypy 0.971 on
# CPython 3.6 included), rather than the "/" marker, which only the grammar
# of Python 3.8 and later knows.
import datetime as datetime
import json as json
from types import ModuleType
from typing import Any, Callable, Dict, Type

# Bound at import from the application's modules: what kestrin relies on of
# them, not their own types, which only the application knows.
CleanError: Type[BaseException]
get_clean_data_from_exa: Callable[..., Any]
get_data_from_database: Callable[..., Any]
is_number: Callable[..., Any]
PCA_Test: ModuleType
config: ModuleType

# An empty dict, as the module's doctest table.
__test__: Dict[str, Any]

def main(__input_info: object) -> str:
    """web interface"""
    ...
