"""Fixtures over the shared harness: one X session per test file, a gauge that is always
stopped, whatever the test's outcome."""

import pytest

import harness


@pytest.fixture(scope="session")
def session():
    with harness.Session() as s:
        yield s


@pytest.fixture(params=harness.TARGETS)
def target(request):
    return request.param


@pytest.fixture
def gauges(session):
    """Starts gauges with gauges(target, run_dir) and stops every one of them at the end."""
    started = []

    def start(target, run_dir, extra_env=None):
        gauge = session.start_gauge(target, run_dir, extra_env)
        started.append(gauge)
        return gauge
    yield start
    for gauge in started:
        gauge.stop()
