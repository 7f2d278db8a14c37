"""The field vocabulary: canonical names, OHLCV_FIELDS, vendor maps, the channel registry."""

import sys
import typing
import unittest

import support  # noqa: F401  (puts the build tree on sys.path)
import quorin_data.fields as fields
from support import run_fresh

CANONICAL = ["PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME", "PX_TURNOVER", "NUM_TRDS"]

# Each map in iteration order, written with canonical attribute names as bare words.
MAPS = {
    "YAHOO_FLD_TO_VENDOR": [("PX_OPEN", "Open"), ("PX_HIGH", "High"), ("PX_LOW", "Low"),
                            ("PX_LAST", "Close"), ("PX_VOLUME", "Volume")],
    "TUSHARE_FLD_TO_VENDOR": [("PX_HIGH", "high"), ("PX_LAST", "close"), ("PX_LOW", "low"),
                              ("PX_OPEN", "open"), ("PX_VOLUME", "vol"), ("PX_TURNOVER", "amount")],
    "XTDATA_FLD_TO_VENDOR": [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                             ("PX_LAST", "close"), ("PX_VOLUME", "volume")],
    "VENDOR_BAR_TO_PX": [("open", "PX_OPEN"), ("high", "PX_HIGH"), ("low", "PX_LOW"), ("close", "PX_LAST"),
                         ("volume", "PX_VOLUME"), ("num_ticks", "NUM_TRDS"), ("num_trds", "NUM_TRDS")],
    "PX_TO_OHLCV": [("PX_OPEN", "open"), ("PX_HIGH", "high"), ("PX_LOW", "low"),
                    ("PX_LAST", "close"), ("PX_VOLUME", "volume")],
}

CHANNELS = [("yahoo", "YAHOO_FLD_TO_VENDOR"), ("tushare", "TUSHARE_FLD_TO_VENDOR"),
            ("xtdata", "XTDATA_FLD_TO_VENDOR"), ("bqia", "VENDOR_BAR_TO_PX"), ("localcsv", "VENDOR_BAR_TO_PX")]


class CanonicalNamesTest(unittest.TestCase):
    def test_names_are_exact_interned_strings_of_their_own_text(self):
        for name in CANONICAL:
            value = getattr(fields, name)
            self.assertIs(type(value), str)
            self.assertEqual(value, name)
            self.assertIs(sys.intern("".join(list(name))), value)
            key = next(k for k in vars(fields) if k == name)
            self.assertIs(key, value, "the namespace key is the value object itself")

    def test_ohlcv_fields(self):
        self.assertIs(type(fields.OHLCV_FIELDS), tuple)
        self.assertEqual(fields.OHLCV_FIELDS, ("PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"))
        for name, element in zip(CANONICAL, fields.OHLCV_FIELDS):
            self.assertIs(element, getattr(fields, name))
        self.assertNotIn(fields.PX_TURNOVER, fields.OHLCV_FIELDS)
        self.assertNotIn(fields.NUM_TRDS, fields.OHLCV_FIELDS)

    def test_dict_is_typing_dict(self):
        self.assertIs(fields.Dict, typing.Dict)


class VendorMapsTest(unittest.TestCase):
    def resolve(self, word):
        return getattr(fields, word) if word in CANONICAL else word

    def test_every_map_has_its_entries_in_order_with_the_canonical_objects(self):
        for name, entries in MAPS.items():
            with self.subTest(name):
                mapping = getattr(fields, name)
                self.assertIs(type(mapping), dict)
                self.assertEqual(list(mapping.items()), [(self.resolve(k), self.resolve(v)) for k, v in entries])
                for (key, value), (key_word, value_word) in zip(mapping.items(), entries):
                    for got, word in ((key, key_word), (value, value_word)):
                        if word in CANONICAL:
                            self.assertIs(got, getattr(fields, word))
                        self.assertIs(sys.intern("".join(list(got))), got)

    def test_equal_column_names_are_one_object_across_maps(self):
        self.assertIs(next(iter(fields.VENDOR_BAR_TO_PX)), fields.XTDATA_FLD_TO_VENDOR[fields.PX_OPEN])
        self.assertIs(fields.TUSHARE_FLD_TO_VENDOR[fields.PX_HIGH], fields.PX_TO_OHLCV[fields.PX_HIGH])

    def test_channel_registry_holds_the_map_objects_themselves(self):
        self.assertIs(type(fields.FIELD_MAPS), dict)
        self.assertEqual(list(fields.FIELD_MAPS), [channel for channel, _ in CHANNELS])
        for channel, attribute in CHANNELS:
            self.assertIs(fields.FIELD_MAPS[channel], getattr(fields, attribute))
        self.assertFalse(any(m is fields.PX_TO_OHLCV for m in fields.FIELD_MAPS.values()))

    def test_px_to_ohlcv_equals_xtdata_but_is_its_own_object(self):
        self.assertEqual(fields.PX_TO_OHLCV, fields.XTDATA_FLD_TO_VENDOR)
        self.assertIsNot(fields.PX_TO_OHLCV, fields.XTDATA_FLD_TO_VENDOR)

    def test_num_trds_and_turnover_appear_where_they_belong_only(self):
        maps = {name: getattr(fields, name) for name in MAPS}
        self.assertEqual([n for n, m in maps.items() if fields.PX_TURNOVER in m], ["TUSHARE_FLD_TO_VENDOR"])
        self.assertEqual([n for n, m in maps.items() if fields.NUM_TRDS in m], [])
        self.assertEqual([n for n, m in maps.items() if fields.NUM_TRDS in m.values()], ["VENDOR_BAR_TO_PX"])
        for column in ("vol", "amount", "Close"):
            self.assertNotIn(column, fields.VENDOR_BAR_TO_PX)

    def test_changes_show_through_every_holder_of_a_shared_map(self):
        got = run_fresh("""
            import quorin_data.fields as m
            m.FIELD_MAPS["localcsv"]["vwap"] = "PX_VWAP"
            xtdata_before = dict(m.XTDATA_FLD_TO_VENDOR)
            m.PX_TO_OHLCV["PX_VWAP"] = "vwap"
            m.YAHOO_FLD_TO_VENDOR = {}
            report({"bar": m.VENDOR_BAR_TO_PX.get("vwap"), "bqia": m.FIELD_MAPS["bqia"].get("vwap"),
                    "xtdata_unchanged": m.XTDATA_FLD_TO_VENDOR == xtdata_before,
                    "registry_keeps_yahoo": len(m.FIELD_MAPS["yahoo"])})
        """)
        self.assertEqual(got, {"bar": "PX_VWAP", "bqia": "PX_VWAP", "xtdata_unchanged": True,
                               "registry_keeps_yahoo": 5})


if __name__ == "__main__":
    unittest.main()
