"""Rename a vendor's bar columns to the canonical field names.

    python rename_columns.py [CHANNEL [INPUT.csv [OUTPUT.csv]]]

Reads bars as the channel's vendor delivers them (by default the tushare
sample beside this script) and writes them with canonical column names:
"close" becomes PX_LAST, "vol" PX_VOLUME, and so on. Columns that the
channel's map does not name (the ticker, the date) keep their names.
"""

import csv
import os
import sys

from quorin_data.fields import FIELD_MAPS, NUM_TRDS, OHLCV_FIELDS, PX_TURNOVER, invert_map

HERE = os.path.dirname(os.path.abspath(__file__))
CANONICAL = {*OHLCV_FIELDS, PX_TURNOVER, NUM_TRDS}


def canonical_columns(channel):
    """Vendor column name -> canonical field name for one channel."""
    mapping = FIELD_MAPS[channel]
    # A channel's map runs one of two ways; turn the canonical-to-vendor ones around.
    if set(mapping) <= CANONICAL:
        return invert_map(mapping)
    return mapping


def rename(channel, source, target):
    renamed = canonical_columns(channel)
    reader = csv.DictReader(source)
    columns = [renamed.get(name, name) for name in reader.fieldnames]
    writer = csv.writer(target, lineterminator="\n")
    writer.writerow(columns)
    for row in reader:
        writer.writerow(row[name] for name in reader.fieldnames)


def main(argv):
    channel = argv[1] if len(argv) > 1 else "tushare"
    source_path = argv[2] if len(argv) > 2 else os.path.join(HERE, "tushare_bars.csv")
    with open(source_path, newline="") as source:
        if len(argv) > 3:
            with open(argv[3], "w", newline="") as target:
                rename(channel, source, target)
        else:
            rename(channel, source, sys.stdout)


if __name__ == "__main__":
    main(sys.argv)
