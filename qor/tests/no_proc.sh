#!/usr/bin/env bash
# The client runs where no /proc is mounted (a chroot, a small container): in a mount namespace
# of its own with an empty /proc, `qor help` loads the commands module, which answers with
# the usage text. Skipped
# (exit 77) where this process may not make such a namespace.
#   no_proc.sh CLIENT
set -euo pipefail
client=$1
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "no_proc: cannot make a mount namespace here"
  exit 77
fi
# `help` is not a command: the commands module answers it with the usage text, and a status
# that says so; what counts is that the module was found and loaded.
out=$(unshare --mount --propagation private sh -c 'mount -t tmpfs none /proc && [ ! -e /proc/self ] && exec "$1" help' sh "$client" 2>&1) || true
if grep -q '^INSTALL:' <<<"$out" || ! grep -q '^usage: qor version' <<<"$out"; then
  echo "$out" >&2
  echo "no_proc: the client did not load its commands without /proc" >&2
  exit 1
fi
echo "no_proc: the client answered without /proc"
