"""Print the vocabulary of quorin_data.fields: canonical names and vendor maps."""

import quorin_data.fields as fields

print("canonical fields:", ", ".join(fields.OHLCV_FIELDS + (fields.PX_TURNOVER, fields.NUM_TRDS)))
for channel, mapping in fields.FIELD_MAPS.items():
    print(f"{channel:>9}: " + ", ".join(f"{k} -> {v}" for k, v in mapping.items()))
