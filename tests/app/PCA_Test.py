"""Stand-in for the application's model registry.

`models` maps a model id to its model record; a record may also be a
callable, called with the registry's arguments, or an exception instance to
raise. Every call is recorded in `calls` as (operation name, args, kwargs).
"""

calls = []
models = {}


def _lookup(name, model_id, args, kwargs):
    calls.append((name, args, kwargs))
    record = models[model_id]
    if isinstance(record, BaseException):
        raise record
    if callable(record):
        return record(*args)
    return record


def get_model_by_ID(*args, **kwargs):
    return _lookup("get_model_by_ID", args[0] if args else None, args, kwargs)


def get_model_by_id_and_version(*args, **kwargs):
    return _lookup("get_model_by_id_and_version", args[0] if args else None, args, kwargs)


def reset():
    del calls[:]
    models.clear()
