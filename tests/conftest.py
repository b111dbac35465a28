import os
import sys

import pytest

APP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app")
if APP not in sys.path:
    sys.path.insert(0, APP)

import PCA_Test  # noqa: E402
import clean  # noqa: E402
import get_data  # noqa: E402


@pytest.fixture
def app():
    """The stand-in application, reset before and after each test."""
    for module in (clean, get_data, PCA_Test):
        module.reset()
    yield AppState()
    for module in (clean, get_data, PCA_Test):
        module.reset()


class AppState(object):
    clean = clean
    get_data = get_data
    registry = PCA_Test
