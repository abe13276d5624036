"""What every wing stands on: output and errors, signals, the kinds of warning,
the programs' facts and reports, the variables that matter, whole files."""
