# Sourced by the bench scripts: need_tools NAME TOOL... installs each missing
# tool (its Debian package has the same name) when root; otherwise it says
# which one is missing and the calling script ends without measuring.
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
