"""Bench sweeps: two duoradio boards, b powered `start` seconds after a, `loss` dB apart.
Each point checks what the air and the consoles say against the geometry and each other:

- every board prints one packet for each one its receiver took (air record "received"),
  once it has been in recv long enough to print them (duoradio's recv starts at 4.4 s);
- a radio of the other board hears the sender at its own board's level + 40 - loss (each
  board's two radios are 40 dB apart, the default path loss): the level the air gives;
- a level below the sensitivity (-100 dBm) is never taken, and "weak" only below it;
- a collision only with another transmission overlapping in time.
"""
import duoradio_sim
from conftest import command

SENSITIVITY_DBM = -100  # the air's model choice (docs/radio-model.md)
OWN_PATH_LOSS_DB = 40
PRINTED_BY = 6.0  # seconds after its power-on by which a board has printed what it took


def repeat(firmware, loss, start, seconds):
    img = firmware("duoradio")
    return command(["duoradio-sim", "--seconds", f"{seconds:g}", "--board", f"a={img}", "--board",
                    f"b={img},start={start:g}", "--board-loss", f"{loss:g}", "--trace", "bench.trace"])


def test_bench_point(firmware, options, loss, start):
    seconds = options("sweep_seconds")
    img = firmware("duoradio")
    bench = duoradio_sim.Bench({"a": img, "b": {"image": img, "start": start}}, board_loss=loss, record=["air"])
    bench.run_until(seconds)
    records = bench.events("air")
    problems = []
    for name, powered in (("a", 0), ("b", start)):
        taken = sum(1 for r in records if r.get(f"rx_{name}/spi3") == "received")
        printed = bench[name].console.count(b"receiving endet\r\n")
        if printed > taken or (seconds - powered >= PRINTED_BY and printed != taken):
            problems.append(f"{name} printed {printed} packets, its receiver took {taken}")
    for r in records:
        sender_board = r["sender"].split("/")[0]
        for key, outcome in r.items():
            if not key.startswith("rx_"):
                continue
            radio = key[3:]
            level = r[f"level_{radio}"]
            if radio.split("/")[0] != sender_board:
                expected = r["level_dbm"] + OWN_PATH_LOSS_DB - loss
                if abs(level - expected) > 1e-9:
                    problems.append(f"{r['sender']} heard at {level} dBm by {radio}, not {expected}")
            if level < SENSITIVITY_DBM and outcome in ("received", "crc_kept"):
                problems.append(f"{radio} took {r['sender']} at {level} dBm, below the sensitivity")
            if outcome == "weak" and level >= SENSITIVITY_DBM:
                problems.append(f"{radio} called {r['sender']} weak at {level} dBm")
            if outcome == "collision" and not any(o is not r and o["start_ns"] < r["end_ns"] and
                                                  r["start_ns"] < o["end_ns"] for o in records):
                problems.append(f"{radio}: a collision of {r['sender']} with nothing on the air")
    assert not problems, (f"loss {loss:g} dB, b at {start:g} s: " + "; ".join(problems) +
                          f"\nrepeat it with: {repeat(firmware, loss, start, seconds)}")
