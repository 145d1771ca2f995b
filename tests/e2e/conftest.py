"""Fixtures over the shared harness: one X session per test file, a gauge that is always
stopped, whatever the test's outcome. A failed test's report ends with the stderr of every gauge
it started."""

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
def gauges(session, request):
    """Starts gauges with gauges(target, run_dir) and stops every one of them at the end."""
    started = []
    request.node.tavro_gauges = started

    def start(target, run_dir, extra_env=None):
        gauge = session.start_gauge(target, run_dir, extra_env)
        started.append(gauge)
        return gauge
    yield start
    for gauge in started:
        gauge.stop()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for number, gauge in enumerate(getattr(item, "tavro_gauges", []), 1):
        status = gauge.proc.poll()
        state = "running" if status is None else f"ended with status {status}"
        report.sections.append((f"gauge {number} ({gauge.target}, {state}) stderr",
                                gauge.stderr()[-6000:] or "(empty)"))
