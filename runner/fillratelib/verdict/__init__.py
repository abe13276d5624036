"""How figures are judged: statistics, the looks and the gate, what makes a
figure untrustworthy, the verdict record, a history's changes, the words."""
