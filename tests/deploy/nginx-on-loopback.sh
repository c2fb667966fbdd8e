#!/bin/sh
# nginx-on-loopback.sh FOLDER TREE PORT [--benchmark | --tls CHAIN KEY]
#
# Runs Debian's nginx in the foreground with the shipped site (deploy/nginx)
# serving TREE on 127.0.0.1:PORT over plain http, everything it writes (its
# configuration, pid, logs and temporary files) inside FOLDER, which must
# exist; FOLDER/access.log gets one line per request: its request line and
# status. The site's http-level lines are taken from ondrel-site.conf as they
# stand; its TLS server block gives way to a loopback one with the same routes.
# nginx runs as one process, so that ending it ends it all. With --benchmark
# it runs as in production instead, a worker per core under a master that
# SIGTERM stops, and the per-client connection limit is lifted, since all of a
# benchmark's connections come from one address.
set -eu

folder=$1 tree=$2 port=$3
site=$(cd "$(dirname "$0")/../../deploy/nginx" && pwd)

limit="limit_conn ondrel_clients 8;"
routes="$site/ondrel-routes.conf"
processes="master_process off;"
listen="listen 127.0.0.1:$port;"
log="access_log $folder/access.log requests;"
if [ "${4:-}" = --tls ]; then
    listen="listen 127.0.0.1:$port ssl http2; ssl_certificate $5; ssl_certificate_key $6;"
elif [ "${4:-}" = --benchmark ]; then
    sed "s/^$limit\$/# $limit/" "$site/ondrel-routes.conf" > "$folder/routes.conf"
    routes="$folder/routes.conf"
    processes="worker_processes auto; user $(id -un) $(id -gn);"
    log="access_log off;"
fi

# The site's lines before its server block, reading the scripts from here.
sed -n '/^server {/q; p' "$site/ondrel-site.conf" | sed "s#/etc/nginx/ondrel/#$site/#" > "$folder/site-http.conf"

mkdir -p "$folder/temp"
cat > "$folder/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_js_module.so;
daemon off;
$processes
pid $folder/nginx.pid;
error_log $folder/error.log notice;
events {
    worker_connections 2048;
}
http {
    log_format requests '\$request \$status';
    $log
    client_body_temp_path $folder/temp/body;
    proxy_temp_path $folder/temp/proxy;
    fastcgi_temp_path $folder/temp/fastcgi;
    uwsgi_temp_path $folder/temp/uwsgi;
    scgi_temp_path $folder/temp/scgi;
    include $folder/site-http.conf;
    server {
        $listen
        root $tree;
        include $routes;
    }
}
CONF

exec nginx -p "$folder" -c "$folder/nginx.conf" -e "$folder/error.log"
