#!/bin/sh
# await-run.sh STATUS_FILE LOG_FILE PID: waits for the run started earlier in the background as PID to write its exit
# status, prints its output and ends with its status, so that a CTest run reports a run it did not start itself. A
# run that ended without writing one counts as failed.
status_file=$1
log_file=$2
pid=$3
while [ ! -s "$status_file" ] && kill -0 "$pid" 2>/dev/null; do sleep 1; done
cat "$log_file"
if [ ! -s "$status_file" ]; then
  echo "the run ended without its verdict"
  exit 1
fi
exit "$(cat "$status_file")"
