"""quorin_data: market-data helpers built around one vocabulary of price-bar fields."""
