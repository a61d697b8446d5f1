#!/usr/bin/env bash
# Installs the comparison peer of bench_markup_reader: Debian's python3-parsel (for /usr/bin/python3).
set -euo pipefail
if /usr/bin/python3 -c "import parsel" 2>/dev/null; then
  exit 0
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends python3-parsel
