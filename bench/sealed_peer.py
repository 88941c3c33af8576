"""What the python3 peers of the sealed-record benchmarks share: opening a sealed row the way the
worker does (AES-GCM under the row's label and id), and a record's text members."""
import json

from cryptography.exceptions import InvalidTag


def opened(aes, label, row_id, payload, nonce):
    """The row's record, or None when it doesn't open or isn't an object."""
    try:
        value = json.loads(aes.decrypt(nonce, payload, (label + str(row_id)).encode()))
    except (InvalidTag, ValueError):
        return None
    return value if isinstance(value, dict) else None


def text(record, key):
    value = record.get(key)
    return value if isinstance(value, str) else ""
