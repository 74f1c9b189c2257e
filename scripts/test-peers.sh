#!/usr/bin/env bash
# Starts the real peers the tests talk to, on loopback only, and prints the
# environment the tests read to find them. Safe to run again. A peer that does
# not start ends the script with status 1 and the peer's own error on standard
# error, so that
#
#   peers=$(bash scripts/test-peers.sh) && eval "$peers"
#
# stops there. The fixed ports lie below Linux's range for client sockets
# (32768-60999), which a busy machine may hand out to any connection.
set -euo pipefail

PG_VERSION=15
PG_PORT=${ZT_TEST_PG_PORT:-25432}
# Named after its port, so that a cluster of another checkout on another port
# (the old default 55432 included) runs beside this one.
PG_CLUSTER=zt-test-$PG_PORT
PG_LEGACY=zt-test  # the cluster of the old default port

cluster_status() {  # name -> online, down or nothing
  pg_lsclusters -h 2>/dev/null | awk -v v="$PG_VERSION" -v c="$1" '$1 == v && $2 == c {print $4}'
}

# The old cluster on 55432: moved to this port when it is stopped; left alone
# while it runs, as another checkout uses it then.
if [ "$(cluster_status "$PG_LEGACY")" = down ]; then
  if [ -z "$(cluster_status "$PG_CLUSTER")" ]; then
    echo "moving PostgreSQL cluster $PG_VERSION/$PG_LEGACY to $PG_CLUSTER on port $PG_PORT" >&2
    pg_renamecluster "$PG_VERSION" "$PG_LEGACY" "$PG_CLUSTER" >&2
    pg_conftool "$PG_VERSION" "$PG_CLUSTER" set port "$PG_PORT"
  else
    pg_dropcluster "$PG_VERSION" "$PG_LEGACY" >&2
  fi
fi

if [ -z "$(cluster_status "$PG_CLUSTER")" ]; then
  pg_createcluster "$PG_VERSION" "$PG_CLUSTER" --port "$PG_PORT" -- --auth-host=scram-sha-256 >&2
  cat >>"/etc/postgresql/$PG_VERSION/$PG_CLUSTER/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
max_connections = 200
CONF
fi
if [ "$(cluster_status "$PG_CLUSTER")" != online ]; then
  # pg_ctlcluster waits for the server and shows its log when it fails.
  if ! out=$(pg_ctlcluster "$PG_VERSION" "$PG_CLUSTER" start 2>&1); then
    printf 'PostgreSQL cluster %s/%s did not start on 127.0.0.1:%s:\n%s\n' \
      "$PG_VERSION" "$PG_CLUSTER" "$PG_PORT" "$out" >&2
    exit 1
  fi
fi
pg_isready -q -h 127.0.0.1 -p "$PG_PORT" -t 10 || {
  echo "PostgreSQL cluster $PG_VERSION/$PG_CLUSTER does not answer on 127.0.0.1:$PG_PORT" >&2
  exit 1
}

su postgres -c "psql -q -p $PG_PORT -v ON_ERROR_STOP=1" >&2 <<'SQL'
DO $$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'zt') THEN
    CREATE ROLE zt LOGIN SUPERUSER PASSWORD 'zt-test-password';
  END IF;
END $$;
SELECT 'CREATE DATABASE zt OWNER zt' WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = 'zt')\gexec
SQL

cat <<ENV
export ZT_TEST_PG_HOST=127.0.0.1
export ZT_TEST_PG_PORT=$PG_PORT
export ZT_TEST_PG_USER=zt
export ZT_TEST_PG_PASSWORD=zt-test-password
export ZT_TEST_PG_DB=zt
ENV

# RabbitMQ: a node of its own on loopback (AMQP, Erlang distribution and epmd
# all bound to 127.0.0.1), with a test user and virtual host. The node is named
# after its AMQP port, like the cluster; epmd (4369) is shared by every node.
AMQP_PORT=${ZT_TEST_AMQP_PORT:-25772}
export RABBITMQ_NODENAME=zt-test-$AMQP_PORT@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$AMQP_PORT
export RABBITMQ_DIST_PORT=$((AMQP_PORT + 1))
export ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
if ! rabbitmqctl -q -n "$RABBITMQ_NODENAME" ping >/dev/null 2>&1; then
  # In the foreground of a session of its own, so that its output (the
  # reason it stops, such as a port in use) lands in a file we can show, and
  # its end is seen at once.
  out=/var/log/rabbitmq/$RABBITMQ_NODENAME-start.log
  mkdir -p /var/log/rabbitmq
  setsid rabbitmq-server </dev/null >"$out" 2>&1 &
  node=$!
  up=no
  for _ in $(seq 1 120); do
    if ! kill -0 "$node" 2>/dev/null; then break; fi
    # Fails at once while the new node has not yet registered.
    if rabbitmqctl -q -n "$RABBITMQ_NODENAME" await_startup --timeout 5 >/dev/null 2>&1; then
      up=yes
      break
    fi
    sleep 0.5
  done
  if [ "$up" != yes ]; then
    echo "RabbitMQ node $RABBITMQ_NODENAME did not start on 127.0.0.1:$AMQP_PORT (distribution $RABBITMQ_DIST_PORT):" >&2
    tail -n 30 "$out" >&2
    kill "$node" 2>/dev/null || true
    exit 1
  fi
fi
# Both fail harmlessly when the virtual host or the user exists already.
rabbitmqctl -q -n "$RABBITMQ_NODENAME" add_vhost zt >/dev/null 2>&1 || true
rabbitmqctl -q -n "$RABBITMQ_NODENAME" add_user zt zt-test-password >/dev/null 2>&1 || true
rabbitmqctl -q -n "$RABBITMQ_NODENAME" set_permissions -p zt zt '.*' '.*' '.*' >&2

cat <<ENV
export ZT_TEST_AMQP_HOST=127.0.0.1
export ZT_TEST_AMQP_PORT=$AMQP_PORT
export ZT_TEST_AMQP_USER=zt
export ZT_TEST_AMQP_PASSWORD=zt-test-password
export ZT_TEST_AMQP_VHOST=zt
export ZT_TEST_AMQP_NODE=$RABBITMQ_NODENAME
ENV
