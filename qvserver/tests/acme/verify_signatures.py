#!/usr/bin/env python3
"""Checks ES256 signatures and a JWK thumbprint made by the ACME client, independently of it.

Input (argv[1]): JSON {"jwk": {...}, "thumbprint": "...", "signed": [[text, base64url signature], ...]}.
Prints "ok N" when every signature verifies and the thumbprint matches, else what failed.
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def b64url(data: str) -> bytes:
    return base64.urlsafe_b64decode(data + "=" * (-len(data) % 4))


def main() -> int:
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    jwk = doc["jwk"]
    x, y = b64url(jwk["x"]), b64url(jwk["y"])
    if len(x) != 32 or len(y) != 32 or jwk["crv"] != "P-256" or jwk["kty"] != "EC":
        print("bad jwk")
        return 1
    key = ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"), ec.SECP256R1()).public_key()
    canonical = json.dumps({"crv": "P-256", "kty": "EC", "x": jwk["x"], "y": jwk["y"]}, separators=(",", ":"), sort_keys=True)
    thumb = base64.urlsafe_b64encode(hashlib.sha256(canonical.encode()).digest()).rstrip(b"=").decode()
    if thumb != doc["thumbprint"]:
        print("thumbprint differs: " + thumb)
        return 1
    short = 0
    for text, sig in doc["signed"]:
        raw = b64url(sig)
        if len(raw) != 64:
            print("signature of %d bytes" % len(raw))
            return 1
        r, s = int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big")
        if r < 2**248 or s < 2**248:
            short += 1
        try:
            key.verify(encode_dss_signature(r, s), text.encode(), ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            print("bad signature for " + text)
            return 1
    print("ok %d short %d" % (len(doc["signed"]), short))
    return 0


if __name__ == "__main__":
    sys.exit(main())
