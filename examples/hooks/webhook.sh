#!/bin/sh
# karvo hook: posts every event as JSON to a web hook (a chat channel, an
# incident tool).
#   karvo -e /etc/karvo/hooks/webhook.sh
# Set `url` below. jq builds the JSON from the variables, so no host text
# is ever pasted into it; curl gives up well within karvo's 30 s limit.
set -eu
url='https://hooks.example.com/karvo'

jq -cn \
  --arg event "$KARVO_EVENT" \
  --arg host "$KARVO_HOST" \
  --arg address "$KARVO_ADDRESS" \
  --arg time "$KARVO_TIME" \
  --arg epoch "$KARVO_EPOCH" \
  --arg cause "$KARVO_CAUSE" \
  --arg down_since "$KARVO_DOWN_SINCE" \
  --arg down_seconds "$KARVO_DOWN_SECONDS" \
  '{event: $event, host: $host, address: $address, time: $time,
    epoch: ($epoch | tonumber), cause: $cause, down_since: $down_since,
    down_seconds: (if $down_seconds == "" then null else ($down_seconds | tonumber) end)}' |
  curl --silent --show-error --fail --max-time 20 --output /dev/null \
    --header 'Content-Type: application/json' --data-binary @- -- "$url"
