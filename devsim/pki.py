"""Keys and certificates of simulated devices and of the pairings the simulator prepares itself."""
import datetime
import uuid

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID


def new_rsa_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def private_key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def rsa_public_key_pem(key):
    """The PKCS#1 "RSA PUBLIC KEY" form a device reports as DevicePublicKey."""
    return key.public_key().public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1)


def load_certificate(blob):
    """A certificate given as PEM text or DER bytes; None when it is neither."""
    if not isinstance(blob, (bytes, bytearray)) or not blob:
        return None
    blob = bytes(blob)
    try:
        if b"-----BEGIN" in blob:
            return x509.load_pem_x509_certificate(blob)
        return x509.load_der_x509_certificate(blob)
    except ValueError:
        return None


def certificate_der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def certificate_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def same_public_key(cert, key):
    fmt = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return cert.public_key().public_bytes(*fmt) == key.public_key().public_bytes(*fmt)


def signed_by(cert, issuer_public_key):
    try:
        issuer_public_key.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                                 cert.signature_hash_algorithm)
        return True
    except Exception:
        return False


def _certificate(signer, subject_public_key, common_name):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]) if common_name else x509.Name([])
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    builder = (x509.CertificateBuilder()
               .subject_name(name).issuer_name(name)
               .public_key(subject_public_key)
               .serial_number(1)
               .not_valid_before(now)
               .not_valid_after(now + datetime.timedelta(days=3650))
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_public_key), critical=False)
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                            key_encipherment=False, data_encipherment=False,
                                            key_agreement=False, key_cert_sign=True, crl_sign=True,
                                            encipher_only=False, decipher_only=False), critical=True))
    return builder.sign(signer, hashes.SHA256())


def new_host_id():
    return str(uuid.uuid4()).upper()


def make_pair_record(host_key, device_public_key, system_buid, wifi_mac, udid, escrow_bag):
    """A pair record as a host would store it after pairing with this device (the stored-record layout)."""
    host_cert = _certificate(host_key, host_key.public_key(), None)
    device_cert = _certificate(host_key, device_public_key, "Device")
    host_pem = certificate_pem(host_cert)
    key_pem = private_key_pem(host_key)
    record = {
        "DeviceCertificate": certificate_pem(device_cert),
        "HostPrivateKey": key_pem,
        "HostCertificate": host_pem,
        "RootPrivateKey": key_pem,
        "RootCertificate": host_pem,
        "SystemBUID": system_buid,
        "HostID": new_host_id(),
    }
    if escrow_bag is not None:
        record["EscrowBag"] = escrow_bag
    record["WiFiMACAddress"] = wifi_mac
    if udid is not None:
        record["UDID"] = udid
    return record
