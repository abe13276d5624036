"""fillrate run and exec: the display, the probes, the program runner, the
rounds' order and the session."""
