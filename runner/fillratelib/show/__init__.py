"""What fillrate shows of results files: compare's tables, plot's charts,
report's page, and the fleet across files."""
