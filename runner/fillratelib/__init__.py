"""The fillrate command: runs pixel_rate and texel_rate, says what drew,
warns of figures that cannot be trusted, and keeps, compares and plots
the results. The modules that start processes (execute, cli) are kept
apart from the plain logic, which is tested without a display."""
