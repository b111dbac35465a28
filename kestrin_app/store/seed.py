"""The sample content of a new database: models, tags and their time series.

Every series is a plain function of the sample index i = (epoch seconds) //
300, so the value at a moment is the same whenever and wherever the database
was made; only the stretch that is stored depends on the moment of seeding:
31 days of five-minute samples, ending at that moment (rounded down to five
minutes).  Day and time of day are those of UTC (288 samples a day).

The series are built to give every kind of instant the cleaning service
tells apart: values inside and outside the model limits, above and below the
alarm thresholds, and flat stretches in which a value repeats the previous
sample (dead zones).  Apart from the flat stretches, consecutive samples of
a point always differ.
"""

STEP_SECONDS = 300
STEP_MS = STEP_SECONDS * 1000
SAMPLES_PER_DAY = 288
SEED_DAYS = 31

LOAD_TAG_UNIT_1 = "QF_D1_10CCS:MW.OUT"
LOAD_TAG_UNIT_2 = "QF_D2_20CCS:MW.OUT"


def held(i, period, begin, end):
    """The index whose value sample i repeats: inside a flat stretch (begin
    <= i % period < end) every sample repeats the stretch's first sample."""
    r = i % period
    if begin <= r < end:
        return i - (r - begin)
    return i


def load_unit_1(i):
    """Unit 1 load in MW: a daily triangle from 86 to 230 MW, tripped
    (0 MW) for the whole of every eighth day."""
    if (i // SAMPLES_PER_DAY) % 8 == 5:
        return 0.0
    return 230.0 - abs(i % SAMPLES_PER_DAY - 144)


def load_unit_2(i):
    """Unit 2 load in MW: a daily triangle from 66 to 210 MW, shifted eight
    hours against unit 1, tripped for the whole of every ninth day."""
    if (i // SAMPLES_PER_DAY) % 9 == 2:
        return 0.0
    return 210.0 - abs((i + 96) % SAMPLES_PER_DAY - 144)


def p1(i):
    """Model 12's point: 5 to 49 most of the time, 50 to 56 (at or above the
    upper limit 50) for 50 samples a day, 1 to 4 (below the alarm threshold
    5) for 12 samples in every 97, flat for 15 samples in every 61."""
    if 200 <= i % SAMPLES_PER_DAY < 250:
        return 50.0 + i % 7
    if i % 97 < 12:
        return 1.0 + i % 4
    return 5.0 + (held(i, 61, 30, 45) * 7) % 45


def steam_temperature(i):
    """Model 21's first point, 380 to 639 degrees, flat 10 samples in 50."""
    return 380.0 + (held(i, 50, 10, 20) * 13) % 260


def steam_pressure(i):
    """Model 21's second point, 4 to 20 MPa, flat 7 samples in 43."""
    return 4.0 + (held(i, 43, 5, 12) * 3) % 17


def feed_flow(i):
    """Model 30's point, 60 to 149 t/h, flat 10 samples in 37."""
    return 60.0 + (held(i, 37, 0, 10) * 11) % 90


# name -> (description, engineering unit, series)
TAGS = {
    LOAD_TAG_UNIT_1: ("unit 1 gross load", "MW", load_unit_1),
    LOAD_TAG_UNIT_2: ("unit 2 gross load", "MW", load_unit_2),
    "P1": ("unit 1 process point P1", "-", p1),
    "TE_2201": ("unit 2 main steam temperature", "degC", steam_temperature),
    "PT_2202": ("unit 2 main steam pressure", "MPa", steam_pressure),
    "FT_3001": ("unit 1 feed water flow", "t/h", feed_flow),
}

# The models, in registry order.  `points` holds (PointId, Lower, Upper);
# the limits are stored as given (int, float, text or None) and come back the
# same.  `alarm` None means a model without an alarm condition.  `current`
# marks the version that get_model_by_ID returns.
MODELS = (
    {"model_id": 12, "version": "1.0", "current": True, "unit": "1",
     "name": "unit 1 process point P1",
     "points": (("P1", 0, 50),),
     "alarm": "[P1]>=5"},
    {"model_id": 21, "version": "1.0", "current": False, "unit": "2",
     "name": "unit 2 main steam",
     "points": (("TE_2201", 400, 600), ("PT_2202", 5.5, 18)),
     "alarm": "[TE_2201]>=450 and [PT_2202]<=16"},
    {"model_id": 21, "version": "1.1", "current": True, "unit": "2",
     "name": "unit 2 main steam, alarm only under load",
     "points": (("TE_2201", 400, 600), ("PT_2202", 5.5, 18)),
     "alarm": "[TE_2201]>=460 and ([PT_2202]<=16 or [QF_D2_20CCS:MW.OUT]!=0)"},
    {"model_id": 30, "version": "0.9", "current": False, "unit": "1",
     "name": "unit 1 feed water, draft without alarm",
     "points": (("FT_3001", 50, 150),),
     "alarm": None},
    {"model_id": 30, "version": "1.0", "current": True, "unit": "1",
     "name": "unit 1 feed water, open lower limit",
     "points": (("FT_3001", None, 150),),
     "alarm": "[FT_3001]>=80 or [QF_D1_10CCS:MW.OUT]==0"},
)


def sample_indices(anchor_seconds):
    """The sample indices stored for a database seeded at `anchor_seconds`
    (epoch seconds): 31 days of samples up to the anchor rounded down."""
    last = int(anchor_seconds) // STEP_SECONDS
    first = last - SEED_DAYS * SAMPLES_PER_DAY
    return range(first, last + 1)


def fill(writer):
    """Put the sample content of a database seeded at `writer.now_seconds`
    into `writer`, a backend's writer of a new data set (see the store's
    `Database.rebuild`): the tags in order of name, their samples, the
    models, then the stored span."""
    indices = sample_indices(writer.now_seconds)
    for name in sorted(TAGS):
        description, eng_unit, series = TAGS[name]
        tag_id = writer.add_tag(name, description, eng_unit)
        writer.add_samples([(tag_id, i * STEP_MS, series(i)) for i in indices])
    for model in MODELS:
        writer.add_model(model["model_id"], model["version"], model["name"], model["unit"],
                         model["alarm"], model["current"], model["points"])
    writer.finish(indices[0] * STEP_MS, indices[-1] * STEP_MS)
