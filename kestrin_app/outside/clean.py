"""The application's cleaning service.

get_clean_data_from_exa(items_info, sampling_time, constraints, interval)
counts the sampling instants (every `interval` ms) inside the windows of
`sampling_time` at which every item's point has a value, no item marked
ClearDeadZone "true" repeats its previous value, and the condition
`constraints` holds.  It returns (instants looked at, count, excluded) and
raises exceptions.CleanError for input it cannot use.  See
kestrin_app.cleaning.counting for the full rules.
"""

from kestrin_app.cleaning.counting import count_samples


def get_clean_data_from_exa(items_info, sampling_time, constraints, interval):
    return count_samples(items_info, sampling_time, constraints, interval)
