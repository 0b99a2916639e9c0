#!/usr/bin/python3
"""Throw-away certificates for the TLS tests, written to --out as PEM files.

ca.pem                   a test CA (the only one the client is told to trust)
good.pem / good.key      signed by it for 127.0.0.1, ::1 and localhost
expired.pem / .key       the same names, but its validity ended yesterday
wrongname.pem / .key     signed by the CA for another name only
selfsigned.pem / .key    for 127.0.0.1, signed by nobody the client knows
intermediate.pem         an authority signed by the test CA
chained.pem / .key       for the same names, signed by that intermediate only,
                         so a server sending it alone leaves out its chain
"""
import argparse
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def name(cn):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Wendlemoor tests"),
        x509.NameAttribute(NameOID.COMMON_NAME, cn),
    ])


def write(out, stem, cert, key):
    with open(os.path.join(out, stem + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if key is not None:
        with open(os.path.join(out, stem + ".key"), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.NoEncryption()))


def build(subject, subject_key, issuer, issuer_key, begin, end, sans=None, ca=False):
    b = (x509.CertificateBuilder()
         .subject_name(subject).issuer_name(issuer)
         .public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(begin).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
            encipher_only=False, decipher_only=False), critical=True)
    else:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
        b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                            critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    out = p.parse_args().out
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    local = [x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
             x509.IPAddress(ipaddress.ip_address("::1")),
             x509.DNSName("localhost")]

    # Names of their own: a test may put its authorities in a store other
    # tests read at the same time (the Windows system stores), where a
    # namesake would be taken for their issuer.
    run = os.urandom(4).hex()
    ca_key = new_key()
    ca_name = name("Wendlemoor test CA " + run)
    ca = build(ca_name, ca_key, ca_name, ca_key, now - day, now + 30 * day, ca=True)
    write(out, "ca", ca, None)
    server_key = new_key()
    write(out, "good", build(name("localhost"), server_key, ca.subject, ca_key,
                             now - day, now + 30 * day, local), server_key)
    write(out, "expired", build(name("localhost"), server_key, ca.subject, ca_key,
                                now - 30 * day, now - day, local), server_key)
    write(out, "wrongname", build(name("files.example.org"), server_key, ca.subject, ca_key,
                                  now - day, now + 30 * day,
                                  [x509.DNSName("files.example.org")]), server_key)
    own_key = new_key()
    write(out, "selfsigned", build(name("127.0.0.1"), own_key, name("127.0.0.1"), own_key,
                                   now - day, now + 30 * day, local), own_key)
    middle_key = new_key()
    middle = build(name("Wendlemoor test intermediate " + run), middle_key, ca.subject, ca_key,
                   now - day, now + 30 * day, ca=True)
    write(out, "intermediate", middle, None)
    write(out, "chained", build(name("localhost"), server_key, middle.subject, middle_key,
                                now - day, now + 30 * day, local), server_key)


if __name__ == "__main__":
    main()
