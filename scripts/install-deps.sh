#!/usr/bin/env bash
# Installs the Debian packages that a command needs, by group:
#
#   bash scripts/install-deps.sh [GROUP...]      (default: build)
#
#   build  building and running the programs (scripts/run.sh)
#   test   build, the test peers (PostgreSQL, RabbitMQ) and what the tests
#          call: GoogleTest, Chromium, the Swagger validator, with ccache, lld
#          and clang-format for CI's build and format check (scripts/test.sh)
#   bench  build, the test peers and what the benchmarks call: wrk, nginx,
#          curl, /usr/bin/time, git, pika (bench/lib.sh's bench_install)
#
# Safe to run again: only what is missing is installed.
set -euo pipefail

BUILD=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libpq-dev librabbitmq-dev libcli11-dev
  zlib1g-dev libgoogle-perftools-dev libfmt-dev
)
# scripts/test-peers.sh: a PostgreSQL 15 cluster and a RabbitMQ node on loopback.
PEERS=(postgresql postgresql-client rabbitmq-server)
TEST=(
  "${PEERS[@]}" ccache lld clang-format libgtest-dev libgmock-dev
  python3 python3-swagger-spec-validator chromium
)
BENCH=(
  "${PEERS[@]}" wrk nginx-light curl procps time git python3 python3-pika
)

groups=("$@")
((${#groups[@]})) || groups=(build)
packages=("${BUILD[@]}")
for g in "${groups[@]}"; do
  case "$g" in
    build) ;;
    test) packages+=("${TEST[@]}") ;;
    bench) packages+=("${BENCH[@]}") ;;
    *) echo "install-deps.sh: unknown group '$g' (build, test, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js and npm (for the API page assets, which the build embeds) may come
# from another source on this machine; only bring in Debian's when there is none.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Installing a server package must not start it on every interface: the
  # tests start their own instances on loopback.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
