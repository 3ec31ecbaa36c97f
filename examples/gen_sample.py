#!/usr/bin/python3
"""Sample data for sqxsum: gen_sample.py [OUT.csv]

Writes examples/measurements.csv (or OUT.csv): calibration checks of field
instruments.  Each row is one check of one instrument at one site on one
day: the reading's offset from a reference standard, the air temperature,
and the instrument's battery level.

  site         north, south, east, west
  instrument   T-100, T-200, K-7
  day          1 to 250
  temperature  degrees Celsius; empty when the thermometer dropped out
  offset       reading minus reference; "." when no check was made, ".A"
               when the instrument reported a fault
  battery      percent, whole numbers

Most instruments read true (offsets centred on 0); K-7 at the east site
drifts high, so its t probability for a mean offset of 0 is tiny.  The
generator is seeded: the same run always writes the same bytes (Python's
random module with a fixed seed, numbers formatted with fixed decimals).
"""
import os
import random
import sys

SEED = 20240611
SITES = ["north", "south", "east", "west"]
INSTRUMENTS = ["T-100", "T-200", "K-7"]
DAYS = 250
BIAS = {("east", "K-7"): 0.35, ("south", "T-200"): 0.04}
SPREAD = {"T-100": 0.20, "T-200": 0.25, "K-7": 0.40}
BASE_TEMPERATURE = {"north": 8.0, "south": 17.0, "east": 12.5, "west": 11.0}


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    out = argv[1] if len(argv) > 1 else os.path.join(here, "measurements.csv")
    r = random.Random(SEED)
    lines = ["site,instrument,day,temperature,offset,battery"]
    for site in SITES:
        for instrument in INSTRUMENTS:
            battery = 100
            for day in range(1, DAYS + 1):
                if r.random() < 0.25:
                    continue  # not every instrument is checked every day
                season = 6.0 * ((day % 365) / 365.0 - 0.5)
                temperature = BASE_TEMPERATURE[site] + season + r.gauss(0.0, 2.5)
                temperature_text = "" if r.random() < 0.03 else "%.1f" % temperature
                roll = r.random()
                if roll < 0.04:
                    offset_text = "."
                elif roll < 0.06:
                    offset_text = ".A"
                else:
                    offset = BIAS.get((site, instrument), 0.0) + r.gauss(0.0, SPREAD[instrument])
                    offset_text = "%.3f" % offset
                battery = max(5, battery - r.randint(0, 1))
                if battery <= 20 and r.random() < 0.2:
                    battery = 100  # replaced
                lines.append("%s,%s,%d,%s,%s,%d" % (site, instrument, day, temperature_text, offset_text, battery))
    with open(out, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
