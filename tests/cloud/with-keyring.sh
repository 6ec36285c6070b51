#!/bin/sh
# Runs a command inside a private D-Bus session that offers the Secret Service
# of gnome-keyring's daemon, its login keyring unlocked with a throw-away
# password. The keyring files go under $XDG_DATA_HOME: point it at a test folder.
set -eu
exec dbus-run-session -- sh -c '
  printf "%s" noverra-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"
