"""`kestrin-app import` and `export`: every row checked, the mistake named by
file, line and field; duplicates, missing values and non-numbers as the
formats say; export, import and export again byte-identical; a failed import
leaves the old database as it was; a reader never sees half an import."""

import itertools
import json
import os
import subprocess
import sys
import threading

import pytest

from kestrin_app import store
from kestrin_app.errors import AppError
from kestrin_app.service import transfer
from kestrin_app.store import settings
from kestrin_stores import BACKENDS, new_location
from kestrin_terminal import stderr_on_terminal

MODELS = [
    {"model_id": 7, "version": "2.0", "name": "boiler", "unit": "1",
     "alarm_condition": "[TI_1]>=5 and ([PI_2]=0 or [TI_1]!=3)", "current": True,
     "points": [{"point_id": "TI_1", "lower": 0, "upper": 50.5},
                {"point_id": "PI_2", "lower": "n/a", "upper": None}]},
    {"model_id": 7, "version": "1.0", "name": "boiler, first", "unit": "1",
     "alarm_condition": None, "current": False,
     "points": [{"point_id": "TI_1", "lower": -0.0, "upper": 1e-300}]},
]
TAGS = "name,description,unit\nTI_1,temperature,degC\nPI_2,\"pressure, inlet\",MPa\n"
GOOD_ROWS = ["TI_1,2026-03-01T00:%02d:00Z,%d.5" % (minute, minute) for minute in range(0, 60, 5)]


def write(path, text):
    with open(str(path), "wb") as handle:
        handle.write(text if isinstance(text, bytes) else text.encode("utf-8"))
    return str(path)


@pytest.fixture
def db(tmp_path):
    """The application pointed at a database of its own for one test."""
    previous = settings._chosen
    settings.use_database(str(tmp_path / "db" / "app.sqlite3"))
    yield settings.database_path()
    store._database.close()
    settings._chosen = previous


@pytest.fixture(params=BACKENDS)
def any_db(request, tmp_path):
    """The application pointed at a database of its own for one test, on
    each backend: a file, or a database on the tests' PostgreSQL server."""
    server = None
    if request.param == "postgresql":
        server = request.getfixturevalue("postgres_server")
    name = "transfer_%d" % next(_names)
    location = new_location(request.param, tmp_path, server, name)
    previous = settings._chosen
    settings.use_database(location)
    yield location
    store._database.close()
    settings._chosen = previous
    if server is not None:
        store.backend_for(location).close_all(location)
        server.drop_database(name)


_names = itertools.count(1)


@pytest.fixture
def files(tmp_path):
    """Writes the three files (None: leave one out) and names them."""
    def make(samples, models=None, tags=TAGS):
        models_text = models if isinstance(models, (str, bytes)) else json.dumps(
            MODELS if models is None else models, indent=1)
        return (write(tmp_path / "models.json", models_text),
                write(tmp_path / "samples.csv", samples),
                None if tags is None else write(tmp_path / "tags.csv", tags))
    return make


def import_error(files, samples, **options):
    paths = files(samples, **options)
    with pytest.raises(transfer.TransferError) as caught:
        transfer.import_files(*paths)
    return caught.value


def samples_file(*rows):
    return "tag,timestamp,value\n" + "".join(row + "\n" for row in rows)


# Each bad row comes after good ones, so that a chunk that is mostly right
# has to be read again carefully to find it.
BAD_SAMPLES = [
    ("unknown tag", "XX_9,2026-03-01T01:00:00Z,1", "tag", "unknown tag 'XX_9'"),
    ("month 13", "TI_1,2026-13-01T00:00:00Z,1", "timestamp", "month must be in 1..12"),
    ("no time", "TI_1,yesterday,1", "timestamp", "'yesterday' is not a time"),
    ("hour 24", "TI_1,2026-03-01T24:00:00Z,1", "timestamp", "hour must be in 0..23"),
    ("minute 60", "TI_1,2026-03-01T01:60Z,1", "timestamp", "out of range"),
    ("zone 24 h", "TI_1,2026-03-01T01:00:00+24:00,1", "timestamp", "zone offset"),
    ("microseconds", "TI_1,2026-03-01T01:00:00.0001Z,1", "timestamp", "finer than a millisecond"),
    ("epoch with +", "TI_1,+1772326800000,1", "timestamp", "is not a time"),
    ("epoch in Arabic digits", "TI_1,\u0661\u0667\u0667\u0662,1", "timestamp", "is not a time"),
    ("year 10000", "TI_1,253402300800000,1", "timestamp", "years 1 to 9999"),
    ("year 0", "TI_1,0000-12-31T23:00:00Z,1", "timestamp", "year 0 is out of range"),
    ("before year 1", "TI_1,0001-01-01T00:00:00+01:00,1", "timestamp", "years 1 to 9999"),
    ("5000 digits", "TI_1,%s,1" % ("9" * 5000), "timestamp", "years 1 to 9999"),
    ("a word", "TI_1,2026-03-01T01:00:00Z,high", "value", "'high' is not a number"),
    ("a blank", "TI_1,2026-03-01T01:00:00Z, 1", "value", "' 1' is not a number"),
    ("underscores", "TI_1,2026-03-01T01:00:00Z,1_000", "value", "'1_000' is not a number"),
    ("hexadecimal", "TI_1,2026-03-01T01:00:00Z,0x10", "value", "'0x10' is not a number"),
    ("Arabic digits", "TI_1,2026-03-01T01:00:00Z,\u0661", "value", "is not a number"),
    ("infinity", "TI_1,2026-03-01T01:00:00Z,inf", "value", "'inf' is not a finite number"),
    ("too large", "TI_1,2026-03-01T01:00:00Z,1e999", "value", "'1e999' is not a finite number"),
    ("two fields", "TI_1,2026-03-01T01:00:00Z", "value", "2 fields; a sample has 3"),
    ("four fields", "TI_1,2026-03-01T01:00:00Z,1,2", None, "4 fields; a sample has 3"),
    ("open quote", "TI_1,\"2026-03-01T01:00:00Z,1", None, "is not a CSV row"),
    ("a NUL", "TI_1,2026-03-01T01:00:00Z,1\0", None, "holds a NUL character at column 28"),
    ("conflicting duplicate", "TI_1,1772323200000,9.0", "value",
     "9.0 for the tag 'TI_1' at 2026-03-01T00:00:00Z, which an earlier line gives as 0.5"),
]


@pytest.mark.parametrize("bad, field, fragment", [case[1:] for case in BAD_SAMPLES],
                         ids=[case[0] for case in BAD_SAMPLES])
def test_a_bad_sample_row_is_named_by_file_line_and_field(db, files, bad, field, fragment):
    error = import_error(files, samples_file(*(GOOD_ROWS + [bad] + GOOD_ROWS)))
    line = len(GOOD_ROWS) + 2
    assert (error.path.endswith("samples.csv"), error.line, error.field) == (True, line, field)
    prefix = "%s, line %d%s: " % (error.path, line, ", field %s" % field if field else "")
    assert str(error).startswith(prefix)
    assert fragment in str(error)
    assert not os.path.exists(db)  # nothing was put in place


def test_the_first_mistake_of_a_chunk_is_the_one_named(db, files):
    rows = GOOD_ROWS + ["TI_1,2026-03-01T25:00:00Z,1", "XX_9,2026-03-01T01:00:00Z,1"]
    error = import_error(files, samples_file(*rows))
    assert (error.line, error.field) == (len(GOOD_ROWS) + 2, "timestamp")
    error = import_error(files, samples_file(*rows), tags=None)
    assert (error.line, error.field) == (len(GOOD_ROWS) + 2, "timestamp")


@pytest.mark.parametrize("content, line, fragment", [
    (b"tag,timestamp,value\nTI_1,2026-03-01T00:00:00Z,1\xff\n", 2, "not UTF-8 text (byte 0xff"),
    (b"tag,time,value\n", 1, "the header must be tag,timestamp,value"),
    (b"", 1, "the file must start with the header"),
    (b"tag,timestamp,value\n", None, "holds no samples"),
])
def test_a_bad_samples_file(db, files, content, line, fragment):
    error = import_error(files, content)
    assert error.line == line
    assert fragment in str(error)


def model(**changes):
    record = json.loads(json.dumps(MODELS[0]))
    record.update(changes)
    return record


# (models file, line, field, fragment); MODELS[1] keeps model 7 valid apart
# from the change.
BAD_MODELS = [
    ("model id a text", [model(model_id="7"), MODELS[1]], 3, "[0].model_id",
     "a model id is a whole number such as 12, not '7'"),
    ("model id true", [model(model_id=True), MODELS[1]], 3, "[0].model_id", "not true"),
    ("model id 7.0", [model(model_id=7.0), MODELS[1]], 3, "[0].model_id", "not 7.0"),
    ("model id of 65 bits", [model(model_id=2 ** 64), MODELS[1]], 3, "[0].model_id",
     "does not fit in 64 bits"),
    ("no version", [dict((k, v) for k, v in model().items() if k != "version"), MODELS[1]],
     2, "[0].version", "a model version has no version"),
    ("unknown key", [model(colour="red"), MODELS[1]], 21, "[0].colour", "unknown key"),
    ("empty version", [model(version=""), MODELS[1]], 4, "[0].version", "must not be empty"),
    ("version v-test", [model(version="v-test"), MODELS[1]], 4, "[0].version",
     "asks for the current version"),
    ("version twice", [MODELS[0], MODELS[0]], 24, "[1].version", "is already on line 4"),
    ("two current", [MODELS[0], dict(MODELS[1], current=True)], 28, "[1].current",
     "model 7 has two current versions"),
    ("none current", [dict(MODELS[1])], 8, "[0].current", "model 7 has no current version"),
    ("current a text", [model(current="yes"), MODELS[1]], 8, "[0].current",
     "must be true or false, not 'yes'"),
    ("name a number", [model(name=3), MODELS[1]], 5, "[0].name", "must be a text, not a number"),
    ("alarm unreadable", [model(alarm_condition="[TI_1]>>5"), MODELS[1]], 7,
     "[0].alarm_condition", "unknown operator '>>'"),
    ("alarm empty", [model(alarm_condition=""), MODELS[1]], 7, "[0].alarm_condition",
     "the condition is empty"),
    ("alarm unknown tag", [model(alarm_condition="[TI_1]>=5 or [XX_9]=1"), MODELS[1]], 7,
     "[0].alarm_condition", "unknown tag 'XX_9' in the alarm condition"),
    ("point unknown tag", [model(points=[{"point_id": "XX_9", "lower": 1, "upper": 2}]),
                           MODELS[1]], 11, "[0].points[0].point_id", "unknown tag 'XX_9'"),
    ("limit a list", [model(points=[{"point_id": "TI_1", "lower": [1], "upper": 2}]),
                      MODELS[1]], 12, "[0].points[0].lower",
     "a limit is a number, a text or null, not a list"),
    ("point without upper", [model(points=[{"point_id": "TI_1", "lower": 1}]), MODELS[1]],
     10, "[0].points[0].upper", "a point has no upper"),
    ("points an object", [model(points={}), MODELS[1]], 9, "[0].points", "must be a list"),
    ("not a list", {"models": []}, 1, None, "holds a list of model versions, not an object"),
    ("no model", [], 1, None, "the list of model versions is empty"),
    ("a version not an object", [MODELS[0], "7"], 22, "[1]", "must be an object, not a text"),
]


@pytest.mark.parametrize("models, line, field, fragment", [case[1:] for case in BAD_MODELS],
                         ids=[case[0] for case in BAD_MODELS])
def test_a_bad_model_is_named_by_file_line_and_field(db, files, models, line, field, fragment):
    error = import_error(files, samples_file(*GOOD_ROWS), models=models)
    assert (error.path.endswith("models.json"), error.line, error.field) == (True, line, field)
    assert fragment in str(error)


@pytest.mark.parametrize("text, line, fragment", [
    ('[\n{"model_id": NaN}]', 2, "NaN is no JSON value"),
    ('[\n{"model_id":\n 1e999}]', 3, "the number 1e999 is too large"),
    ('[\n{"model_id": 1,\n "model_id": 2}]', 3, "the key 'model_id' appears twice"),
    ('[\n{"model_id": 1,\n}]', 3, "is not valid JSON: expected a key in double quotes"),
    ('[\n{"model_id": 1}\n]\n]', 4, "more text after the end"),
    (b'[\n"\xff"]', 2, "is not UTF-8 text"),
    ('[\n{"model\tid": 1}]', 2, "is not valid JSON: Invalid control character"),
    ('[\n{"model_id": "7\n"}]', 2, "is not valid JSON: Invalid control character"),
    ('[\n{"model_id": tru}]', 2, "is not valid JSON: Expecting value"),
    ('[\n' + '[' * 200, 2, "nested deeper than 100 levels"),
    ('[\n', 2, "the file ends where a value should be"),
])
def test_a_models_file_that_is_no_json_is_named_by_line(db, files, text, line, fragment):
    error = import_error(files, samples_file(*GOOD_ROWS), models=text)
    assert error.line == line
    assert fragment in str(error)


@pytest.mark.parametrize("tags, line, field, fragment", [
    ("name,unit\n", 1, None, "the header must be name,description,unit"),
    (TAGS + "TI_1,again,K\n", 4, "name", "the tag 'TI_1' is already on line 2"),
    (TAGS + "TI[3],x,K\n", 4, "name", "holds '['"),
    (TAGS + ",x,K\n", 4, "name", "a tag name cannot be empty"),
    (TAGS + "TI_3,x\n", 4, None, "has 2 fields; a tag row has 3"),
    (TAGS + "TI_3,x\0,K\n", 4, None, "holds a NUL character at column 7"),
    (TAGS + "TI_3,\"x\n", 4, None, "is not a CSV row"),
])
def test_a_bad_tag_row(db, files, tags, line, field, fragment):
    error = import_error(files, samples_file(*GOOD_ROWS), tags=tags)
    assert (error.path.endswith("tags.csv"), error.line, error.field) == (True, line, field)
    assert fragment in str(error)


def test_without_a_tags_file_the_known_tags_are_those_of_the_samples(db, files):
    # PI_2 has no sample, so model 7's points and alarm condition name an unknown tag
    error = import_error(files, samples_file(*GOOD_ROWS), tags=None)
    assert (error.line, error.field) == (16, "[0].points[1].point_id")
    assert "unknown tag 'PI_2' (no sample names it, and no tags file was given)" in str(error)
    rows = GOOD_ROWS + ["PI_2,2026-03-01T00:00:00Z,3"]
    meta, summary, tags = transfer.import_files(*files(samples_file(*rows), tags=None))
    assert tags == [("PI_2", "", ""), ("TI_1", "", "")]
    assert summary.samples == len(rows)


def stored_samples():
    """Every (tag, ts_ms, value) of the data set, by tag and time."""
    with store.database() as conn:
        tags = store.tag_rows(conn)
        ids = store.tag_ids(conn, [name for name, _, _ in tags])
        return [(name, ts, value) for name, _, _ in tags
                for ts, value in store.every_sample(conn, ids[name])]


def test_duplicates_missing_values_and_spellings_of_one_instant(any_db, files):
    rows = [
        "TI_1,2026-03-01T00:00:00Z,1.5",
        "TI_1,2026-03-01T01:00:00+01:00,1.5",   # the same instant and number: skipped
        "TI_1,1772323200000,1.50",              # again, as epoch ms
        "TI_1,2026-03-01T00:05:00.000Z,NaN",    # missing values: skipped
        "TI_1,2026-03-01T00:10:00Z,",
        "TI_1,2026-03-01T00:15:00-0130,nan",
        "",                                     # a blank line: skipped
        "PI_2,2026-03-01T00:00:00.250Z,-0",     # -0 is kept as 0
        "PI_2,2026-03-01 00:00:00.5,7",         # local time (UTC in the tests)
        "PI_2,2026-03-01,1e-05",                # a date alone: midnight
        "PI_2,2026-03-01T00:00:00.5Z,7.0",
    ]
    meta, summary, _ = transfer.import_files(*files(samples_file(*rows)))
    assert (summary.samples, summary.duplicates, summary.missing) == (4, 3, 3)
    moment = 1772323200000
    assert stored_samples() == [("PI_2", moment, 1e-05), ("PI_2", moment + 250, 0.0),
                                  ("PI_2", moment + 500, 7.0), ("TI_1", moment, 1.5)]
    assert (meta["first_sample_ms"], meta["last_sample_ms"]) == (str(moment), str(moment + 500))


@pytest.mark.parametrize("value, outcome", [("0.5", "skipped"), ("0.25", "refused")])
def test_a_duplicate_chunks_apart(any_db, files, value, outcome):
    rows = ["TI_1,%d,%d.5" % (1772323200000 + 300000 * i, i % 40) for i in range(100000)]
    rows.append("TI_1,2026-03-01T00:00:00+00:00,%s" % value)  # the instant of the first row
    paths = files(samples_file(*rows))
    assert os.path.getsize(paths[1]) > 2 * transfer.CHUNK_BYTES
    if outcome == "skipped":
        _, summary, _ = transfer.import_files(*paths)
        assert (summary.samples, summary.duplicates) == (100000, 1)
    else:
        error = import_error(files, samples_file(*rows))
        assert (error.line, error.field) == (len(rows) + 1, "value")
        assert "0.25 for the tag 'TI_1' at 2026-03-01T00:00:00Z, which an earlier line gives " \
               "as 0.5" in str(error)


def export(tmp_path, name):
    folder = tmp_path / name
    folder.mkdir()
    paths = [str(folder / part) for part in ("models.json", "samples.csv", "tags.csv")]
    transfer.export_files(*paths)
    return paths


def contents(paths):
    result = []
    for path in paths:
        with open(path, "rb") as handle:
            result.append(handle.read())
    return result


def test_export_import_export_is_byte_identical(any_db, tmp_path):
    store.reseed()  # the seeded data set
    first = export(tmp_path, "first")
    # into the same database (in place of the seeded data set), and into a
    # file of its own: a data set leaves either store as it came
    transfer.import_files(first[0], first[1], first[2])
    again = export(tmp_path, "again")
    assert contents(first) == contents(again)
    settings.use_database(str(tmp_path / "other" / "app.sqlite3"))
    transfer.import_files(first[0], first[1], first[2])
    second = export(tmp_path, "second")
    assert contents(first) == contents(second)
    assert json.loads(contents(first)[0].decode())[0]["points"] == [
        {"point_id": "P1", "lower": 0, "upper": 50}]


def test_values_limits_and_names_keep_their_kind_through_the_round_trip(any_db, files,
                                                                        tmp_path):
    awkward = dict(MODELS[0], points=[{"point_id": 'A "quoted", tag', "lower": 1,
                                        "upper": 1.0},
                                       {"point_id": "TI_1", "lower": "5", "upper": -0.0}],
                   alarm_condition="[A \"quoted\", tag]>0.1")
    tags = 'name,description,unit\n"A ""quoted"", tag",\u00e9t\u00e9,\u00b0C\nTI_1,,\n'
    rows = ['"A ""quoted"", tag",0001-01-01T00:00:00Z,0.30000000000000004',
            "TI_1,9999-12-31T23:59:59.999Z,1.7976931348623157e+308",
            "TI_1,-1,-5e-324", "TI_1,1969-12-31T23:59:59.998+00:00,123456789012345678"]
    transfer.import_files(*files(samples_file(*rows), models=[awkward, MODELS[1]], tags=tags))
    first = export(tmp_path, "first")
    models_text, samples_text, tags_text = [part.decode("utf-8") for part in contents(first)]
    exported = json.loads(models_text)
    assert exported[1]["points"] == awkward["points"]
    assert [type(p["upper"]) for p in exported[1]["points"]] == [float, float]
    assert str(exported[1]["points"][1]["upper"]) == "-0.0"
    assert samples_text.splitlines() == [
        "tag,timestamp,value",
        '"A ""quoted"", tag",0001-01-01T00:00:00Z,0.30000000000000004',
        "TI_1,1969-12-31T23:59:59.998Z,1.2345678901234568e+17",
        "TI_1,1969-12-31T23:59:59.999Z,-5e-324",
        "TI_1,9999-12-31T23:59:59.999Z,1.7976931348623157e+308"]
    assert tags_text == tags
    settings.use_database(str(tmp_path / "again" / "app.sqlite3"))
    transfer.import_files(*first)
    assert contents(export(tmp_path, "second")) == contents(first)


@pytest.mark.parametrize("zone", ["Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe"])
def test_local_times_read_as_the_windows_read_them(run_python, zone):
    # every five minutes of the days around both changes of the clock,
    # read as repeated texts (the remembered hours) and once each
    code = """if 1:
        import datetime, sys
        from kestrin_app.cleaning import windows
        from kestrin_app.service import transfer
        reader = transfer.TimeReader()
        wrong = []
        for day in (datetime.datetime(2026, 3, 28), datetime.datetime(2026, 10, 3),
                    datetime.datetime(2026, 10, 24), datetime.datetime(2026, 4, 4),
                    datetime.datetime(2026, 11, 1), datetime.datetime(2026, 3, 8)):
            for step in range(3 * 288):
                text = (day + datetime.timedelta(minutes=5 * step)).strftime("%Y-%m-%dT%H:%M:%S")
                expected = windows.parse_time(text)
                for read in (reader, reader, transfer.TimeReader()):
                    if read(text) != expected:
                        wrong.append(text)
        print(len(wrong), wrong[:3])
    """
    result = run_python(code, TZ=zone)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0 []"


def test_import_command_prints_what_it_did_and_export_writes_the_files(run_app, tmp_path, files):
    paths = files(samples_file(*(GOOD_ROWS + ["TI_1,1772323200000,0.5", "TI_1,1772323500000,"])))
    done = run_app("import", "--models", paths[0], "--samples", paths[1], "--tags", paths[2])
    assert done.returncode == 0, done.stderr
    assert done.stderr == ("kestrin-app: imported 12 samples of 2 tags and 2 model versions; "
                           "skipped 1 exact duplicates and 1 rows without a value\n"
                           "kestrin-app: warning: without constraints, a request for model 7 "
                           "counts nothing expected: its default loose condition names "
                           "QF_D1_10CCS:MW.OUT, which this data set does not hold\n")
    info = json.loads(done.stdout)
    assert info["tags"] == [{"name": "PI_2", "description": "pressure, inlet", "unit": "MPa"},
                            {"name": "TI_1", "description": "temperature", "unit": "degC"}]
    assert info["first_sample"] == "2026-03-01 00:00:00"
    out = [str(tmp_path / name) for name in ("m.json", "s.csv", "t.csv")]
    done = run_app("export", "--models", out[0], "--samples", out[1], "--tags", out[2])
    assert done.returncode == 0, done.stderr
    assert done.stderr == "kestrin-app: exported 2 model versions, 2 tags and 12 samples\n"
    assert json.loads(contents(out)[0].decode()) == sorted(
        MODELS, key=lambda record: (record["model_id"], record["version"]))


def test_the_warning_names_the_models_whose_load_tag_is_missing(db, files):
    tags = TAGS + "QF_D2_20CCS:MW.OUT,unit 2 load,MW\n"
    models = [dict(MODELS[0], model_id=12), dict(MODELS[0], model_id=9, unit="2"),
              dict(MODELS[0], model_id=30, unit="01"), dict(MODELS[1], model_id=12),
              dict(MODELS[1], model_id=30, unit="1")]
    _, summary, _ = transfer.import_files(*files(samples_file(*GOOD_ROWS), models=models,
                                                 tags=tags))
    assert summary.no_load_tag == [(12, "QF_D1_10CCS:MW.OUT"), (30, "QF_D1_10CCS:MW.OUT")]


def test_a_failed_import_leaves_the_old_database_answering_as_before(run_app, tmp_path, files,
                                                                     needs_kestrin):
    # the data set holds no load tag for the default loose condition
    window = ("--time", "2026-03-01 00:00,2026-03-01 12:00", "--constraints", "[TI_1]>=10")
    requests = [("run", "7") + window, ("run", "7", "1.0") + window,
                ("info",), ("list-models", "--json")]
    rows = ["TI_1,%d,%d.25" % (1772323200000 + 300000 * i, i % 40) for i in range(200000)]
    rows += ["PI_2,%d,1" % (1772323200000 + 300000 * i) for i in range(200)]
    paths = files(samples_file(*rows))
    done = run_app("import", "--models", paths[0], "--samples", paths[1], "--tags", paths[2])
    assert done.returncode == 0, done.stderr
    before = [run_app(*request) for request in requests]
    assert [answer.returncode for answer in before] == [0] * len(requests)
    # of the 144 instants, those whose value (i % 40) is at least 10
    assert json.loads(before[0].stdout)["expectedSampleNum"] == 144 - 10 * 4
    database = str(tmp_path / "db" / "app.sqlite3")
    identity = os.stat(database).st_ino
    # a mistake on the last line, after every other row has been written
    bad = files(samples_file(*(rows + ["TI_1,2026-03-01T00:00:00Z,1e999"])))
    failed = run_app("import", "--models", bad[0], "--samples", bad[1], "--tags", bad[2])
    assert failed.returncode == 1
    assert failed.stdout == ""
    assert failed.stderr == ("kestrin-app: error: %s, line %d, field value: '1e999' is not a "
                             "finite number\n" % (bad[1], len(rows) + 2))
    after = [run_app(*request) for request in requests]
    assert [(a.returncode, a.stdout, a.stderr) for a in after] == [
        (b.returncode, b.stdout, b.stderr) for b in before]
    assert os.stat(database).st_ino == identity
    assert sorted(os.listdir(os.path.dirname(database))) == ["app.sqlite3", "app.sqlite3.lock"]


def test_a_reader_never_sees_half_an_import(any_db, files, tmp_path, python_env):
    store.reseed()
    with store.database() as conn:
        old = (store.model_rows(conn), store.span(conn), store.tag_rows(conn))
    rows = ["TI_1,%d,%d.5" % (1772323200000 + 300000 * i, i % 40) for i in range(300000)]
    rows.append("PI_2,1772323200000,1")
    paths = files(samples_file(*rows))
    seen = []
    stop = threading.Event()

    def read():
        while not stop.is_set():
            with store.database() as conn:
                models = store.model_rows(conn)
                span = store.span(conn)
                tags = store.tag_rows(conn)
                ids = store.tag_ids(conn, [name for name, _, _ in tags])
                count = sum(len(store.samples(conn, ident, span[0], span[1]))
                            for ident in ids.values())
            seen.append((models, span, tags, count))
        store._database.close()

    reader = threading.Thread(target=read)
    reader.start()
    try:
        done = subprocess.run(
            [sys.executable, "-m", "kestrin_app", "--db", str(any_db), "import",
             "--models", paths[0], "--samples", paths[1], "--tags", paths[2]],
            env=python_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
        assert done.returncode == 0, done.stderr
        with store.database() as conn:
            new = (store.model_rows(conn), store.span(conn), store.tag_rows(conn))
        seen_after = len(seen)
        while len(seen) < seen_after + 3:
            stop.wait(0.01)
    finally:
        stop.set()
        reader.join()
    kinds = [(models, span, tags) for models, span, tags, _ in seen]
    assert set(map(repr, kinds)) == {repr(old), repr(new)}
    counts = {repr((models, span, tags)): count for models, span, tags, count in seen}
    assert counts[repr(new)] == len(rows)
    # once the new data set is seen, the old one never comes back
    first_new = [repr(kind) for kind in kinds].index(repr(new))
    assert all(repr(kind) == repr(new) for kind in kinds[first_new:])


def test_export_of_a_database_that_cannot_be_read_says_so(db, tmp_path):
    write(db if os.path.isdir(os.path.dirname(db)) else _made(db), b"not a database at all")
    with pytest.raises(AppError) as caught:
        export(tmp_path, "out")
    assert db in str(caught.value)
    assert os.listdir(str(tmp_path / "out")) == []


def _made(path):
    os.makedirs(os.path.dirname(path))
    return path


def test_a_time_written_on_export_reads_back_as_the_same_moment():
    writer, reader = transfer.TimeWriter(), transfer.TimeReader()
    for moment in (-62135596800000, -1, 0, 1, 999, 1772323200123, 253402300799999):
        assert reader(writer(moment)) == moment


def test_the_progress_bar_is_drawn_on_a_terminal_only(files, tmp_path, python_env):
    rows = ["TI_1,%d,%d.25" % (1772323200000 + 300000 * i, i % 40) for i in range(130000)]
    paths = files(samples_file(*(rows + ["PI_2,1772323200000,1"])))
    total = os.path.getsize(paths[1]) >> 20
    assert total == 3
    command = [sys.executable, "-m", "kestrin_app", "--db", str(tmp_path / "app.sqlite3"),
               "import", "--models", paths[0], "--samples", paths[1], "--tags", paths[2]]
    status, out, drawn = stderr_on_terminal(command, python_env, str(tmp_path))
    assert status == 0
    bar, summary = drawn.rsplit(b"\r\x1b[K", 1)
    assert b"importing (MiB) [##########....................] 1/3" in bar
    assert bar.endswith(b"importing (MiB) [##############################] 3/3")
    assert summary.startswith(b"kestrin-app: imported 130001 samples")
    assert json.loads(out.decode())["tags"][0]["name"] == "PI_2"
    # and nothing of it when stderr is no terminal
    piped = subprocess.run(command, env=python_env, cwd=str(tmp_path), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    assert piped.stderr.startswith(b"kestrin-app: imported 130001 samples")


@pytest.mark.parametrize("which", [0, 1, 2])
def test_a_file_that_cannot_be_read_is_named(db, files, tmp_path, which):
    paths = list(files(samples_file(*GOOD_ROWS)))
    paths[which] = str(tmp_path / "missing.file")
    with pytest.raises(transfer.TransferError) as caught:
        transfer.import_files(*paths)
    assert str(caught.value).startswith(paths[which] + ": cannot be read: ")
    assert not os.path.exists(db)


def test_an_export_that_cannot_be_written_leaves_nothing_behind(db, tmp_path):
    store.reseed()
    paths = export(tmp_path, "first")
    os.chmod(paths[0], 0o640)
    before = contents(paths)
    with pytest.raises(transfer.TransferError) as caught:
        transfer.export_files(paths[0], paths[1], str(tmp_path / "no" / "such" / "tags.csv"))
    assert str(caught.value).startswith(str(tmp_path / "no" / "such" / "tags.csv") +
                                        ": cannot be written: ")
    # the models and samples written anew are the same; no file of the way is left
    assert contents(paths) == before
    assert sorted(os.listdir(str(tmp_path / "first"))) == ["models.json", "samples.csv",
                                                           "tags.csv"]
    assert os.stat(paths[0]).st_mode & 0o777 == 0o640  # a file replaced keeps its mode


def test_a_reading_process_that_fails_is_reported(db, files, monkeypatch):
    missing = sys.executable + "-missing"
    monkeypatch.setattr(sys, "executable", missing)
    with pytest.raises(AppError) as caught:
        transfer.import_files(*files(samples_file(*GOOD_ROWS)))
    assert str(caught.value).startswith("cannot start the reading of the samples with %s: "
                                        % missing)
    assert not os.path.exists(db)


def test_an_interrupted_import_leaves_the_old_database_as_it_was(db, files, tmp_path,
                                                                python_env):
    import signal
    import time
    store.reseed()
    with store.database() as conn:
        old = (store.info(conn), store.model_rows(conn))
    store._database.close()
    paths = files(samples_file(*GOOD_ROWS))
    feed = str(tmp_path / "feed.csv")
    os.mkfifo(feed)  # the import waits on it for more rows, halfway through
    process = subprocess.Popen(
        [sys.executable, "-m", "kestrin_app", "--db", db, "import", "--models", paths[0],
         "--samples", feed, "--tags", paths[2]],
        env=python_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # opened for reading and writing, so that the opening waits for no reader
    writer = os.open(feed, os.O_RDWR)
    try:
        os.write(writer, samples_file(*GOOD_ROWS).encode("ascii"))
        folder = os.path.dirname(db)
        deadline = time.time() + 60
        while not any(name.endswith(".new") for name in os.listdir(folder)):
            assert time.time() < deadline, "the import never began to build"
            time.sleep(0.01)
        time.sleep(0.2)  # the rows so far are read and stored
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        os.close(writer)
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, out, err) == (130, b"", b"kestrin-app: interrupted\n")
    with store.database() as conn:
        assert (store.info(conn), store.model_rows(conn)) == old
    assert sorted(os.listdir(os.path.dirname(db))) == ["app.sqlite3", "app.sqlite3.lock"]
