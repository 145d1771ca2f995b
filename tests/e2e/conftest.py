"""Fixtures over the shared harness: one X session per test file, a gauge that is always
stopped, whatever the test's outcome, a Wine prefix of a test file's own, scripted simulators
that are always stopped. A failed test's report ends with the stderr of every gauge it
started."""

import os
import shutil
import subprocess
from pathlib import Path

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


@pytest.fixture(scope="module")
def private_wine(tmp_path_factory):
    """A Wine prefix of the test file's own, made on first use: private_wine() is the
    environment that selects it. Windows, atoms and mappings belong to one wineserver: in the
    shared prefix the gauges of other tests running at the same time would find this file's
    hosts (and this file's gauges theirs)."""
    made = {}

    def env():
        if not made:
            prefix = tmp_path_factory.mktemp("wine") / "prefix"
            base = dict(os.environ, WINEPREFIX=str(prefix))
            base.setdefault("WINEDEBUG", "-all")
            base.setdefault("WINEDLLOVERRIDES", "mscoree=d;mshtml=d")
            source = os.environ.get("WINEPREFIX")
            if source and Path(source, "system.reg").exists() and \
                    harness.wine_prefix_whole(source):
                subprocess.run(["cp", "-a", "--reflink=auto", source, str(prefix)], check=True,
                               timeout=600)
            else:
                harness.make_wine_prefix(base)
            subprocess.run(["wineserver", "-p"], env=base, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
            made.update(prefix=prefix, env=base)
        return {"WINEPREFIX": str(made["prefix"])}
    yield env
    if made:
        harness.end_wine_prefix(made["env"])
        shutil.rmtree(made["prefix"], ignore_errors=True)


@pytest.fixture
def extra_env(target, private_wine):
    """The environment of the target's programs: the private Wine prefix for Windows."""
    return private_wine() if target == "windows" else None


@pytest.fixture
def peers():
    """Starts scripted simulators with peers(script, *args) (harness.ScriptedPeer) and stops
    every one of them at the end."""
    started = []

    def start(script, *args):
        peer = harness.ScriptedPeer(script, *args)
        started.append(peer)
        return peer
    yield start
    for peer in started:
        peer.stop()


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
