"""The tray item at start-up and the notch mode commands, through the headless driver."""

import base64
import math

from harness import answers, run_headless


def idle_frame():
    """The idle icon drawn independently: a grey ring at 0.85 covering 273.6° clockwise from
    3 o'clock, fading at its edges, with a centre dot; straight RGBA, 44 × 44."""
    out = bytearray(44 * 44 * 4)
    for r in range(44):
        for c in range(44):
            x, y = c + 0.5 - 22, r + 0.5 - 22
            d = math.hypot(x, y)
            a = math.atan2(y, x) % (2 * math.pi)
            ring = 0.0
            if a <= 4.775221:
                ring = min(max((4.092 - abs(d - 14.96)) / 1.4, 0.0), 1.0) * 0.85
            dot = min(max((3.4 - d) / 1.2, 0.0), 1.0)
            alpha = max(ring, dot)
            if alpha > 0.01:
                i = (r * 44 + c) * 4
                out[i:i + 4] = bytes((148, 163, 184, int(min(alpha * 255, 255))))
    return bytes(out)


def test_tray_is_created_with_the_idle_frame_tooltip_and_menu():
    lines = run_headless([])
    trays = [line for line in lines if line.get("shell") == "create_tray"]
    assert len(trays) == 1
    tray = trays[0]
    assert tray["id"] == "main-tray"
    assert tray["tooltip"] == "Harborkeep · 自動保護中"
    assert tray["menu"] == [{"id": "show_main", "text": "打開 Harborkeep"},
                            {"id": "quit_app", "text": "結束 Harborkeep"}]
    assert tray["icon"] == {"width": 44, "height": 44, "bytes": 7744, "frame": 0}
    pixels = base64.b64decode(tray["rgba"], validate=True)
    assert len(pixels) == 7744
    assert pixels == idle_frame()
    # Nothing spins or changes the tray while no backup runs.
    assert not [line for line in lines if str(line.get("shell", "")).startswith("set_tray")]


def test_notch_mode_commands_answer_and_hide_reaches_the_window():
    lines = run_headless([
        {"id": 1, "cmd": "get_notch_mode"},
        {"id": 2, "cmd": "set_notch_mode", "args": {"mode": "Always"}},
        {"id": 3, "cmd": "set_notch_mode", "args": {"mode": "off"}},
        {"id": 4, "cmd": "get_notch_mode"},
        {"id": 5, "cmd": "set_notch_mode", "args": {"mode": "always"}},
        {"id": 6, "cmd": "get_notch_mode"},
        {"id": 7, "cmd": "set_notch_mode", "args": {"mode": 3}},
        {"id": 8, "cmd": "hide_notch_window"},
    ])
    got = answers(lines)
    assert [got[i]["result"] for i in range(1, 7)] == [
        "smart", "smart", "off", "off", "always", "always"]
    assert got[7]["ok"] is False and "mode" in got[7]["error"]
    assert got[8] == {"id": 8, "ok": True, "result": None}
    hide = lines.index({"shell": "hide_window", "label": "notch"})
    assert hide < lines.index(got[8])
