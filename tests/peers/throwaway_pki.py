"""A throw-away certificate authority for loopback TLS tests.

The CA, its server certificates and the payload key pair are made fresh for a
test directory (and reused when the directory already holds them), so nothing
here ever trusts or touches a real certificate.

Files written into the directory:
  ca.pem                       the test CA; clients trust it through SSL_CERT_FILE
  server-cert.pem/-key.pem     issued by the CA for localhost, 127.0.0.1 and ::1
  wronghost-cert.pem/-key.pem  issued by the CA for another host name only
  untrusted-cert.pem/-key.pem  self-signed for localhost and 127.0.0.1, not under the CA
"""

import datetime
import ipaddress
import os
import secrets

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

LOOPBACK_NAMES = [
    x509.DNSName("localhost"),
    x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
    x509.IPAddress(ipaddress.ip_address("::1")),
]


def _write_private(path, data):
    """Writes key material readable by the owner only, under a temporary name first."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _write_public(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM,
                             serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


class ThrowawayPki:
    """Makes (or reloads) the test CA and the three server identities in one directory."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.ca_file = os.path.join(directory, "ca.pem")
        if not os.path.exists(self.ca_file):
            self._create()

    def identity(self, mode):
        """Returns (certificate file, key file) for "trusted", "untrusted" or "wrong-host"."""
        stem = {"trusted": "server", "untrusted": "untrusted", "wrong-host": "wronghost"}[mode]
        return (os.path.join(self.directory, stem + "-cert.pem"),
                os.path.join(self.directory, stem + "-key.pem"))

    def _create(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        not_before = now - datetime.timedelta(days=1)
        not_after = now + datetime.timedelta(days=30)
        tag = secrets.token_hex(4)

        ca_key = ec.generate_private_key(ec.SECP256R1())
        ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "qor throw-away test CA " + tag)])
        ca_cert = (x509.CertificateBuilder()
                   .subject_name(ca_name).issuer_name(ca_name)
                   .public_key(ca_key.public_key())
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(not_before).not_valid_after(not_after)
                   .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                                key_encipherment=False, data_encipherment=False,
                                                key_agreement=False, key_cert_sign=True, crl_sign=True,
                                                encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                                  critical=False)
                   .sign(ca_key, hashes.SHA256()))

        def leaf(common_name, names, issuer_cert, issuer_key):
            key = ec.generate_private_key(ec.SECP256R1())
            subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
            builder = (x509.CertificateBuilder()
                       .subject_name(subject)
                       .issuer_name(issuer_cert.subject if issuer_cert else subject)
                       .public_key(key.public_key())
                       .serial_number(x509.random_serial_number())
                       .not_valid_before(not_before).not_valid_after(not_after)
                       .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                       .add_extension(x509.SubjectAlternativeName(names), critical=False)
                       .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                      critical=False))
            if issuer_cert is not None:
                builder = builder.add_extension(
                    x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                    critical=False)
            cert = builder.sign(issuer_key if issuer_key else key, hashes.SHA256())
            return cert, key

        identities = {
            "trusted": leaf("localhost", LOOPBACK_NAMES, ca_cert, ca_key),
            "wrong-host": leaf("wrong-host.invalid", [x509.DNSName("wrong-host.invalid")], ca_cert, ca_key),
            "untrusted": leaf("localhost", LOOPBACK_NAMES, None, None),
        }
        for mode, (cert, key) in identities.items():
            cert_file, key_file = self.identity(mode)
            _write_private(key_file, _key_pem(key))
            _write_public(cert_file, cert.public_bytes(serialization.Encoding.PEM))
        # The CA file goes last: its presence marks a complete set.
        _write_public(self.ca_file, ca_cert.public_bytes(serialization.Encoding.PEM))
