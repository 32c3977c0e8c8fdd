#!/bin/sh
# Runs one example in a system namespace of its own and removes that
# namespace afterwards, so the run never touches the user's objects.
set -u
ns="nlos2-example-$$"
NLOS2_NAMESPACE="/$ns" "$@"
status=$?
rm -f /dev/shm/"$ns"*
exit $status
