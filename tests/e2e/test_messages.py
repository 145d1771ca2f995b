"""Messages that name the thing, on both targets: beside the error boxes (whose texts stay as
they are), a line on stderr names the INI file, section and key of a value that will not do,
and the picture that is missing; --help prints a short usage and starts no gauge."""

import pytest

import harness
from harness import START_TIMEOUT


def test_a_bad_number_is_named_by_file_section_and_key(session, gauges, target, tmp_path):
    run_dir = session.make_run_dir(tmp_path, target, "[WINDOW]\r\nX=10\r\nY=abc\r\n")
    gauge = gauges(target, run_dir)
    box = gauge.message_box("Application Error", START_TIMEOUT)
    text = harness.wait_until(box.text, 30, "the text of the error report")
    assert "'abc' is not a valid integer value.\r\n" in text, text
    box.dismiss()
    assert gauge.wait_exit() == 1
    line = next((l for l in gauge.stderr().splitlines() if "section [WINDOW], key Y:" in l), "")
    assert line.startswith("TavroAltimeter: "), gauge.stderr()
    assert f"{run_dir.name}" in line and "VELQOAlti.INI, section [WINDOW], key Y: 'abc'" in line


def test_a_missing_dial_mask_is_named_beside_the_box(session, gauges, target, tmp_path):
    run_dir = session.make_run_dir(tmp_path, target)
    (run_dir / "alti_mask.txr").unlink()
    gauge = gauges(target, run_dir)
    box = gauge.message_box("Error", START_TIMEOUT)
    assert harness.wait_until(box.text, 30, "the box text").strip() == "initialization failed."
    box.dismiss()
    assert gauge.wait_exit() == 0
    assert "alti_mask.txr is missing" in gauge.stderr()


def test_a_missing_picture_of_a_gauge_that_runs_is_named(session, gauges, target, tmp_path):
    run_dir = session.make_run_dir(tmp_path, target)
    (run_dir / "ago.txr").unlink()
    (run_dir / "cent.txr").write_bytes(b"not a picture")
    gauge = gauges(target, run_dir)
    gauge.wait_window(START_TIMEOUT)
    harness.wait_until(lambda: "ago.txr is missing" in gauge.stderr() and
                       "cent.txr is not a Windows bitmap" in gauge.stderr(), 60,
                       "the lines on ago.txr and cent.txr")
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0


def test_help_prints_a_usage_and_starts_no_gauge(session, target, tmp_path):
    run_dir = session.make_run_dir(tmp_path, target)
    proc = session.start_program(target, [run_dir / harness.exe_name(target), "--help"],
                                 cwd=run_dir)
    try:
        assert proc.wait(START_TIMEOUT) == 0
        proc.wait_output()
        assert proc.stdout_text().startswith("usage: TavroAltimeter"), proc.stdout_text()
        assert not (run_dir / harness.INI_NAME).exists()
    finally:
        proc.stop()
