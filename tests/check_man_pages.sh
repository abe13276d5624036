#!/bin/sh
# Fails on any warning groff or man gives for the manual pages named.
status=0
for page in "$@"; do
    warnings=$( { groff -ww -b -man -z "$page"; man --warnings -l "$page" >/dev/null; } 2>&1)
    if [ -n "$warnings" ]; then
        echo "$page:"
        echo "$warnings"
        status=1
    fi
    if ! man -l "$page" 2>/dev/null | grep -q "^NAME"; then
        echo "$page: does not render"
        status=1
    fi
done
[ $status -eq 0 ] && echo "$# manual pages well formed"
exit $status
