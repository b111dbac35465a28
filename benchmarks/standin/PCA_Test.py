"""The benchmark's model registry: prebuilt model records, returned as they
are, so a registry call costs one dict lookup.

Model 12 is the typical model: one point P1 with limits 0 and 50, unit "1"
and the alarm condition [P1]>=5. Models 10, 100, 1000, 10000 and 100000 have that
many points, P0, P1, ..., each with an integer lower limit and a float
upper limit, all of which is_number accepts.
"""


def _model(points, alarm):
    return {
        "pointInfo": points,
        "unit": "1",
        "alarmmodelset": {"alarmcondition": alarm},
    }


def _sized(count):
    points = [
        {"PointId": "P%d" % i, "Lower": i % 10, "Upper": 100.5 + i % 50}
        for i in range(count)
    ]
    return _model(points, "[P0]>=5 and [P1]<=90")


models = {12: _model([{"PointId": "P1", "Lower": 0, "Upper": 50}], "[P1]>=5")}
for _count in (10, 100, 1000, 10000, 100000):
    models[_count] = _sized(_count)
del _count


def get_model_by_ID(model_id):
    return models[model_id]


def get_model_by_id_and_version(model_id, version):
    return models[model_id]
