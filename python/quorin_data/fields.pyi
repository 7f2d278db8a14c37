"""Canonical Bloomberg-style field names and per-channel vendor maps."""

from typing import Dict as Dict, Final

PX_OPEN: Final[str]
PX_HIGH: Final[str]
PX_LOW: Final[str]
PX_LAST: Final[str]
PX_VOLUME: Final[str]
PX_TURNOVER: Final[str]
NUM_TRDS: Final[str]

# PX_OPEN, PX_HIGH, PX_LOW, PX_LAST, PX_VOLUME, in this order.
OHLCV_FIELDS: Final[tuple[str, str, str, str, str]]

# Canonical name -> the channel's column name.
YAHOO_FLD_TO_VENDOR: dict[str, str]
TUSHARE_FLD_TO_VENDOR: dict[str, str]
XTDATA_FLD_TO_VENDOR: dict[str, str]
# The channel's column name -> canonical name.
VENDOR_BAR_TO_PX: dict[str, str]
# Canonical name -> OHLCV column name; not a channel of FIELD_MAPS.
PX_TO_OHLCV: dict[str, str]

# Channel -> its map: yahoo, tushare and xtdata map canonical names to columns;
# bqia and localcsv share VENDOR_BAR_TO_PX, which maps columns to canonical names.
FIELD_MAPS: dict[str, dict[str, str]]

def invert_map(mapping: dict[str, str]) -> dict[str, str]:
    """Returns a new dict that maps each value of `mapping` to its key.

    What the annotation cannot say: `mapping` must be exactly a `dict`; a
    subclass of dict (OrderedDict, defaultdict, ...) raises TypeError unless
    the module was built with QUORIN_ANNOTATION_TYPING=OFF. Keys and values
    are not checked against `str`: any hashable values work. Of equal values,
    the first one's object and place are kept, mapped to the last one's key.
    """
