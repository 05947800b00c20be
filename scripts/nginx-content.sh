#!/usr/bin/env bash
# Serves a published content tree with nginx on 127.0.0.1, the way an operator
# does (deploy/nginx/kestrelon-content-rules.conf), with a configuration of its
# own under WORK: no system service, no root-only path. Prints
# "listening on https://localhost:PORT/" once nginx answers, then runs until it
# is sent TERM or INT, and stops nginx by its PID. HTTP/2 and HTTP/1.1 are
# offered, as deployed; --http1-only offers HTTP/1.1 alone, as a server or CDN
# without HTTP/2 does; --plain-http serves plain HTTP/1.1 without TLS, for
# tools that speak no TLS (it prints "listening on http://..."). WORK/access.log
# names each request's connection ("conn=N") and protocol, and whether that
# connection resumed a TLS session ("tls=r"; "tls=." for a full handshake).
#   nginx-content.sh ROOT PORT PKI WORK [--http1-only | --plain-http] [NGINX DIRECTIVE]...
#   (PKI: ca.pem, server.pem, server.key; directives go into the server block)
set -euo pipefail
root=$(cd "$1" && pwd) port=$2 pki=$(cd "$3" && pwd) work=$4
shift 4
listen="ssl http2" scheme=https
if [ "${1:-}" = --http1-only ]; then
  listen="ssl"
  shift
elif [ "${1:-}" = --plain-http ]; then
  listen="" scheme=http
  shift
fi
extra=""
for directive in "$@"; do
  extra+="        $directive"$'\n'
done
rules=$(cd "$(dirname "$0")/../deploy/nginx" && pwd)/kestrelon-content-rules.conf
mkdir -p "$work"
work=$(cd "$work" && pwd)
conf=$work/nginx.conf
# Workers run as whoever runs this (a root run would otherwise hand them to
# "nobody", who may not reach the tree).
cat > "$conf" <<CONF
user $(id -un) $(id -gn);
worker_processes 2;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 512; }
http {
    log_format connections '\$remote_addr conn=\$connection "\$request" \$status \$body_bytes_sent tls=\$ssl_session_reused';
    access_log $work/access.log connections;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    sendfile on;
    tcp_nodelay on;
    server {
        listen 127.0.0.1:$port $listen;
        server_name localhost;
        ssl_certificate $pki/server.pem;
        ssl_certificate_key $pki/server.key;
        root $root;
        include $rules;
$extra    }
}
CONF
nginx -t -q -p "$work" -c "$conf" 2>"$work/check.log" || { cat "$work/check.log" >&2; exit 1; }

nginx -p "$work" -c "$conf" -g 'daemon off;' 2>>"$work/error.log" &
server=$!
trap 'kill -TERM $server 2>/dev/null; wait $server 2>/dev/null; exit 0' TERM INT HUP
for _ in $(seq 1 100); do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "nginx-content: nginx ended at start (port $port in use?):" >&2
    tail -n 5 "$work/error.log" >&2
    exit 1
  fi
  # Ready once it answers (over TLS, with the demo authority).
  if curl -s -o /dev/null --cacert "$pki/ca.pem" "$scheme://localhost:$port/" 2>/dev/null; then
    echo "listening on $scheme://localhost:$port/"
    wait "$server"
    exit $?
  fi
  sleep 0.1
done
echo "nginx-content: nginx did not answer on port $port" >&2
kill -TERM "$server"
exit 1
