#!/bin/sh
# karvo hook: mails each DISappear, and each appear that ends an outage,
# through the local mail system (its sendmail command).
#   karvo -e /etc/karvo/hooks/mail.sh
# Set `to` below. The host text only ever goes into printf's arguments,
# never into a format or a command line.
set -eu
to='root'

case $KARVO_EVENT in
disappear) subject="karvo: $KARVO_HOST is gone" ;;
appear)
  [ -n "$KARVO_DOWN_SINCE" ] || exit 0 # first seen: nothing to tell
  subject="karvo: $KARVO_HOST is back after $KARVO_DOWN_SECONDS s"
  ;;
*) exit 0 ;;
esac

{
  printf 'To: %s\n' "$to"
  printf 'Subject: %s\n' "$subject"
  printf 'Auto-Submitted: auto-generated\n\n'
  printf 'host:   %s (%s)\n' "$KARVO_HOST" "$KARVO_ADDRESS"
  printf 'event:  %s at %s\n' "$KARVO_EVENT" "$KARVO_TIME"
  if [ -n "$KARVO_CAUSE" ]; then printf 'cause:  %s\n' "$KARVO_CAUSE"; fi
  if [ -n "$KARVO_DOWN_SINCE" ]; then printf 'down:   since %s\n' "$KARVO_DOWN_SINCE"; fi
  printf 'log:    %s\n' "$KARVO_LOG"
} | sendmail -i -- "$to"
