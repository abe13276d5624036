"""The fillrate command: runs pixel_rate and texel_rate, says what drew,
warns of figures that cannot be trusted, and keeps, compares and plots
the results. Its wings, from the ground up: base, machine, verdict,
record, then run and show; cli parses the command line and hands each
command on. No module imports from a wing above its own."""
