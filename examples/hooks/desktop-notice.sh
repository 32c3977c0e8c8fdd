#!/bin/sh
# karvo hook: a desktop notice for each DISappear and each appear that ends
# an outage, for karvo run by the desktop's user in a terminal.
#   karvo -e ~/karvo-hooks/desktop-notice.sh
# karvo gives its programs no session variables; the session bus of the
# user's login is found by the usual path.
set -eu
DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$(id -u)/bus"
export DBUS_SESSION_BUS_ADDRESS

# The summary is plain text; only the body may hold markup, so the host
# text stays in the summary.
case $KARVO_EVENT in
disappear)
  notify-send --app-name=karvo --urgency=critical -- \
    "$KARVO_HOST is gone" "since $KARVO_TIME"
  ;;
appear)
  [ -n "$KARVO_DOWN_SINCE" ] || exit 0
  notify-send --app-name=karvo -- \
    "$KARVO_HOST is back" "down for $KARVO_DOWN_SECONDS s"
  ;;
esac
