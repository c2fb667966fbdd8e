#!/bin/sh
# test-certificates.sh FOLDER HOST...
#
# Writes a certificate authority for one test (FOLDER/ca.pem) and, for each
# host, a certificate it signed with the key (FOLDER/HOST.pem, the host's
# certificate followed by the authority's, and FOLDER/HOST.key). P-256 keys,
# valid for a day.
set -eu

folder=$1
shift
cd "$folder"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=Ondrel test authority" -keyout ca.key -out ca.pem 2>/dev/null

for host in "$@"; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -subj "/CN=$host" -keyout "$host.key" -out "$host.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s\n' "$host" > "$host.ext"
    openssl x509 -req -days 1 -in "$host.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
        -extfile "$host.ext" -out "$host.crt" 2>/dev/null
    cat "$host.crt" ca.pem > "$host.pem"
done
