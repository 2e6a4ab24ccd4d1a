#!/usr/bin/env bash
# Database servers for the database tests: a MariaDB server, a PostgreSQL 15
# server and an iODBC data source through the psqlODBC driver to the latter,
# all in one temporary directory and on free ports of 127.0.0.1.
#
#   servers.sh start DIR     start all, write DIR/servers.env (KEY=VALUE lines)
#   servers.sh stop DIR      stop all and remove the temporary directory
#   servers.sh stop-mysql|start-mysql|stop-pgsql|start-pgsql ENVFILE
#                            stop or start one server again (reliability tests)
#
# Every test run starts its own set (ctest fixture), so two runs never share
# a directory or a port.  Must run as root: PostgreSQL runs as "postgres".
set -euo pipefail

PG_BIN=/usr/lib/postgresql/15/bin
WAIT_SECONDS=60

die() { echo "servers.sh: $*" >&2; exit 1; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local p
  for _ in $(seq 1 200); do
    # below the ephemeral range, so that no passing connection takes it
    p=$(( 20000 + RANDOM % 12000 ))
    port_in_use "$p" || { echo "$p"; return 0; }
  done
  die "no free port found"
}

waitfor() { # waitfor WHAT COMMAND...
  local what="$1"; shift
  for _ in $(seq 1 $(( WAIT_SECONDS * 5 ))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  die "$what did not come up"
}

load_env() { # load_env FILE
  [ -f "$1" ] || die "no such file: $1"
  # shellcheck disable=SC1090
  . "$1"
}

# ---- TLS -----------------------------------------------------------------

# A test CA with a server certificate for 127.0.0.1, and a second CA that
# signed nothing, for the checks of the server's certificate.
init_tls() {
  local d="$DB_TMP/tls"
  mkdir -p "$d/capath"
  {
    openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=corvane test CA" \
      -keyout "$d/ca.key" -out "$d/ca.pem"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj "/CN=corvane other CA" \
      -keyout "$d/other.key" -out "$d/other.pem"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$d/server.key" -out "$d/server.csr"
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$d/server.ext"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 3 \
      -extfile "$d/server.ext" -out "$d/server.pem"
    cp "$d/ca.pem" "$d/capath/"
    openssl rehash "$d/capath"
  } >"$d/openssl.log" 2>&1 || { cat "$d/openssl.log" >&2; die "openssl failed"; }
  chmod 644 "$d"/*.pem "$d/server.key"
}

# ---- MariaDB -------------------------------------------------------------

mysql_cli() { mariadb --no-defaults -S "$MYSQL_SOCKET" -uroot "$@"; }

start_mysql() {
  local d="$DB_TMP/mysql"
  mariadbd --no-defaults --datadir="$d/data" --socket="$MYSQL_SOCKET" --port="$MYSQL_PORT" \
    --bind-address=127.0.0.1 --user=root --pid-file="$d/mariadbd.pid" --log-error="$d/error.log" \
    --skip-log-bin --innodb-buffer-pool-size=32M --innodb-flush-log-at-trx-commit=2 \
    --max-connections=500 --ssl-ca="$DB_TMP/tls/ca.pem" --ssl-cert="$DB_TMP/tls/server.pem" \
    --ssl-key="$DB_TMP/tls/server.key" </dev/null >/dev/null 2>&1 &
  waitfor "MariaDB" mysql_cli -e "SELECT 1"
}

stop_mysql() {
  local pidfile="$DB_TMP/mysql/mariadbd.pid" pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 $(( WAIT_SECONDS * 5 ))); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.2
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

init_mysql() {
  local d="$DB_TMP/mysql"
  mkdir -p "$d/data"
  mariadb-install-db --no-defaults --datadir="$d/data" --user=root --auth-root-authentication-method=socket \
    --skip-test-db >"$d/install.log" 2>&1 || { cat "$d/install.log" >&2; die "mariadb-install-db failed"; }
  start_mysql
  mysql_cli -e "CREATE USER '$MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
                GRANT ALL ON *.* TO '$MYSQL_USER'@'127.0.0.1';"
}

# ---- PostgreSQL ----------------------------------------------------------

as_postgres() { su postgres -s /bin/sh -c "$1"; }

pg_cli() { psql -X -q -h "$PG_SOCKET_DIR" -p "$PG_PORT" -U postgres -d postgres "$@"; }

start_pgsql() {
  as_postgres "'$PG_BIN/pg_ctl' -D '$DB_TMP/pgsql/data' -l '$DB_TMP/pgsql/server.log' -w -t $WAIT_SECONDS \
    -o \"-p $PG_PORT -k '$PG_SOCKET_DIR' -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300 \
    -c ssl=on -c ssl_cert_file='$DB_TMP/tls/server.pem' -c ssl_key_file='$DB_TMP/pgsql/server.key'\" \
    start" >/dev/null
  waitfor "PostgreSQL" pg_cli -c "SELECT 1"
}

stop_pgsql() {
  [ -f "$DB_TMP/pgsql/data/postmaster.pid" ] || return 0
  as_postgres "'$PG_BIN/pg_ctl' -D '$DB_TMP/pgsql/data' -m fast -w -t $WAIT_SECONDS stop" >/dev/null
}

init_pgsql() {
  local d="$DB_TMP/pgsql"
  mkdir -p "$d/run"
  install -m 600 "$DB_TMP/tls/server.key" "$d/server.key"
  chown -R postgres "$d"
  as_postgres "'$PG_BIN/initdb' -D '$d/data' -U postgres -E UTF8 --no-sync --auth-local=trust \
    --auth-host=scram-sha-256" >"$DB_TMP/pgsql-initdb.log" 2>&1 ||
    { cat "$DB_TMP/pgsql-initdb.log" >&2; die "initdb failed"; }
  start_pgsql
  pg_cli -c "CREATE ROLE $PG_USER LOGIN CREATEDB PASSWORD '$PG_PASSWORD'"
}

# ---- iODBC ---------------------------------------------------------------

init_odbc() {
  # The ANSI driver: the Unicode one (psqlodbcw) is built for 2-byte wide
  # characters, while iODBC passes 4-byte ones, and garbles every text.
  local driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbca.so
  [ -f "$driver" ] || driver=$(dpkg -L odbc-postgresql 2>/dev/null | grep '/psqlodbca\.so$' | head -1)
  [ -n "$driver" ] && [ -f "$driver" ] || die "psqlODBC driver not found"
  ODBC_DRIVER="$driver"
  ODBCINSTINI="$DB_TMP/odbcinst.ini"
  printf '[ODBC Drivers]\nPostgreSQL ANSI = Installed\n\n[PostgreSQL ANSI]\nDriver = %s\n' \
    "$driver" >"$ODBCINSTINI"
}

# ---- commands ------------------------------------------------------------

start_all() {
  local dir="$1"
  mkdir -p "$dir"
  [ -f "$dir/servers.env" ] && stop_all "$dir"
  [ "$(id -u)" -eq 0 ] || die "must run as root"
  DB_TMP=$(mktemp -d /tmp/corvane-db-XXXXXX)
  chmod 755 "$DB_TMP"
  local secret
  secret=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
  MYSQL_USER=corvane
  MYSQL_PASSWORD="My-$secret"
  MYSQL_SOCKET="$DB_TMP/mysql/mysqld.sock"
  PG_USER=corvane
  PG_PASSWORD="Pg-$secret"
  PG_SOCKET_DIR="$DB_TMP/pgsql/run"
  MYSQL_PORT=$(free_port)
  PG_PORT=$(free_port)
  while [ "$PG_PORT" = "$MYSQL_PORT" ]; do PG_PORT=$(free_port); done
  {
    echo "DB_TMP=$DB_TMP"
    echo "MYSQL_PORT=$MYSQL_PORT"
    echo "MYSQL_SOCKET=$MYSQL_SOCKET"
    echo "MYSQL_USER=$MYSQL_USER"
    echo "MYSQL_PASSWORD=$MYSQL_PASSWORD"
    echo "PG_PORT=$PG_PORT"
    echo "PG_SOCKET_DIR=$PG_SOCKET_DIR"
    echo "PG_USER=$PG_USER"
    echo "PG_PASSWORD=$PG_PASSWORD"
    echo "TLS_CA=$DB_TMP/tls/ca.pem"
    echo "TLS_CA_PATH=$DB_TMP/tls/capath"
    echo "TLS_OTHER_CA=$DB_TMP/tls/other.pem"
  } >"$dir/servers.env.tmp"
  mv "$dir/servers.env.tmp" "$dir/servers.env"
  init_tls
  init_mysql
  init_pgsql
  init_odbc
  {
    echo "ODBC_DRIVER=$ODBC_DRIVER"
    echo "ODBCINSTINI=$ODBCINSTINI"
  } >>"$dir/servers.env"
}

stop_all() {
  local dir="$1"
  [ -f "$dir/servers.env" ] || return 0
  load_env "$dir/servers.env"
  stop_mysql || true
  stop_pgsql || true
  case "$DB_TMP" in /tmp/corvane-db-*) rm -rf "$DB_TMP" ;; esac
  rm -f "$dir/servers.env"
}

case "${1:-}" in
  start) start_all "${2:?directory}" ;;
  stop) stop_all "${2:?directory}" ;;
  stop-mysql) load_env "${2:?env file}"; stop_mysql ;;
  start-mysql) load_env "${2:?env file}"; start_mysql ;;
  stop-pgsql) load_env "${2:?env file}"; stop_pgsql ;;
  start-pgsql) load_env "${2:?env file}"; start_pgsql ;;
  *) echo "usage: $0 start|stop DIR | stop-mysql|start-mysql|stop-pgsql|start-pgsql ENVFILE" >&2; exit 2 ;;
esac
