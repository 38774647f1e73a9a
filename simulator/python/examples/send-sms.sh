#!/bin/sh
# send-sms.sh GATEWAY CORPID LOGIN MOBILE TEXT: sends one text message, with
# the password from $SMS_PASSWORD (never on a command line), and prints the
# gateway's reply.
set -eu
gateway="$1" corp="$2" login="$3" mobile="$4" text="$5"
cookies="$(mktemp)"
trap 'rm -f "$cookies"' EXIT
challenge="$(curl -sS -c "$cookies" "$gateway/sms/getMD5str/")"
# md5hex(md5hex(CorpID + LOGIN + Password) + challenge); printf is the
# shell's own, so the password is in no process's arguments.
first="$(printf '%s%s%s' "$corp" "$(printf '%s' "$login" | tr a-z A-Z)" "$SMS_PASSWORD" |
  md5sum | cut -d' ' -f1)"
digest="$(printf '%s%s' "$first" "$challenge" | md5sum | cut -d' ' -f1)"
curl -sS -b "$cookies" --data-urlencode "CorpID=$corp" --data-urlencode "LoginName=$login" \
  --data-urlencode "Password=$digest" --data-urlencode "MD5str=$challenge" \
  --data-urlencode "MsgFormat=2" --data-urlencode "Mobs=$mobile" --data-urlencode "Msg=$text" \
  "$gateway/sms/putMt/"
echo
