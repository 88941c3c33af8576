#!/usr/bin/env python3
"""Independent reference for the secure-area cryptography (python3-cryptography).

Reads a JSON list of tasks on standard input and writes a JSON list of results:
  {"op": "open_record", "record": {...}, "secret": "...", "label": "..."} -> data key hex or null
  {"op": "make_record", "key": hex, "secret": "...", "iterations": n, "label": "..."} -> record
  {"op": "seal", "key": hex, "aad": "...", "plaintext": hex} -> {"nonce": hex, "sealed": hex}
  {"op": "open", "key": hex, "aad": "...", "nonce": hex, "sealed": hex} -> plaintext hex or null
  {"op": "sha256", "data": hex} -> hex
  {"op": "open_key_entry", "entry": {...}, "key_secret": hex, "label": "..."} -> data key hex or null
     (a security key's entry, opened with the hexadecimal HMAC-SHA1 answer of a key holding
     key_secret to the entry's challenge)
"""
import hashlib
import hmac
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC


def derive(secret, salt, iterations):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=iterations).derive(
        secret.encode("utf-8"))


def run(task):
    op = task["op"]
    if op == "open_record":
        r = task["record"]
        key = derive(task["secret"], bytes.fromhex(r["salt"]), r["iterations"])
        try:
            return AESGCM(key).decrypt(bytes.fromhex(r["nonce"]), bytes.fromhex(r["wrapped"]),
                                       task["label"].encode()).hex()
        except InvalidTag:
            return None
    if op == "make_record":
        salt, nonce = os.urandom(16), os.urandom(12)
        key = derive(task["secret"], salt, task["iterations"])
        wrapped = AESGCM(key).encrypt(nonce, bytes.fromhex(task["key"]), task["label"].encode())
        return {"cipher": "aes-256-gcm", "iterations": task["iterations"], "kdf": "pbkdf2-sha256",
                "nonce": nonce.hex(), "salt": salt.hex(), "wrapped": wrapped.hex()}
    if op == "seal":
        nonce = os.urandom(12)
        sealed = AESGCM(bytes.fromhex(task["key"])).encrypt(nonce, bytes.fromhex(task["plaintext"]),
                                                            task["aad"].encode())
        return {"nonce": nonce.hex(), "sealed": sealed.hex()}
    if op == "open":
        try:
            return AESGCM(bytes.fromhex(task["key"])).decrypt(bytes.fromhex(task["nonce"]),
                                                              bytes.fromhex(task["sealed"]),
                                                              task["aad"].encode()).hex()
        except InvalidTag:
            return None
    if op == "sha256":
        h = hashes.Hash(hashes.SHA256())
        h.update(bytes.fromhex(task["data"]))
        return h.finalize().hex()
    if op == "open_key_entry":
        entry = task["entry"]
        answer = hmac.new(bytes.fromhex(task["key_secret"]), bytes.fromhex(entry["challenge"]), hashlib.sha1)
        return run({"op": "open_record", "record": entry["record"], "secret": answer.hexdigest(),
                    "label": task["label"]})
    raise ValueError("unknown op " + op)


json.dump([run(t) for t in json.load(sys.stdin)], sys.stdout)
