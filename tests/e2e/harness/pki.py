"""A throw-away PKI made with the openssl command, for TLS tests.

make_pki(dir) writes, with EC P-256 keys:
  ca.crt/ca.key        the test CA
  server.crt/.key      CA-signed, SAN localhost and 127.0.0.1
  wrong.crt/.key       CA-signed, SAN wrong.example
  self.crt/.key        self-signed, SAN localhost and 127.0.0.1
  expired.crt/.key     CA-signed, valid 2020-01-01 .. 2020-01-02
  client.crt/.key      CA-signed client certificate
"""

import os
import subprocess

CA_CNF = """[ ca ]
default_ca = tca
[ tca ]
dir = ./cadb
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
certificate = ./ca.crt
private_key = ./ca.key
default_md = sha256
policy = pol
unique_subject = no
[ pol ]
commonName = supplied
[ leaf ]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = serverAuth
"""

EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


def _run(d, *args):
    subprocess.run(["openssl"] + list(args), cwd=d, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _leaf(d, name, cn, san):
    _run(d, "req", *EC, "-keyout", name + ".key", "-out", name + ".csr",
         "-subj", "/CN=" + cn)
    with open(os.path.join(d, name + ".ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n" % san)
    _run(d, "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt",
         "-CAkey", "ca.key", "-CAcreateserial", "-out", name + ".crt",
         "-extfile", name + ".ext", "-days", "30")


def make_pki(d):
    os.makedirs(d, exist_ok=True)
    if os.path.exists(os.path.join(d, "client.crt")):
        return d
    _run(d, "req", "-x509", *EC, "-keyout", "ca.key", "-out", "ca.crt",
         "-days", "30", "-subj", "/CN=Test Throwaway CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _leaf(d, "server", "localhost", "DNS:localhost,IP:127.0.0.1")
    _leaf(d, "wrong", "wrong.example", "DNS:wrong.example")
    _run(d, "req", "-x509", *EC, "-keyout", "self.key", "-out", "self.crt",
         "-days", "30", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    os.makedirs(os.path.join(d, "cadb"), exist_ok=True)
    open(os.path.join(d, "cadb", "index.txt"), "w").close()
    with open(os.path.join(d, "cadb", "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write(CA_CNF)
    _run(d, "req", *EC, "-keyout", "expired.key", "-out", "expired.csr",
         "-subj", "/CN=localhost")
    _run(d, "ca", "-batch", "-config", "ca.cnf", "-extensions", "leaf",
         "-in", "expired.csr", "-out", "expired.crt",
         "-startdate", "20200101000000Z", "-enddate", "20200102000000Z")
    _run(d, "req", *EC, "-keyout", "client.key", "-out", "client.csr",
         "-subj", "/CN=test client")
    with open(os.path.join(d, "client.ext"), "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    _run(d, "x509", "-req", "-in", "client.csr", "-CA", "ca.crt",
         "-CAkey", "ca.key", "-CAcreateserial", "-out", "client.crt",
         "-days", "30", "-extfile", "client.ext")
    for n in os.listdir(d):
        if n.endswith(".key"):
            os.chmod(os.path.join(d, n), 0o644)
    return d
