"""A pure-Python module with the names, maps and function of quorin_data.fields,
the peer that the benchmark imports and calls beside the compiled module."""

from typing import Dict

PX_OPEN = "PX_OPEN"
PX_HIGH = "PX_HIGH"
PX_LOW = "PX_LOW"
PX_LAST = "PX_LAST"
PX_VOLUME = "PX_VOLUME"
PX_TURNOVER = "PX_TURNOVER"
NUM_TRDS = "NUM_TRDS"

OHLCV_FIELDS = (PX_OPEN, PX_HIGH, PX_LOW, PX_LAST, PX_VOLUME)

YAHOO_FLD_TO_VENDOR = {
    PX_OPEN: "Open",
    PX_HIGH: "High",
    PX_LOW: "Low",
    PX_LAST: "Close",
    PX_VOLUME: "Volume",
}

TUSHARE_FLD_TO_VENDOR = {
    PX_HIGH: "high",
    PX_LAST: "close",
    PX_LOW: "low",
    PX_OPEN: "open",
    PX_VOLUME: "vol",
    PX_TURNOVER: "amount",
}

XTDATA_FLD_TO_VENDOR = {
    PX_OPEN: "open",
    PX_HIGH: "high",
    PX_LOW: "low",
    PX_LAST: "close",
    PX_VOLUME: "volume",
}

VENDOR_BAR_TO_PX = {
    "open": PX_OPEN,
    "high": PX_HIGH,
    "low": PX_LOW,
    "close": PX_LAST,
    "volume": PX_VOLUME,
    "num_ticks": NUM_TRDS,
    "num_trds": NUM_TRDS,
}

PX_TO_OHLCV = {
    PX_OPEN: "open",
    PX_HIGH: "high",
    PX_LOW: "low",
    PX_LAST: "close",
    PX_VOLUME: "volume",
}

FIELD_MAPS = {
    "yahoo": YAHOO_FLD_TO_VENDOR,
    "tushare": TUSHARE_FLD_TO_VENDOR,
    "xtdata": XTDATA_FLD_TO_VENDOR,
    "bqia": VENDOR_BAR_TO_PX,
    "localcsv": VENDOR_BAR_TO_PX,
}


def invert_map(mapping: Dict[str, str]) -> Dict[str, str]:
    return {v: k for k, v in mapping.items()}
