#!/bin/sh
# karvo hook: one line in the system log for every event, tagged "karvo",
# facility daemon; a DISappear as a warning.
#   karvo -e /etc/karvo/hooks/syslog.sh
set -eu
priority=daemon.notice
[ "$KARVO_EVENT" != disappear ] || priority=daemon.warning

case $KARVO_EVENT in
start | stop) message="monitoring ${KARVO_EVENT}s at $KARVO_TIME" ;;
*)
  message="$KARVO_EVENT $KARVO_ADDRESS ($KARVO_HOST) at $KARVO_TIME"
  if [ -n "$KARVO_CAUSE" ]; then message="$message, $KARVO_CAUSE"; fi
  if [ -n "$KARVO_DOWN_SECONDS" ]; then message="$message, down $KARVO_DOWN_SECONDS s"; fi
  ;;
esac
logger --tag karvo --priority "$priority" -- "$message"
