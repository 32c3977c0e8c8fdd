# Sourced by the bench scripts that run karvo against fping on loopback.

# need_tools SCRIPT TOOL...: installs each missing tool (its Debian package
# has the same name) when root; otherwise says which one is missing and ends
# the calling script without measuring.
need_tools() {
  local script=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 && continue
    if [ "$(id -u)" -eq 0 ]; then
      apt-get install -y -q "$tool" >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null && apt-get install -y -q "$tool" >/dev/null; }
    else
      echo "$script: $tool missing (Debian package $tool); skipped" >&2
      exit 0
    fi
  done
}

# rerun_in_own_network SCRIPT BUILD: runs SCRIPT again, with BUILD made
# absolute, in a network namespace of its own, so that the pings reach only
# its loopback; a user namespace too when not root.
rerun_in_own_network() {
  local flags=-n
  [ "$(id -u)" -eq 0 ] || flags=-rn
  KARVO_BENCH_INSIDE=1 exec unshare "$flags" "$1" "$(cd "$2" && pwd)"
}

# loopback_folder WORK BUILD: brings up loopback and fills WORK with a copy of
# karvo and a karvo.ini of 256 loopback hosts; the hosts are in $hosts.
loopback_folder() {
  ip link set lo up
  hosts=()
  local i
  for i in $(seq 1 256); do hosts+=("127.0.$((i / 256)).$((i % 256))"); done
  printf '%s\n' "${hosts[@]}" >"$1/karvo.ini"
  cp "$2/src/karvo" "$1/karvo"
}
