#!/usr/bin/env bash
# Starts the real peers the tests talk to, on loopback only, and prints the
# environment the tests read to find them. Safe to run again.
#
#   eval "$(scripts/test-peers.sh)"
set -euo pipefail

PG_VERSION=15
PG_CLUSTER=zt-test
PG_PORT=${ZT_TEST_PG_PORT:-55432}

if ! pg_lsclusters -h 2>/dev/null | awk '{print $1" "$2}' | grep -qx "$PG_VERSION $PG_CLUSTER"; then
  pg_createcluster "$PG_VERSION" "$PG_CLUSTER" --port "$PG_PORT" -- --auth-host=scram-sha-256 >&2
  cat >>"/etc/postgresql/$PG_VERSION/$PG_CLUSTER/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
max_connections = 200
CONF
fi
pg_ctlcluster "$PG_VERSION" "$PG_CLUSTER" start >&2 2>/dev/null || true
for _ in $(seq 1 50); do
  pg_isready -q -h 127.0.0.1 -p "$PG_PORT" && break
  sleep 0.2
done
pg_isready -h 127.0.0.1 -p "$PG_PORT" >&2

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
# all bound to 127.0.0.1), with a test user and virtual host.
AMQP_PORT=${ZT_TEST_AMQP_PORT:-55672}
export RABBITMQ_NODENAME=zt-test@localhost
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$AMQP_PORT
export RABBITMQ_DIST_PORT=$((AMQP_PORT + 1))
export ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
# A node that is already up answers on its AMQP port; only start one otherwise.
if ! (exec 3<>"/dev/tcp/127.0.0.1/$AMQP_PORT") 2>/dev/null; then
  rabbitmq-server -detached >&2 || true
fi
# await_startup fails at once while the new node has not yet registered.
amqp_up=no
for _ in $(seq 1 60); do
  rabbitmqctl -q -n "$RABBITMQ_NODENAME" await_startup --timeout 60 >/dev/null 2>&1 && amqp_up=yes && break
  sleep 1
done
[ "$amqp_up" = yes ] || { echo "RabbitMQ node $RABBITMQ_NODENAME did not start" >&2; exit 1; }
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
