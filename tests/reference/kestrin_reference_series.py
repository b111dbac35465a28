"""The sample series of the reference application's database, written down
again from their rules (five-minute samples, index i = epoch seconds // 300,
288 samples a UTC day), so that tests can work out expected counts without
the application's code.  Also the instants and dead-zone rules of the
cleaning service, in their plainest form."""

STEP_MS = 300000
DAY = 288


def _repeat_of(i, period, begin, end):
    # inside a flat stretch a sample repeats the stretch's first sample
    offset = i % period
    return i - (offset - begin) if begin <= offset < end else i


def load_1(i):
    return 0.0 if (i // DAY) % 8 == 5 else 230.0 - abs(i % DAY - 144)


def load_2(i):
    return 0.0 if (i // DAY) % 9 == 2 else 210.0 - abs((i + 96) % DAY - 144)


def p1(i):
    if 200 <= i % DAY < 250:
        return 50.0 + i % 7
    if i % 97 < 12:
        return 1.0 + i % 4
    return 5.0 + (_repeat_of(i, 61, 30, 45) * 7) % 45


def te_2201(i):
    return 380.0 + (_repeat_of(i, 50, 10, 20) * 13) % 260


def pt_2202(i):
    return 4.0 + (_repeat_of(i, 43, 5, 12) * 3) % 17


def ft_3001(i):
    return 60.0 + (_repeat_of(i, 37, 0, 10) * 11) % 90


SERIES = {
    "QF_D1_10CCS:MW.OUT": load_1,
    "QF_D2_20CCS:MW.OUT": load_2,
    "P1": p1,
    "TE_2201": te_2201,
    "PT_2202": pt_2202,
    "FT_3001": ft_3001,
}


def grid_instants(windows, step=STEP_MS):
    """Distinct instants start, start+step, ... < end of every window."""
    found = set()
    for start, end in windows:
        found.update(range(start, end, step))
    return sorted(found)


def expected_count(windows, items, holds):
    """Count the instants of `windows` (epoch ms pairs, all inside the stored
    data) at which no dead-zone item repeats its previous value and
    `holds(values)` is true.  `items` is [(tag, clear_dead_zone)]; the value
    of a tag at instant t is the sample with index t // STEP_MS."""
    count = 0
    for t in grid_instants(windows):
        i = t // STEP_MS
        values = {tag: series(i) for tag, series in SERIES.items()}
        if any(dead and SERIES[tag](i) == SERIES[tag](i - 1) for tag, dead in items):
            continue
        if holds(values):
            count += 1
    return count


def local_text(millis):
    """The local time text of a moment, as the application reads it."""
    import datetime
    return datetime.datetime.fromtimestamp(millis / 1000.0).strftime("%Y-%m-%d %H:%M:%S")


def utc_text(millis):
    """The UTC time text of a moment (what a child running with TZ=UTC reads)."""
    import datetime
    moment = datetime.datetime.fromtimestamp(millis / 1000.0, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M:%S")
