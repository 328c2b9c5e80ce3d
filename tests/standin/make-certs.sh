#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The pelk developers <pelk@noreply.codeberg.org>
# SPDX-License-Identifier: Apache-2.0
# make-certs.sh DIR: the throw-away PKI of one test run.
#
#   ca.pem, ca.key            root test CA (the one the tests trust)
#   intermediate.pem/.key     CA signed by the root; signs the server leaves
#   leaf.pem, leaf.key        server leaf for localhost, mastodon.social,
#                             stand-in.test, other.test, 127.0.0.1, ::1
#   chain.pem                 leaf + intermediate, as the main port serves it
#   direct.pem                leaf with the same names signed by the root itself
#   expired.pem, notyet.pem, wronghost.pem, nosan.pem, selfsigned.pem,
#   unknownca.pem             chains that must fail verification, one reason each
#                             (unknownca.pem is the leaf alone, as servers send it)
#   unknown-ca.pem            the untrusted CA behind unknownca.pem
#   certdir/<hash>.0          ca.pem under its subject hash, for SSL_CERT_DIR
#
# Every served chain uses leaf.key. EC P-256 keeps the whole run well under
# a second. Prints nothing on success; any failing step ends the script.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"
work=$(mktemp -d "./.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

names="DNS:localhost,DNS:mastodon.social,DNS:stand-in.test,DNS:other.test,IP:127.0.0.1,IP:::1"

key() {  # file
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}
serial() {
  echo "0x$(openssl rand -hex 12)"
}
csr() {  # key, subject, out
  openssl req -new -key "$1" -subj "$2" -out "$3"
}
ext() {  # file, lines...
  local f=$1; shift
  printf '%s\n' "$@" >"$f"
}
sign() {  # csr, issuer-cert, issuer-key, extfile, out
  openssl x509 -req -in "$1" -CA "$2" -CAkey "$3" -set_serial "$(serial)" -days 30 \
    -sha256 -extfile "$4" -out "$5" 2>/dev/null
}
self_ca() {  # key, subject, out
  openssl req -x509 -new -key "$1" -subj "$2" -days 30 -sha256 -set_serial "$(serial)" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$3"
}

ext "$work/ca.ext" "basicConstraints=critical,CA:TRUE,pathlen:0" \
  "keyUsage=critical,keyCertSign,cRLSign" \
  "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid"
leaf_ext_lines=("basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature"
                "extendedKeyUsage=serverAuth" "subjectKeyIdentifier=hash"
                "authorityKeyIdentifier=keyid")
ext "$work/leaf.ext" "${leaf_ext_lines[@]}" "subjectAltName=$names"
ext "$work/wrong.ext" "${leaf_ext_lines[@]}" "subjectAltName=DNS:wrong.example"
ext "$work/nosan.ext" "${leaf_ext_lines[@]}"

# Root and intermediate.
key ca.key
self_ca ca.key "/O=createtoken tests/CN=Stand-in Root CA" ca.pem
key intermediate.key
csr intermediate.key "/O=createtoken tests/CN=Stand-in Intermediate CA" "$work/intermediate.csr"
sign "$work/intermediate.csr" ca.pem ca.key "$work/ca.ext" intermediate.pem

# The good leaves.
key leaf.key
csr leaf.key "/CN=stand-in.test" "$work/leaf.csr"
sign "$work/leaf.csr" intermediate.pem intermediate.key "$work/leaf.ext" leaf.pem
cat leaf.pem intermediate.pem >chain.pem
sign "$work/leaf.csr" ca.pem ca.key "$work/leaf.ext" direct.pem

# Wrong name, and a name only in the subject.
sign "$work/leaf.csr" intermediate.pem intermediate.key "$work/wrong.ext" "$work/wronghost.pem"
cat "$work/wronghost.pem" intermediate.pem >wronghost.pem
csr leaf.key "/CN=localhost" "$work/cn.csr"
sign "$work/cn.csr" intermediate.pem intermediate.key "$work/nosan.ext" "$work/nosan.pem"
cat "$work/nosan.pem" intermediate.pem >nosan.pem

# Validity in the past and in the future: `openssl x509 -req` takes only a
# day count from now, so these two go through `openssl ca`, which takes
# explicit dates.
mkdir "$work/ca"
: >"$work/ca/index.txt"
cat >"$work/ca.cnf" <<EOF
[ca]
default_ca = dated
[dated]
database = $work/ca/index.txt
new_certs_dir = $work/ca
rand_serial = yes
unique_subject = no
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
[leaf]
$(printf '%s\n' "${leaf_ext_lines[@]}")
subjectAltName = $names
EOF
dated() {  # start, end, out
  openssl ca -batch -notext -config "$work/ca.cnf" -extensions leaf \
    -cert intermediate.pem -keyfile intermediate.key -in "$work/leaf.csr" \
    -startdate "$1" -enddate "$2" -out "$work/$3" 2>/dev/null
  cat "$work/$3" intermediate.pem >"$3"
}
dated 20200101000000Z 20200201000000Z expired.pem
dated 20900101000000Z 20910101000000Z notyet.pem

# Not from any CA, and from a CA nobody trusts.
openssl req -x509 -new -key leaf.key -subj "/CN=stand-in.test" -days 30 -sha256 \
  -set_serial "$(serial)" -addext "subjectAltName=$names" -out selfsigned.pem
key "$work/unknown-ca.key"
self_ca "$work/unknown-ca.key" "/O=somebody else/CN=Unknown CA" unknown-ca.pem
sign "$work/leaf.csr" unknown-ca.pem "$work/unknown-ca.key" "$work/leaf.ext" "$work/unknownca.pem"
cp "$work/unknownca.pem" unknownca.pem

# A hashed directory holding the root, as c_rehash would lay it out.
mkdir -p certdir
cp ca.pem "certdir/$(openssl x509 -hash -noout -in ca.pem).0"

# Sanity: the good chains verify, so a failing test points at the client.
openssl verify -CAfile ca.pem -untrusted intermediate.pem leaf.pem >/dev/null
openssl verify -CAfile ca.pem direct.pem >/dev/null
