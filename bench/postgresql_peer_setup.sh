#!/usr/bin/env bash
# Installs the PostgreSQL writer benchmark's peer, Debian's psycopg2 for Debian's python3, when
# it is missing.
set -euo pipefail
if /usr/bin/python3 -c 'import psycopg2.extras' 2>/dev/null; then
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y --no-install-recommends python3-psycopg2; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends python3-psycopg2
fi
/usr/bin/python3 -c 'import psycopg2.extras'
