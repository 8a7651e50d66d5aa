#!/bin/sh
# await-run.sh STATUS_FILE LOG_FILE: waits for a run started earlier in the background to write its exit status,
# prints its output and ends with its status, so that a CTest run reports a run it did not start itself.
status_file=$1
log_file=$2
while [ ! -s "$status_file" ]; do sleep 1; done
cat "$log_file"
exit "$(cat "$status_file")"
