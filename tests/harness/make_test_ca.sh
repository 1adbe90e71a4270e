#!/bin/sh
# Makes a throw-away certificate authority and server certificates for the
# loopback service of the tests, in DIR (created when missing):
#   ca.pem                    the CA to trust (QUINDRA_CA_BUNDLE)
#   server.pem, server.key    signed by it, valid for 127.0.0.1, ::1 and localhost
#   wronghost.pem, .key       signed by it, but for the name wrong-host.invalid only
#   other_ca.pem              an unrelated CA (a bundle that does not trust the server)
# Usage: make_test_ca.sh DIR
set -eu
dir=${1:?usage: make_test_ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

make_ca() {  # name cn
    openssl req -x509 $curve -keyout "$1.key" -out "$1.pem" -days 3 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_leaf() {  # name cn san
    openssl req -new $curve -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

make_ca ca "Quindra test CA"
make_ca other_ca "Unrelated test CA"
make_leaf server 127.0.0.1 "IP:127.0.0.1,IP:::1,DNS:localhost"
make_leaf wronghost wrong-host.invalid "DNS:wrong-host.invalid"
rm -f ca.srl other_ca.key
