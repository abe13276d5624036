"""The results file: typed values that write and read their own JSON, and
its CSV."""
