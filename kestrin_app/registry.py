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
ModelNotFoundError.
"""

from kestrin_app import store
from kestrin_app.errors import ModelNotFoundError


def _model_number(model_id):
    if isinstance(model_id, bool):
        raise ModelNotFoundError("unknown model %r: a model id is a whole number" % (model_id,))
    if isinstance(model_id, int):
        return model_id
    if isinstance(model_id, str) and _ascii_digits(model_id):
        return int(model_id.strip())
    raise ModelNotFoundError("unknown model %r: a model id is a whole number" % (model_id,))


def _ascii_digits(text):
    core = text.strip()
    return bool(core) and all("0" <= ch <= "9" for ch in core)


def _record(conn, row):
    model_id, version, name, unit, alarm, _current = row
    points = [{"PointId": point_id, "Lower": lower, "Upper": upper}
              for point_id, lower, upper in store.model_points(conn, model_id, version)]
    alarm_set = {} if alarm is None else {"alarmcondition": alarm}
    return {"model_id": model_id, "version": version, "name": name, "unit": unit,
            "pointInfo": points, "alarmmodelset": alarm_set}


def current_model(model_id):
    """The record of the model's current version."""
    number = _model_number(model_id)
    with store.database() as conn:
        row = store.find_model(conn, number)
        if row is None:
            raise ModelNotFoundError("unknown model %r" % (model_id,))
        return _record(conn, row)


def model_version(model_id, version):
    """The record of that version of the model."""
    number = _model_number(model_id)
    if not isinstance(version, str):
        raise ModelNotFoundError("model %r has no version %r: a version is a text"
                                 % (model_id, version))
    with store.database() as conn:
        row = store.find_model(conn, number, version)
        if row is None:
            known = [r[1] for r in store.model_rows(conn) if r[0] == number]
            if not known:
                raise ModelNotFoundError("unknown model %r" % (model_id,))
            raise ModelNotFoundError("model %r has no version %r (it has %s)"
                                     % (model_id, version, ", ".join(known)))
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
