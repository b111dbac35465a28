"""Coverage of each model on each day of the stored span.

A day is a local calendar day: the window "D 00:00:00,D+1 00:00:00".  For
every model (its current version) and day, the table holds what
kestrin.main returns for that window: the expected and actual sample counts
and the coverage, a number or the text "Inf" when nothing was expected.
The first and last days of the stored span are partial, and show it in
their counts.

Both the dashboard and `kestrin-app report` draw from this table; the
evaluation itself is handed in (`evaluate`, normally kestrin.main), so this
module does no counting of its own.
"""

import datetime
import json
import threading

from kestrin_app import store
from kestrin_app.cleaning import registry, windows
from kestrin_app.store import settings

DAY = datetime.timedelta(days=1)


class Cell:
    """One model on one day."""

    __slots__ = ("model_id", "version", "day", "window", "expected", "actual", "coverage")

    def __init__(self, model_id, version, day, window, result):
        self.model_id = model_id
        self.version = version
        self.day = day
        self.window = window
        self.expected = result["expectedSampleNum"]
        self.actual = result["actualSampleNum"]
        self.coverage = result["load_coverage"]

    def coverage_text(self):
        if isinstance(self.coverage, (int, float)) and not isinstance(self.coverage, bool):
            return "%.2f" % self.coverage
        return str(self.coverage)

    def as_json(self):
        return {"model_id": self.model_id, "version": self.version,
                "day": self.day.isoformat(), "time": self.window,
                "expectedSampleNum": self.expected, "actualSampleNum": self.actual,
                "load_coverage": self.coverage}


class Model:
    __slots__ = ("model_id", "version", "name")

    def __init__(self, model_id, version, name):
        self.model_id = model_id
        self.version = version
        self.name = name

    def label(self):
        """How the faces name the model: "12 v1.0"."""
        return "%s v%s" % (self.model_id, self.version)


class CoverageTable:
    """models x days of Cells."""

    def __init__(self, models, days, cells, first_sample, last_sample):
        self.models = models
        self.days = days
        self.cells = cells  # {(model_id, day): Cell}
        self.first_sample = first_sample
        self.last_sample = last_sample

    def cell(self, model, day):
        return self.cells[(model.model_id, day)]

    def rows(self):
        """Every cell, model by model and day by day."""
        return [self.cell(model, day) for model in self.models for day in self.days]

    def as_json(self):
        return {
            "first_sample": self.first_sample,
            "last_sample": self.last_sample,
            "days": [day.isoformat() for day in self.days],
            "models": [{"model_id": m.model_id, "version": m.version, "name": m.name}
                       for m in self.models],
            "cells": [cell.as_json() for cell in self.rows()],
        }


def day_window(day):
    """The window text of a local calendar day."""
    return "%s 00:00:00,%s 00:00:00" % (day.isoformat(), (day + DAY).isoformat())


def stored_days(conn):
    """The local calendar days from the first to the last stored sample."""
    first, last = store.span(conn)
    first_day = datetime.datetime.fromtimestamp(first / 1000.0).date()
    last_day = datetime.datetime.fromtimestamp(last / 1000.0).date()
    days = []
    day = first_day
    while day <= last_day:
        days.append(day)
        day += DAY
    return days, first, last


def current_models(model_ids=None):
    """[Model] of the current versions, by id; `model_ids` picks some (in
    the order given), ModelNotFoundError for one the registry lacks."""
    records = [r for r in registry.all_models() if r["current"]]
    if model_ids is None:
        return [Model(r["model_id"], r["version"], r["name"]) for r in records]
    picked = []
    for model_id in model_ids:
        record = registry.current_model(model_id)
        if all(m.model_id != record["model_id"] for m in picked):
            picked.append(Model(record["model_id"], record["version"], record["name"]))
    return picked


def compute(evaluate, model_ids=None, last_days=None, progress=None):
    """The CoverageTable of the models (default: all) over the stored days
    (the last `last_days` of them when given).  `progress(done, total)` is
    called after each evaluation."""
    models = current_models(model_ids)
    with store.database() as conn:
        days, first, last = stored_days(conn)
    if last_days is not None:
        days = days[-last_days:] if last_days > 0 else []
    total = len(models) * len(days)
    cells = {}
    done = 0
    for model in models:
        for day in days:
            window = day_window(day)
            text = evaluate({"model_id": model.model_id, "version": model.version,
                             "time": window})
            cells[(model.model_id, day)] = Cell(model.model_id, model.version, day, window,
                                                json.loads(text))
            done += 1
            if progress is not None:
                progress(done, total)
    return CoverageTable(models, days, cells, windows.format_millis(first),
                         windows.format_millis(last))


_cache = {}
_cache_lock = threading.Lock()


def cached_table(evaluate):
    """The table of all models over all stored days, computed once per
    seeding of the database (in this process)."""
    with store.database() as conn:
        meta = store.info(conn)
    key = (settings.database_path(), meta.get("seeded_at_ms"), id(evaluate))
    with _cache_lock:
        table = _cache.get(key)
        if table is None:
            table = compute(evaluate)
            _cache.clear()
            _cache[key] = table
    return table
