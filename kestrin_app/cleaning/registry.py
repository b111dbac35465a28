"""The model registry: model records as kestrin reads them.

A model record is a new dict on every call:

    {"model_id": 12, "version": "1.0", "name": "...", "unit": "1",
     "pointInfo": [{"PointId": "P1", "Lower": 0, "Upper": 50}],
     "alarmmodelset": {"alarmcondition": "[P1]>=5"}}

A model without an alarm condition has an empty `alarmmodelset`, which makes
kestrin use its fixed strict condition "1==1".  `Lower` and `Upper` are what
the database stores: a number, a text or None.

A model id is an integer; a text of decimal digits names the same model.  A
version is a text, compared exactly.  An unknown model or version raises
ModelNotFoundError, whose message shows the id and version as the request
spelled them (see errors.shown).
"""

import functools

from kestrin_app import store
from kestrin_app.cleaning import explain
from kestrin_app.errors import ModelNotFoundError, ascii_digits, shown

# Model ids are SQLite integers: a number outside their range names no model.
_LARGEST_ID = 2 ** 63 - 1


def _model_number(model_id):
    """The model id as an integer; None for a whole number that no model can
    have (too large); ModelNotFoundError when it is no whole number."""
    if isinstance(model_id, int) and not isinstance(model_id, bool):
        number = model_id
    elif isinstance(model_id, str) and ascii_digits(model_id.strip()):
        core = model_id.strip().lstrip("0") or "0"
        if len(core) > len(str(_LARGEST_ID)):
            return None
        number = int(core)
    else:
        raise ModelNotFoundError("unknown model %s: a model id is a whole number"
                                 % shown(model_id))
    if not -_LARGEST_ID - 1 <= number <= _LARGEST_ID:
        return None
    return number


def _unknown(model_id):
    return ModelNotFoundError("unknown model %s" % shown(model_id))


def _record(conn, row):
    model_id, version, name, unit, alarm, _current = row
    points = [{"PointId": point_id, "Lower": lower, "Upper": upper}
              for point_id, lower, upper in store.model_points(conn, model_id, version)]
    alarm_set = {} if alarm is None else {"alarmcondition": alarm}
    return {"model_id": model_id, "version": version, "name": name, "unit": unit,
            "pointInfo": points, "alarmmodelset": alarm_set}


def _noted(lookup):
    """Note in explanations what `lookup` (model_id, version) found, or that
    it found nothing."""
    @functools.wraps(lookup)
    def noted(model_id, *version):
        try:
            record = lookup(model_id, *version)
        except ModelNotFoundError as error:
            explain.note(explain.ModelLookup(model_id, version[0] if version else None,
                                             None, error))
            raise
        explain.note(explain.ModelLookup(model_id, version[0] if version else None,
                                         record["version"]))
        return record
    return noted


@_noted
def current_model(model_id):
    """The record of the model's current version."""
    number = _model_number(model_id)
    if number is None:
        raise _unknown(model_id)
    with store.database() as conn:
        row = store.find_model(conn, number)
        if row is None:
            raise _unknown(model_id)
        return _record(conn, row)


@_noted
def model_version(model_id, version):
    """The record of that version of the model."""
    number = _model_number(model_id)
    if not isinstance(version, str):
        raise ModelNotFoundError("model %s has no version %s: a version is a text"
                                 % (shown(model_id), shown(version)))
    if number is None:
        raise _unknown(model_id)
    with store.database() as conn:
        row = store.find_model(conn, number, version)
        if row is None:
            known = [r[1] for r in store.model_rows(conn) if r[0] == number]
            if not known:
                raise _unknown(model_id)
            raise ModelNotFoundError("model %s has no version %s (it has %s)"
                                     % (shown(model_id), shown(version), ", ".join(known)))
        return _record(conn, row)


def all_models():
    """The records of every model version, by id and version, each with an
    extra key `current` telling whether it is the model's current version."""
    with store.database() as conn:
        records = []
        for row in store.model_rows(conn):
            record = _record(conn, row)
            record["current"] = bool(row[5])
            records.append(record)
        return records
