"""Night lighting in the real program on both targets: the cockpit server's panel lights switch
the gauge to its night level, where the pixel reader still reads the values; PageUp and
PageDown step the stored night level and L forces night or day in every adjustment mode,
without touching the geometry; LIGHTS=N keeps the day picture and makes the keys do nothing."""

import pytest

import gauge_pixels
import harness
from harness import START_TIMEOUT, network_ini, wait_ini, wait_values

PRESSURE = 15968  # 998 mb, 29.47 inHg


def start(session, gauges, target, tmp_path, server_options, display=""):
    server, port = session.start_server("--pressure", str(PRESSURE), *server_options)
    ini = network_ini(port) + ("[DISPLAY]\n" + display if display else "")
    gauge = gauges(target, session.make_run_dir(tmp_path, target, ini))
    gauge.wait_window(timeout=START_TIMEOUT)
    return server, gauge


def end_with_escape(gauge):
    gauge.key("Escape", ends_program=True)
    assert gauge.wait_exit() == 0


# Rolling and standing drums, the counter's widest reading, the hatched flag below zero, and a
# needle over the counter window (7 ft).
@pytest.mark.parametrize("altitude", [1240, 1295, 35460, -250, 7])
def test_at_the_night_level_the_pixel_reader_reads_the_altitude(session, gauges, target,
                                                                 tmp_path, altitude):
    server, gauge = start(session, gauges, target, tmp_path,
                          ["--altitude", str(altitude), "--lights", "on"])
    wait_values(gauge, altitude, PRESSURE, START_TIMEOUT, light=35)
    captured = gauge.capture_client()
    # The reading is the only one that fits: not the day picture, not a neighbouring altitude,
    # not another pressure setting.
    assert not gauge_pixels.gauge_matches(captured, altitude, PRESSURE)[0]
    for other in (altitude + 20, altitude + 100, altitude + 1000):
        ok, score = gauge_pixels.gauge_matches(captured, other, PRESSURE, light=35)
        assert not ok, f"{other} ft matches too (score {score:.1f})"
    assert not gauge_pixels.gauge_matches(captured, altitude, PRESSURE + 16, light=35)[0]
    end_with_escape(gauge)
    server.stop()


def test_lighting_keys_work_in_every_mode_and_store_the_night_level(session, gauges, target,
                                                                    tmp_path):
    server, gauge = start(session, gauges, target, tmp_path, ["--altitude", "1240"])
    wait_values(gauge, 1240, PRESSURE, START_TIMEOUT)
    window = gauge.window()
    geometry_keys = [("WINDOW", "X"), ("WINDOW", "Y"), ("WINSIZE", "WIDTH"), ("WINSIZE", "HEIGHT")]
    geometry = [gauge.ini().get(key) for key in geometry_keys]

    # Each step: the keys, the NIGHT stored afterwards (None: none yet), and the picture.
    steps = [
        (["l"], None, 35, None),                # forced night at the default level
        (["Prior"], "40", 40, None),            # PageUp
        (["F11", "Next"], "35", 35, "position"),  # PageDown in position mode
        (["F9", "Next"], "30", 30, "size"),
        (["l"], "30", 100, "size"),             # forced day
        (["F9", "l"], "30", 100, None),         # following the server's lights: off
        (["l"], "30", 30, None),                # forced night again, at the stored level
    ]
    for keys, night, light, mode in steps:
        for key in keys:
            gauge.key(key)
        if night is not None:
            wait_ini(gauge, {("DISPLAY", "NIGHT"): night})
        wait_values(gauge, 1240, PRESSURE, light=light, mode=mode)
        values = gauge.ini()
        assert values.get(("DISPLAY", "NIGHT")) == night
        # The lighting keys neither move nor make the window again.
        assert gauge.window() == window
        assert [values.get(key) for key in geometry_keys] == geometry
    end_with_escape(gauge)
    server.stop()


def test_with_lights_off_the_gauge_stays_at_day_and_the_keys_do_nothing(session, gauges, target,
                                                                         tmp_path):
    server, gauge = start(session, gauges, target, tmp_path,
                          ["--altitude", "35460", "--lights", "on"], "LIGHTS=N\nNIGHT=50\n")
    wait_values(gauge, 35460, PRESSURE, START_TIMEOUT)
    before = (gauge.run_dir / harness.INI_NAME).read_bytes()
    for key in ("Prior", "l", "Next"):
        gauge.key(key)
    # Escape after them ends the gauge: the keys were taken, and left everything as it was.
    wait_values(gauge, 35460, PRESSURE)
    end_with_escape(gauge)
    assert (gauge.run_dir / harness.INI_NAME).read_bytes() == before
    server.stop()


def test_a_red_tint_forced_at_start(session, gauges, target, tmp_path):
    server, gauge = start(session, gauges, target, tmp_path, ["--altitude", "1240"],
                          "NIGHTTINT=RED\nLIGHTMODE=NIGHT\nNIGHT=60\n")

    def red_night():
        captured = gauge.capture_client()
        return gauge_pixels.gauge_matches(captured, 1240, PRESSURE, light=60, tint="red")[0]
    harness.wait_until(red_night, START_TIMEOUT, "the red night picture at 60 %", 0.5)
    end_with_escape(gauge)
    server.stop()
