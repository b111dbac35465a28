"""Import and export: a user's own models, tags and samples.

`import_files` reads the files, checking every row, into a new data set
that the store puts in place of the live one in one step (`store.replace`,
the locked rebuild that `reseed` uses): nothing half-imported is ever
visible, and a failed import leaves the old data set as it was.
`export_files` writes the live data set in the same formats.

Three files, all UTF-8 (a byte order mark at the start is allowed):

Models (JSON): a list of model versions, each an object with exactly these
keys (every one required):

    [{"model_id": 12, "version": "1.0", "name": "unit 1 process point P1",
      "unit": "1", "alarm_condition": "[P1]>=5", "current": true,
      "points": [{"point_id": "P1", "lower": 0, "upper": 50}]}]

- `model_id`: a whole number (a JSON integer of at most 64 bits).
- `version`: a non-empty text, other than "v-test" (a request's version
  "v-test" asks for the current version, so no version can be named so).
- `name`, `unit`: texts.  kestrin compares `unit` with "1" to choose the
  loose condition of a request without `constraints`, which names the load
  tag of unit 1 or unit 2 (`QF_D1_10CCS:MW.OUT`, `QF_D2_20CCS:MW.OUT`).
- `alarm_condition`: null (no alarm condition) or a text in the condition
  language as the registry keeps it: kestrin doubles every "=" in it before
  the cleaning service reads it, so "[A]=0" and "[A]==0" both compare for
  equality.  It must read as a condition after that rewriting, and every tag
  it names must be known (below).
- `current`: true or false; exactly one version of each model is current.
- `points`: a list of {"point_id", "lower", "upper"}: `point_id` a known
  tag, each limit a number, a text or null, kept as it is (an integer stays
  an integer, 5.0 stays a float, "5" stays a text).  kestrin builds a range
  clause for a point only when both limits read as finite numbers.

A model id and version appear once.  Numbers must be finite; NaN and
Infinity are refused.

Tags (CSV, optional): a header `name,description,unit` and one row per tag.
A tag name is non-empty and holds no "[", "]", line break or NUL (the
condition language could not name it); each name appears once.  With a tags file,
every tag of the samples and the models must be in it; without one, the
known tags are those the samples name, with an empty description and unit.

Samples (CSV): a header `tag,timestamp,value` and one row per sample, one
line each.  Blank lines are skipped.

- `timestamp`: ISO 8601, `YYYY-MM-DDTHH:MM[:SS[.fff]]` ("T" or a blank
  between date and time; a date alone is midnight), followed by "Z" or an
  offset `+HH:MM`, `+HHMM` or `+HH` for a moment of that zone, or by nothing
  for local time, the application's convention (as windows are read: see
  `windows`).  Or epoch milliseconds: a whole number of ASCII digits with an
  optional "-".  The store keeps whole milliseconds: digits of a fraction
  beyond the third must be zeros.  Years 1 to 9999.
- `value`: a decimal number (`12`, `-3.5`, `.5`, `1e-05`: the numbers of the
  condition language).  An empty value or NaN (any case) is a missing value:
  the row is skipped and counted, as the application treats an instant
  without a sample.  Infinity, a number too large for a float, and any other
  text are errors.  -0 is stored as 0.
- The same tag at the same instant twice (whatever the spelling of the
  time): with the same number it is an exact duplicate, skipped and counted;
  with another number it is an error.

Every row is checked.  The first mistake ends the import with an error that
names the file, the line and the field, e.g.

    samples.csv, line 12, field timestamp: '2026-13-01 00:00' is refused as a time: ...

Export writes the same formats: models as indented JSON in order of model id
and version; tags by name; samples by tag name and time, timestamps in UTC
("2026-01-02T10:15:00Z", milliseconds only when there are some), values by
`repr` of their float, so that export, import and export again give the same
bytes.

The samples file is read in chunks of lines and never held whole, by a
process of its own while this one stores the chunks read so far.  A chunk is
checked by whole-chunk operations first (one cut at commas and line ends,
one `float` each, one test of the characters of all its values, each time
text read once) and, when anything in it is not plainly right, read again
line by line to name the first mistake exactly.
"""

import array
import bisect
import csv
import datetime
import functools
import io
import itertools
import json
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import traceback

from kestrin_app import store
from kestrin_app.cleaning import conditions, windows
from kestrin_app.cleaning.explain import NO_VERSION
from kestrin_app.errors import AppError, ConditionError, cut, kind, shown
from kestrin_app.store import seed

MODEL_KEYS = ("model_id", "version", "name", "unit", "alarm_condition", "current", "points")
POINT_KEYS = ("point_id", "lower", "upper")
TAG_HEADER = ["name", "description", "unit"]
SAMPLE_HEADER = ["tag", "timestamp", "value"]

_LARGEST = 2 ** 63 - 1
# How much of the samples file is read and checked at once (bytes).
CHUNK_BYTES = 1 << 20
# The characters of a value that needs no closer look (with float() reading it).
_NUMBER_CHARACTERS = "0123456789.+-eE"
_MISSING = frozenset(("", "nan"))
_NOT_IN_TAG = "[]\r\n\0"
_CACHE_LIMIT = 100000


class TransferError(AppError):
    """A file that cannot be imported (or written): names the file, the line
    and the field."""

    def __init__(self, path, line, field, what):
        where = cut(path, 200)
        if line is not None:
            where += ", line %d" % line
        if field is not None:
            where += ", field %s" % field
        AppError.__init__(self, "%s: %s" % (where, what))
        self.what = what
        self.path = path
        self.line = line
        self.field = field


# -- times --------------------------------------------------------------------

_EPOCH = datetime.datetime(1970, 1, 1)
_FIRST_MS = int((datetime.datetime(1, 1, 1) - _EPOCH).total_seconds()) * 1000
_LAST_MS = int((datetime.datetime(9999, 12, 31, 23, 59, 59) - _EPOCH).total_seconds()) * 1000 + 999
_HOUR_MS = 3600000

_DATE = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})\Z")
_HOUR = re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})[T ]([0-9]{2})\Z")
_TAIL = re.compile(r":([0-9]{2})(?::([0-9]{2})(?:\.([0-9]+))?)?"
                   r"(Z|[+-][0-9]{2}(?::?[0-9]{2})?)?\Z")
_EPOCH_DIGITS = re.compile(r"-?[0-9]+\Z")


class _TimeError(ValueError):
    pass


def _zone_ms(text):
    """The offset of a zone suffix in ms east of UTC; None for none."""
    if not text:
        return None
    if text == "Z":
        return 0
    digits = text[1:].replace(":", "")
    hours, minutes = int(digits[:2]), int(digits[2:] or "0")
    if hours > 23 or minutes > 59:
        raise _TimeError("its zone offset %s is out of range" % text)
    offset = (hours * 60 + minutes) * 60000
    return -offset if text[0] == "-" else offset


def _tail(text):
    """(ms into the hour, zone offset or None) of what follows the hour."""
    match = _TAIL.match(text)
    if match is None:
        raise _TimeError("")
    minutes, seconds, fraction, zone = match.groups()
    if int(minutes) > 59 or (seconds is not None and int(seconds) > 59):
        raise _TimeError("its minutes or seconds are out of range")
    within = int(minutes) * 60000 + int(seconds or 0) * 1000
    if fraction:
        if fraction[3:].strip("0"):
            raise _TimeError("it is finer than a millisecond, and times are kept in whole "
                             "milliseconds")
        within += int((fraction + "00")[:3])
    return within, _zone_ms(zone)


def _moment(year, month, day, hour=0):
    try:
        return datetime.datetime(int(year), int(month), int(day), int(hour))
    except ValueError as error:
        raise _TimeError("it is no date and hour of the calendar (%s)" % error)


def _utc_ms(moment):
    delta = moment - _EPOCH
    return (delta.days * 86400 + delta.seconds) * 1000


def _local_ms(moment):
    try:
        return windows.to_millis(moment)
    except Exception:
        raise _TimeError("it lies outside the range this system can place in local time")


class _Hour(object):
    """What a timestamp's first 13 characters ("YYYY-MM-DDTHH") give: the
    hour as UTC and as local time, ms (local None when the local offset
    changes within the hour: such times are converted one by one)."""

    __slots__ = ("moment", "utc", "local")

    def __init__(self, moment):
        self.moment = moment
        self.utc = _utc_ms(moment)
        try:
            start = _local_ms(moment)
            end = _local_ms(moment + datetime.timedelta(minutes=59, seconds=59,
                                                        microseconds=999000))
        except _TimeError:
            start = end = None
        self.local = start if start is not None and end - start == _HOUR_MS - 1 else None


class TimeReader(object):
    """Reads timestamps into epoch ms, remembering the hours and the rest of
    the texts it has read, so that a repeated hour or minute costs two
    look-ups."""

    def __init__(self):
        self.hours = {}
        self.tails = {}

    def __call__(self, text):
        """Epoch ms of a timestamp; _TimeError when it is none."""
        if text[4:5] != "-":
            if _EPOCH_DIGITS.match(text) is None:
                raise _TimeError("")
            if len(text) > 20:  # no int() of a text of any length
                raise _TimeError("it lies outside the years 1 to 9999")
            value = int(text)
            if not _FIRST_MS <= value <= _LAST_MS:
                raise _TimeError("it lies outside the years 1 to 9999")
            return value
        try:
            hour = self.hours[text[:13]]
            within, zone = self.tails[text[13:]]
        except KeyError:
            return self._read(text)
        if zone is not None:
            value = hour.utc + within - zone
        elif hour.local is not None:
            value = hour.local + within
        else:
            return self._read(text)
        if not _FIRST_MS <= value <= _LAST_MS:
            raise _TimeError("it lies outside the years 1 to 9999")
        return value

    def _read(self, text):
        match = _DATE.match(text)
        if match is not None:
            hour, within, zone = _Hour(_moment(*match.groups())), 0, None
        else:
            key, rest = text[:13], text[13:]
            match = _HOUR.match(key)
            if match is None:
                raise _TimeError("")
            hour = self.hours.get(key)
            if hour is None:
                hour = _Hour(_moment(*match.groups()))
                if len(self.hours) >= _CACHE_LIMIT:
                    self.hours.clear()
                self.hours[key] = hour
            found = self.tails.get(rest)
            if found is None:
                found = _tail(rest)
                if len(self.tails) >= _CACHE_LIMIT:
                    self.tails.clear()
                self.tails[rest] = found
            within, zone = found
        if zone is not None:
            value = hour.utc + within - zone
        elif hour.local is not None:
            value = hour.local + within
        else:
            value = _local_ms(hour.moment + datetime.timedelta(milliseconds=within))
        if not _FIRST_MS <= value <= _LAST_MS:
            raise _TimeError("it lies outside the years 1 to 9999")
        return value


def time_problem(text, error):
    reason = str(error)
    if not reason:
        return ("%s is not a time (expected ISO 8601 such as 2026-01-02T10:15:00, with Z or an "
                "offset such as +01:00 or none for local time, or epoch milliseconds)"
                % shown(text))
    return "%s is refused as a time: %s" % (shown(text), reason)


class TimeWriter(object):
    """Epoch ms as the UTC text export writes: 2026-01-02T10:15:00Z, with
    .fff when the milliseconds are not 0."""

    def __init__(self):
        self.hours = {}

    def __call__(self, value):
        hour, within = divmod(value, _HOUR_MS)
        prefix = self.hours.get(hour)
        if prefix is None:
            moment = _EPOCH + datetime.timedelta(milliseconds=hour * _HOUR_MS)
            prefix = moment.strftime("%Y-%m-%dT%H:")
            if moment.year < 1000:  # strftime does not pad the year everywhere
                prefix = "%04d%s" % (moment.year, prefix[prefix.index("-"):])
            if len(self.hours) >= _CACHE_LIMIT:
                self.hours.clear()
            self.hours[hour] = prefix
        minutes, rest = divmod(within, 60000)
        seconds, millis = divmod(rest, 1000)
        if millis:
            return "%s%02d:%02d.%03dZ" % (prefix, minutes, seconds, millis)
        return "%s%02d:%02dZ" % (prefix, minutes, seconds)


# -- values -------------------------------------------------------------------

def read_value(text):
    """The float a value field holds; None for a missing value (empty or
    NaN); ValueError with the reason for anything else."""
    if text.lower() in _MISSING:
        return None
    value = conditions.parse_number(text)
    if value is None or text.strip(conditions.BLANKS) != text:
        try:
            spelled = float(text)
        except ValueError:
            spelled = None
        if spelled is not None and math.isinf(spelled):
            raise ValueError("%s is not a finite number" % shown(text))
        raise ValueError("%s is not a number" % shown(text))
    return value


def tag_name_problem(name):
    """Why `name` cannot be a tag name, or None."""
    if not name:
        return "a tag name cannot be empty"
    for ch in _NOT_IN_TAG:
        if ch in name:
            return ("the tag name %s holds %r, which the condition language cannot put in a "
                    "tag name" % (shown(name), ch))
    return None


# -- reading CSV ----------------------------------------------------------------

def _open_binary(path):
    try:
        return io.open(path, "rb")
    except (OSError, IOError) as error:
        raise TransferError(path, None, None, "cannot be read: %s"
                            % (error.strerror or error))


def _decoded_line(path, number, data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise TransferError(path, number, None, "is not UTF-8 text (byte 0x%02x at column %d)"
                            % (data[error.start], error.start + 1))


def _line_fields(path, number, data):
    """The fields of one line of a CSV file (bytes), None for a blank line;
    TransferError for a line that is no UTF-8 text or no CSV row."""
    text = _decoded_line(path, number, data)
    if not text.strip():
        return None
    if "\0" in text:
        raise TransferError(path, number, None, "holds a NUL character at column %d"
                            % (text.index("\0") + 1))
    return _csv_row(path, number, text)


def _csv_row(path, number, text):
    """The fields of one line; TransferError for a line that is no CSV row."""
    try:
        rows = list(csv.reader([text], strict=True))
    except csv.Error as error:
        raise TransferError(path, number, None, "is not a CSV row: %s" % error)
    if len(rows) != 1:
        raise TransferError(path, number, None, "is not one CSV row (a quoted field must "
                                                "end on its own line)")
    return rows[0]


def _header(path, data, expected):
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    text = _decoded_line(path, 1, data)
    if not text.strip():
        raise TransferError(path, 1, None, "is empty: the file must start with the header %s"
                            % ",".join(expected))
    fields = _csv_row(path, 1, text)
    if fields != expected:
        raise TransferError(path, 1, None, "the header must be %s, not %s"
                            % (",".join(expected), shown(text.rstrip("\r\n"))))


def read_tags(path):
    """[(line, name, description, unit), ...] of a tags file, checked."""
    with _open_binary(path) as handle:
        try:
            lines = handle.readlines()
        except (OSError, IOError) as error:
            raise TransferError(path, None, None, "cannot be read: %s"
                                % (error.strerror or error))
    _header(path, lines[0] if lines else b"", TAG_HEADER)
    found = []
    seen = {}
    for number, data in enumerate(lines[1:], 2):
        fields = _line_fields(path, number, data)
        if fields is None:
            continue
        if len(fields) != 3:
            raise TransferError(path, number, None, "has %d fields; a tag row has 3 (%s)"
                                % (len(fields), ",".join(TAG_HEADER)))
        name, description, unit = fields
        problem = tag_name_problem(name)
        if problem:
            raise TransferError(path, number, "name", problem)
        if name in seen:
            raise TransferError(path, number, "name", "the tag %s is already on line %d"
                                % (shown(name), seen[name]))
        seen[name] = number
        found.append((number, name, description, unit))
    return found


# -- reading JSON with lines ------------------------------------------------------

class _Node(object):
    """A JSON value and the line it starts on."""

    __slots__ = ("value", "line")

    def __init__(self, value, line):
        self.value = value
        self.line = line


class _JsonReader(object):
    """A JSON reader that remembers the line of every value.  Objects become
    dicts of key to _Node, lists lists of _Node, everything else stays what
    json gives."""

    _BLANK = re.compile(r"[ \t\n\r]*")

    def __init__(self, path, text):
        self.path = path
        self.text = text
        self.breaks = [match.start() for match in re.finditer("\n", text)]
        self.scalar = json.JSONDecoder(parse_constant=self._constant)
        self.at = 0

    def line(self, index):
        return bisect.bisect_left(self.breaks, index) + 1

    def _constant(self, name):
        raise TransferError(self.path, self.line(self.at), None,
                            "%s is no JSON value: every number must be finite" % name)

    def fail(self, index, what):
        raise TransferError(self.path, self.line(index), None, "is not valid JSON: %s" % what)

    def blank(self, index):
        return self._BLANK.match(self.text, index).end()

    def scalar_at(self, index):
        """(text, number, true, false or null at index, the index after it)."""
        self.at = index
        try:
            return self.scalar.raw_decode(self.text, index)
        except ValueError as error:
            self.fail(index, getattr(error, "msg", None) or str(error))

    def document(self):
        index = self.blank(0)
        node, index = self.value(index, 0)
        index = self.blank(index)
        if index != len(self.text):
            self.fail(index, "more text after the end of the value")
        return node

    def value(self, index, depth):
        if depth > 100:
            self.fail(index, "nested deeper than 100 levels")
        text = self.text
        line = self.line(index)
        if index >= len(text):
            self.fail(index, "the file ends where a value should be")
        ch = text[index]
        if ch == "{":
            found = {}
            index = self.blank(index + 1)
            if text.startswith("}", index):
                return _Node(found, line), index + 1
            while True:
                if not text.startswith('"', index):
                    self.fail(index, "expected a key in double quotes")
                key_line = self.line(index)
                key, index = self.scalar_at(index)
                if key in found:
                    raise TransferError(self.path, key_line, None,
                                        "the key %s appears twice in one object" % shown(key))
                index = self.blank(index)
                if not text.startswith(":", index):
                    self.fail(index, "expected ':' after a key")
                found[key], index = self.value(self.blank(index + 1), depth + 1)
                index = self.blank(index)
                if text.startswith("}", index):
                    return _Node(found, line), index + 1
                if not text.startswith(",", index):
                    self.fail(index, "expected ',' or '}'")
                index = self.blank(index + 1)
        if ch == "[":
            items = []
            index = self.blank(index + 1)
            if text.startswith("]", index):
                return _Node(items, line), index + 1
            while True:
                item, index = self.value(index, depth + 1)
                items.append(item)
                index = self.blank(index)
                if text.startswith("]", index):
                    return _Node(items, line), index + 1
                if not text.startswith(",", index):
                    self.fail(index, "expected ',' or ']'")
                index = self.blank(index + 1)
        value, end = self.scalar_at(index)
        if isinstance(value, float) and not math.isfinite(value):
            raise TransferError(self.path, line, None, "the number %s is too large"
                                % cut(text[index:end], 40))
        return _Node(value, line), end


def _read_json(path):
    try:
        with io.open(path, "rb") as handle:
            data = handle.read()
    except (OSError, IOError) as error:
        raise TransferError(path, None, None, "cannot be read: %s" % (error.strerror or error))
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise TransferError(path, line, None, "is not UTF-8 text (byte 0x%02x)"
                            % data[error.start])
    return _JsonReader(path, text).document()


# -- models -------------------------------------------------------------------------

class ModelVersion(object):
    """A model version read from a models file, with the lines of its parts."""

    __slots__ = ("model_id", "version", "name", "unit", "alarm", "current", "points",
                 "line", "lines", "point_lines", "alarm_tags")


def kestrin_alarm_text(alarm):
    """The alarm condition as the cleaning service receives it from kestrin:
    every "=" doubled, then ">=" and "<=" back to ">" and "<" of the doubled
    forms, line feeds as blanks."""
    return alarm.replace("=", "==").replace(">=", ">").replace("<=", "<").replace("\n", " ")


def _whole_number(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _limit(path, node, field):
    value = node.value
    if value is None or isinstance(value, (str, float)):
        return value
    if _whole_number(value):
        if not -_LARGEST - 1 <= value <= _LARGEST:
            raise TransferError(path, node.line, field,
                                "%s does not fit in 64 bits" % shown(value))
        return value
    raise TransferError(path, node.line, field,
                        "a limit is a number, a text or null, not %s" % kind(value))


def _record(path, node, keys, what, field_prefix):
    if not isinstance(node.value, dict):
        raise TransferError(path, node.line, field_prefix.rstrip(".") or None,
                            "%s must be an object, not %s" % (what, _kind_of(node.value)))
    record = node.value
    for key in record:
        if key not in keys:
            raise TransferError(path, record[key].line, field_prefix + key,
                                "unknown key in %s (the keys are %s)"
                                % (what, ", ".join(keys)))
    for key in keys:
        if key not in record:
            raise TransferError(path, node.line, field_prefix + key,
                                "%s has no %s" % (what, key))
    return record


def _kind_of(value):
    if isinstance(value, _Node):
        value = value.value
    return kind(value)


def _text(path, record, key, field, nonempty=False):
    node = record[key]
    if not isinstance(node.value, str):
        raise TransferError(path, node.line, field, "must be a text, not %s"
                            % _kind_of(node.value))
    if nonempty and not node.value:
        raise TransferError(path, node.line, field, "must not be empty")
    return node.value


def read_models(path):
    """[ModelVersion, ...] of a models file, checked in itself (the tags it
    names are checked by `check_model_tags`)."""
    root = _read_json(path)
    if not isinstance(root.value, list):
        raise TransferError(path, root.line, None, "a models file holds a list of model "
                            "versions, not %s" % _kind_of(root.value))
    if not root.value:
        raise TransferError(path, root.line, None, "the list of model versions is empty")
    models = []
    seen = {}
    for number, node in enumerate(root.value):
        prefix = "[%d]." % number
        record = _record(path, node, MODEL_KEYS, "a model version", prefix)
        model = ModelVersion()
        model.line = node.line
        model.lines = {key: record[key].line for key in record}
        id_node = record["model_id"]
        if not _whole_number(id_node.value):
            raise TransferError(path, id_node.line, prefix + "model_id",
                                "a model id is a whole number such as 12, not %s"
                                % shown(id_node.value))
        if not -_LARGEST - 1 <= id_node.value <= _LARGEST:
            raise TransferError(path, id_node.line, prefix + "model_id",
                                "%s does not fit in 64 bits" % shown(id_node.value))
        model.model_id = id_node.value
        model.version = _text(path, record, "version", prefix + "version", nonempty=True)
        if model.version == NO_VERSION:
            raise TransferError(path, record["version"].line, prefix + "version",
                                "a request's version %s asks for the current version, so no "
                                "model version can be called so" % shown(NO_VERSION))
        key = (model.model_id, model.version)
        if key in seen:
            raise TransferError(path, model.lines["version"], prefix + "version",
                                "model %d version %s is already on line %d"
                                % (model.model_id, shown(model.version), seen[key]))
        seen[key] = model.lines["version"]
        model.name = _text(path, record, "name", prefix + "name")
        model.unit = _text(path, record, "unit", prefix + "unit")
        alarm_node = record["alarm_condition"]
        model.alarm = alarm_node.value
        model.alarm_tags = []
        if model.alarm is not None:
            if not isinstance(model.alarm, str):
                raise TransferError(path, alarm_node.line, prefix + "alarm_condition",
                                    "must be a condition text or null, not %s"
                                    % _kind_of(model.alarm))
            try:
                condition = conditions.parse(kestrin_alarm_text(model.alarm))
            except ConditionError as error:
                raise TransferError(path, alarm_node.line, prefix + "alarm_condition",
                                    "%s (as kestrin hands it to the cleaning service, every "
                                    "'=' doubled)" % error)
            model.alarm_tags = condition.tag_names()
        current_node = record["current"]
        if current_node.value is not True and current_node.value is not False:
            raise TransferError(path, current_node.line, prefix + "current",
                                "must be true or false, not %s" % shown(current_node.value))
        model.current = current_node.value
        points_node = record["points"]
        if not isinstance(points_node.value, list):
            raise TransferError(path, points_node.line, prefix + "points",
                                "must be a list of points, not %s" % _kind_of(points_node.value))
        model.points = []
        model.point_lines = []
        for position, point_node in enumerate(points_node.value):
            point_prefix = "%spoints[%d]." % (prefix, position)
            point = _record(path, point_node, POINT_KEYS, "a point", point_prefix)
            point_id = _text(path, point, "point_id", point_prefix + "point_id", nonempty=True)
            model.point_lines.append(point["point_id"].line)
            model.points.append((point_id,
                                 _limit(path, point["lower"], point_prefix + "lower"),
                                 _limit(path, point["upper"], point_prefix + "upper")))
        models.append(model)
    _check_current(path, models)
    return models


def _check_current(path, models):
    current = {}
    first = {}
    for number, model in enumerate(models):
        first.setdefault(model.model_id, (number, model))
        if model.current:
            if model.model_id in current:
                raise TransferError(path, model.lines["current"], "[%d].current" % number,
                                    "model %d has two current versions: %s (line %d) and %s"
                                    % (model.model_id, shown(current[model.model_id].version),
                                       current[model.model_id].line, shown(model.version)))
            current[model.model_id] = model
    for model_id in sorted(first):
        if model_id not in current:
            number, model = first[model_id]
            raise TransferError(path, model.lines["current"], "[%d].current" % number,
                                "model %d has no current version: exactly one of its versions "
                                "must have \"current\": true" % model_id)


def check_model_tags(path, models, known, where):
    """Refuse a model whose points or alarm condition name a tag outside
    `known`; `where` says where the known tags come from."""
    for number, model in enumerate(models):
        for position, (point_id, _lower, _upper) in enumerate(model.points):
            if point_id not in known:
                raise TransferError(path, model.point_lines[position],
                                    "[%d].points[%d].point_id" % (number, position),
                                    "unknown tag %s (%s)" % (shown(point_id), where))
        for name in model.alarm_tags:
            if name not in known:
                raise TransferError(path, model.lines["alarm_condition"],
                                    "[%d].alarm_condition" % number,
                                    "unknown tag %s in the alarm condition (%s)"
                                    % (shown(name), where))


# -- samples ---------------------------------------------------------------------------

class ImportSummary(object):
    """What an import read."""

    def __init__(self):
        self.samples = 0
        self.duplicates = 0
        self.missing = 0
        self.first = None
        self.last = None
        self.tags = 0
        self.models = 0
        # (model id, tag) of the model versions whose default loose
        # condition names a tag that was not imported
        self.no_load_tag = []


def default_load_tag(unit):
    """The tag of the loose condition kestrin uses for a model of `unit`
    when a request has no constraints ("[TAG]>100")."""
    return seed.LOAD_TAG_UNIT_1 if unit == "1" else seed.LOAD_TAG_UNIT_2


def _columns(lines):
    """The three columns of a chunk of lines, or None when some line is not
    plainly a row of three fields (the careful reading then says why).

    A chunk without quotes is cut at its commas and line ends, which is what
    the csv module does with such lines; one with quotes goes through it."""
    data = b"".join(lines)
    if b"\0" in data:
        return None
    if b'"' in data:
        try:
            rows = list(csv.reader(map(bytes.decode, lines), strict=True))
        except (UnicodeDecodeError, csv.Error):
            return None
        if len(rows) != len(lines) or set(map(len, rows)) != {3}:
            return None
        return tuple(zip(*rows))
    if set(map(bytes.count, lines, itertools.repeat(b","))) != {2}:
        return None
    if not data.endswith(b"\n"):
        data += b"\n"  # the last line of the file
    if b"\r" in data:
        data = data.replace(b"\r\n", b"\n")
        if b"\r" in data:
            return None
    try:
        fields = data.decode("utf-8").replace("\n", ",").split(",")
    except UnicodeDecodeError:
        return None
    if len(fields) != 3 * len(lines) + 1:
        return None  # a line break that is not a line end
    return fields[0:-1:3], fields[1::3], fields[2::3]


class SampleReader(object):
    """Reads a samples file in chunks, checking every row.

    `known` maps the tag names of a tags file to their numbers; None takes
    in every tag the samples name (numbered from 0 as they come).  Each
    chunk is a Chunk."""

    def __init__(self, path, known=None, tags_path=None):
        self.path = path
        self.tags_path = tags_path
        self.fixed = known is not None
        self.ids = dict(known or {})
        self.new = []
        self.missing = 0
        self.times = TimeReader()

    def tag_id(self, name, line):
        if self.fixed:
            problem = tag_name_problem(name)
            raise TransferError(self.path, line, "tag", problem or "unknown tag %s (not in %s)"
                                % (shown(name), cut(self.tags_path, 200)))
        problem = tag_name_problem(name)
        if problem:
            raise TransferError(self.path, line, "tag", problem)
        ident = self.ids[name] = len(self.ids)
        self.new.append(name)
        return ident

    def chunks(self):
        path = self.path
        with _open_binary(path) as handle:
            try:
                total = os.fstat(handle.fileno()).st_size
            except OSError:
                total = 0
            first = handle.readline()
            _header(path, first, SAMPLE_HEADER)
            done = len(first)
            line = 2
            while True:
                try:
                    lines = handle.readlines(CHUNK_BYTES)
                except (OSError, IOError) as error:
                    raise TransferError(path, line, None, "cannot be read: %s"
                                        % (error.strerror or error))
                if not lines:
                    break
                chunk = self._chunk(lines, line)
                line += len(lines)
                done += sum(map(len, lines))
                chunk.new, self.new = self.new, []
                chunk.missing, self.missing = self.missing, 0
                chunk.done, chunk.total = done, total
                yield chunk

    def _chunk(self, lines, first_line):
        """The chunk of these lines: read fast when every line is plainly
        right, else carefully."""
        columns = _columns(lines)
        if columns is None:
            return self._careful(lines, first_line)
        names, stamps, values = columns
        ids = self.ids
        new = set(names).difference(ids)
        if new:
            if self.fixed or any(map(tag_name_problem, new)):
                return self._careful(lines, first_line)  # to name the first mistake
            for number, name in enumerate(names, first_line):
                if name in new:
                    new.discard(name)
                    self.tag_id(name, number)
        try:
            numbers = list(map(float, values))
            # rows in time order name each instant once per tag: read each
            # text once
            seen = dict.fromkeys(stamps)
            if 2 * len(seen) <= len(stamps):
                times = self.times
                for stamp in seen:
                    seen[stamp] = times(stamp)
                moments = list(map(seen.__getitem__, stamps))
            else:
                moments = list(map(self.times, stamps))
        except ValueError:
            return self._careful(lines, first_line)
        if "".join(values).strip(_NUMBER_CHARACTERS) or not all(map(math.isfinite, numbers)):
            return self._careful(lines, first_line)
        return Chunk(list(map(ids.__getitem__, names)), moments, numbers,
                     range(first_line, first_line + len(lines)))

    def _careful(self, lines, first_line):
        path = self.path
        tags, moments, values, numbers = [], [], [], []
        for number, data in enumerate(lines, first_line):
            fields = _line_fields(path, number, data)
            if fields is None:
                continue
            if len(fields) != 3:
                field = SAMPLE_HEADER[len(fields)] if len(fields) < 3 else None
                raise TransferError(path, number, field,
                                    "the line has %d fields; a sample has 3 (%s)"
                                    % (len(fields), ",".join(SAMPLE_HEADER)))
            name, stamp, value_text = fields
            tag = self.ids.get(name)
            if tag is None:
                tag = self.tag_id(name, number)
            try:
                moment = self.times(stamp)
            except _TimeError as error:
                raise TransferError(path, number, "timestamp", time_problem(stamp, error))
            try:
                value = read_value(value_text)
            except ValueError as error:
                raise TransferError(path, number, "value", str(error))
            if value is None:
                self.missing += 1
                continue
            tags.append(tag)
            moments.append(moment)
            values.append(value)
            numbers.append(number)
        return Chunk(tags, moments, values, numbers)


class Chunk(object):
    """Rows of a samples file as three columns (tag numbers, epoch ms,
    values), the line of each row, and what the reader counted on the way:
    tags first named in it, rows without a value, bytes read of all."""

    def __init__(self, tags, moments, values, lines, low=None, high=None):
        self.tags = tags
        self.moments = moments
        self.values = values
        self.lines = lines
        if low is None and moments:
            low, high = min(moments), max(moments)
        self.low = low
        self.high = high
        self.new = []
        self.missing = 0
        self.done = self.total = 0

    def packed(self):
        """The chunk as bytes: the length of a JSON head, the head, and the
        three columns as machine words."""
        lines = self.lines
        if isinstance(lines, range):
            lines = {"from": lines.start, "to": lines.stop}
        head = json.dumps({"rows": len(self.values), "lines": lines, "low": self.low,
                           "high": self.high, "new": self.new,
                           "missing": self.missing, "done": self.done,
                           "total": self.total}).encode("utf-8")
        return b"".join((_HEAD.pack(len(head)), head, array.array("q", self.tags).tobytes(),
                         array.array("q", self.moments).tobytes(),
                         array.array("d", self.values).tobytes()))

    @classmethod
    def unpacked(cls, data):
        size = _HEAD.unpack_from(data)[0]
        start = _HEAD.size + size
        head = json.loads(data[_HEAD.size:start].decode("utf-8"))
        lines = head["lines"]
        if isinstance(lines, dict):
            lines = range(lines["from"], lines["to"])
        columns = []
        for code in ("q", "q", "d"):
            column = array.array(code)
            end = start + head["rows"] * column.itemsize
            column.frombytes(data[start:end])
            columns.append(column)
            start = end
        chunk = cls(columns[0], columns[1], columns[2], lines, head["low"], head["high"])
        chunk.new, chunk.missing = head["new"], head["missing"]
        chunk.done, chunk.total = head["done"], head["total"]
        return chunk


_HEAD = struct.Struct("<I")


# -- the reading process ------------------------------------------------------------
#
# The samples are read and checked in a process of their own while this one
# stores what it has read so far: the reading and checking, in Python, takes
# about half as long as the storing in SQLite, and runs beside it.  The
# reader sends its chunks through a pipe as frames: a kind (Chunk, Error,
# Failure, Done) and the length of what follows.

_FRAME = struct.Struct("<cQ")
EXIT_INTERRUPTED = 130


def _send(stream, kind_, payload):
    stream.write(_FRAME.pack(kind_, len(payload)))
    stream.write(payload)


def reader_main(samples_path, tags_path):
    """The reading process: read the samples file and write its chunks on
    stdout; its first mistake ends it."""
    stream = sys.stdout.buffer
    try:
        known = None
        if tags_path:
            known = {name: number for number, (_line, name, _d, _u)
                     in enumerate(read_tags(tags_path))}
        for chunk in SampleReader(samples_path, known, tags_path).chunks():
            _send(stream, b"C", chunk.packed())
        _send(stream, b"D", b"")
    except TransferError as error:
        _send(stream, b"E", json.dumps([error.path, error.line, error.field,
                                        error.what]).encode("utf-8"))
    except KeyboardInterrupt:
        sys.exit(EXIT_INTERRUPTED)
    except Exception:
        _send(stream, b"F", traceback.format_exc().encode("utf-8", "replace"))
    stream.flush()


class _ReadingProcess(object):
    """The reading process of a samples file and the chunks it sends."""

    def __init__(self, samples_path, tags_path):
        package = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        # the package that this one is, whatever the current folder holds
        code = ("import sys; sys.path[0:1] = [%r]; from kestrin_app.service import transfer; "
                "transfer.reader_main(*sys.argv[1:])" % package)
        # what it says on stderr is read only when it fails: a file, which
        # never fills up as a pipe would
        self.errors = tempfile.TemporaryFile()
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-c", code, samples_path, tags_path or ""],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.errors)
        except OSError as error:
            self.errors.close()
            raise AppError("cannot start the reading of the samples with %s: %s"
                           % (sys.executable, error.strerror or error))

    def chunks(self):
        stream = self.process.stdout
        while True:
            head = stream.read(_FRAME.size)
            if len(head) != _FRAME.size:
                self._failed("it stopped before the end of the file")
            kind_, length = _FRAME.unpack(head)
            payload = stream.read(length)
            if len(payload) != length:
                self._failed("it ended in the middle of a chunk")
            if kind_ == b"C":
                yield Chunk.unpacked(payload)
            elif kind_ == b"D":
                return
            elif kind_ == b"E":
                raise TransferError(*json.loads(payload.decode("utf-8")))
            else:
                self._failed(payload.decode("utf-8", "replace"))

    def _failed(self, what):
        self.close()
        self.errors.seek(0)
        errors = self.errors.read().decode("utf-8", "replace").strip()
        raise AppError("the reading of the samples failed: %s" % cut(errors or what, 2000))

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.close()
        self.errors.close()
        return False


def load(models_path, samples_path, tags_path, sink, progress=None):
    """Read the three files (tags_path may be None), checking every row, into
    `sink`, which offers:

        add_tag(name, description, unit) -> tag id
        add_samples(rows) -> how many of the rows (tag id, epoch ms, value)
            it stored: a row whose tag and instant are stored already is
            left out
        stored_value(tag id, epoch ms) -> the value stored there
        add_model(model_id, version, name, unit, alarm, current, points)
        finish(first_ms, last_ms)

    and return an ImportSummary.  The first mistake raises TransferError;
    the sink is then to be thrown away."""
    summary = ImportSummary()
    models = read_models(models_path)
    known = {}
    ids = []  # the sink's id of each tag number of the reader
    if tags_path is not None:
        for _line, name, description, unit in read_tags(tags_path):
            known[name] = sink.add_tag(name, description, unit)
            ids.append(known[name])
        check_model_tags(models_path, models, known, "not in %s" % cut(tags_path, 200))
    first = last = None
    with _ReadingProcess(samples_path, tags_path) as reader:
        for chunk in reader.chunks():
            for name in chunk.new:
                known[name] = sink.add_tag(name, "", "")
                ids.append(known[name])
            summary.missing += chunk.missing
            if progress is not None:
                progress(chunk.done >> 20, max(1, chunk.total >> 20))
            if not chunk.values:
                continue
            rows = list(zip(map(ids.__getitem__, chunk.tags), chunk.moments, chunk.values))
            stored = sink.add_samples(rows)
            if stored != len(rows):
                _check_duplicates(samples_path, sink, rows, chunk.lines, known)
                summary.duplicates += len(rows) - stored
            summary.samples += stored
            first = chunk.low if first is None else min(first, chunk.low)
            last = chunk.high if last is None else max(last, chunk.high)
    if first is None:
        raise TransferError(samples_path, None, None, "holds no samples")
    if tags_path is None:
        check_model_tags(models_path, models, known,
                         "no sample names it, and no tags file was given")
    for model in models:
        sink.add_model(model.model_id, model.version, model.name, model.unit, model.alarm,
                       model.current, model.points)
    sink.finish(first, last)
    summary.no_load_tag = sorted({(model.model_id, default_load_tag(model.unit))
                                  for model in models
                                  if default_load_tag(model.unit) not in known})
    summary.first, summary.last = first, last
    summary.tags = len(known)
    summary.models = len(models)
    return summary


def _check_duplicates(path, sink, rows, lines, known):
    """Some of `rows` were left out as stored already: refuse the first one
    whose value differs from the stored one (a row that was stored holds its
    own value, so only left-out rows can differ)."""
    for index, (tag, moment, value) in enumerate(rows):
        earlier = sink.stored_value(tag, moment)
        if earlier != value:
            names = {ident: name for name, ident in known.items()}
            raise TransferError(path, lines[index], "value",
                                "%s for the tag %s at %s, which an earlier line gives as %s"
                                % (shown(value), shown(names.get(tag)), TimeWriter()(moment),
                                   shown(earlier)))


# -- writing ----------------------------------------------------------------------------

class _Output(object):
    """A file written beside its place (a new file of a name of its own) and
    renamed over it when complete, so that a failed export leaves no
    half-written file at the path."""

    def __init__(self, path):
        self.path = path
        self.temporary = None
        self.handle = None

    def __enter__(self):
        folder, name = os.path.split(os.path.abspath(self.path))
        try:
            handle, self.temporary = tempfile.mkstemp(dir=folder, prefix="." + name + ".",
                                                      suffix=".part")
            os.fchmod(handle, _new_file_mode(self.path))
            self.handle = io.open(handle, "w", encoding="utf-8", newline="")
        except (OSError, IOError) as error:
            if self.temporary is not None:
                _remove(self.temporary)
            raise TransferError(self.path, None, None, "cannot be written: %s"
                                % (error.strerror or error))
        return self.handle

    def __exit__(self, kind_, error, trace):
        try:
            self.handle.close()
            if kind_ is None:
                os.replace(self.temporary, self.path)
        except (OSError, IOError) as failure:
            _remove(self.temporary)
            raise TransferError(self.path, None, None, "cannot be written: %s"
                                % (failure.strerror or failure))
        if kind_ is not None:
            _remove(self.temporary)
        return False


def _new_file_mode(path):
    """The permissions of the file at `path`, else those a new file gets."""
    try:
        return os.stat(path).st_mode & 0o777
    except OSError:
        pass
    mask = os.umask(0o077)  # read by setting it, for that moment the strictest
    os.umask(mask)
    return 0o666 & ~mask


def _remove(name):
    try:
        os.remove(name)
    except OSError:
        pass


def models_json(models):
    """The text of a models file for `models`, records as `as_json` gives."""
    return json.dumps(models, indent=2, ensure_ascii=False, allow_nan=False) + "\n"


def write_models(path, models):
    """Write the models file: `models` a list of model version records
    (see ModelVersion.as_json)."""
    with _Output(path) as handle:
        handle.write(models_json(models))


def write_tags(path, tags):
    """Write the tags file from (name, description, unit) rows."""
    with _Output(path) as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(TAG_HEADER)
        writer.writerows(tags)


def write_samples(path, series, progress=None):
    """Write the samples file; `series` is a list of (tag name, rows) where
    rows() iterates (epoch ms, value) in time order.  Returns the number of
    samples written."""
    stamp = TimeWriter()
    count = 0
    with _Output(path) as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(SAMPLE_HEADER)
        for done, (name, rows) in enumerate(series):
            for block in _blocks(rows()):
                writer.writerows([(name, stamp(moment), repr(value)) for moment, value in block])
                count += len(block)
            if progress is not None:
                progress(done + 1, len(series))
    return count


def _blocks(rows, size=65536):
    block = []
    for row in rows:
        block.append(row)
        if len(block) >= size:
            yield block
            block = []
    if block:
        yield block


# -- the service -------------------------------------------------------------------

def import_files(models_path, samples_path, tags_path=None, progress=None,
                 wait=store.LOCK_WAIT_SECONDS):
    """Import the files as the new data set of the database; (meta entries,
    ImportSummary, tag rows (name, description, unit) by name).  TransferError
    for the first mistake in them, the database then left as it was."""
    found = {}
    tags = []

    def fill(writer):
        found["summary"] = load(models_path, samples_path, tags_path, _Recorder(writer, tags),
                                progress)

    meta = store.replace(fill, wait=wait)
    return meta, found["summary"], sorted(tags)


class _Recorder(object):
    """A writer that also notes the tags it was given."""

    def __init__(self, writer, tags):
        self.writer = writer
        self.tags = tags
        self.add_samples = writer.add_samples
        self.stored_value = writer.stored_value
        self.add_model = writer.add_model
        self.finish = writer.finish

    def add_tag(self, name, description, unit):
        self.tags.append((name, description, unit))
        return self.writer.add_tag(name, description, unit)


def export_files(models_path, samples_path, tags_path=None, progress=None):
    """Write the database's data set into the files (tags_path may be None)
    from one reading of it; (model versions, tags, samples) written."""
    with store.database() as conn:
        models = []
        for model_id, version, name, unit, alarm, current in store.model_rows(conn):
            points = [{"point_id": point_id, "lower": lower, "upper": upper}
                      for point_id, lower, upper in store.model_points(conn, model_id, version)]
            models.append({"model_id": model_id, "version": version, "name": name,
                           "unit": unit, "alarm_condition": alarm, "current": bool(current),
                           "points": points})
        tags = store.tag_rows(conn)
        ids = store.tag_ids(conn, [name for name, _description, _unit in tags])
        # each tag's samples read when their turn comes
        series = [(name, functools.partial(store.every_sample, conn, ids[name]))
                  for name, _description, _unit in tags]
        count = write_samples(samples_path, series, progress)
        write_models(models_path, models)
        if tags_path is not None:
            write_tags(tags_path, tags)
    return len(models), len(tags), count
