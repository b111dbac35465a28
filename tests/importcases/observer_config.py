"""A `config` that watches kestrin's initialisation.

kestrin imports `config` last among the outside modules; this one then
imports kestrin itself and records, in observer_log.runs, the entry that
sys.modules held for "kestrin" at that moment, the module its own import
received and the names that module had."""
import sys

import observer_log

entry = sys.modules.get("kestrin")
error = None
try:
    import kestrin as received
except Exception as exc:  # recorded for the test
    received = None
    error = repr(exc)

observer_log.runs.append({
    "entry": entry,
    "received": received,
    "names": list(vars(received)) if received is not None else None,
    "error": error,
})
