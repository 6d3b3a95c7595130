#!/usr/bin/env python3
"""Writes the hand-built seed packages of the tvk_package target into the given folder.

The packages talvik-pack writes (make_tvk_seeds) all look alike; these vary what a ZIP may
hold: stored and deflated entries, folder entries, a symbolic link, names that climb out or
repeat, a file the signature does not name, a file changed after signing, a key nobody
trusts. They are signed with the target's trusted key (32 bytes of 7) unless the variant is
about the signature, so that the fuzzer starts past the signature check.

    fuzz/tools/make_tvk_variants.py fuzz/corpus/tvk_package
"""
import base64
import hashlib
import json
import sys
import zipfile
from pathlib import Path

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

TRUSTED = Ed25519PrivateKey.from_private_bytes(bytes([7] * 32))
STRANGER = Ed25519PrivateKey.from_private_bytes(bytes([9] * 32))


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def signature(key, manifest: bytes, files: dict) -> bytes:
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    message = "TVK-SIG-1\n" + sha(manifest) + "\n"
    for path in sorted(files, key=lambda p: p.encode()):
        message += f"{path}\t{sha(files[path])}\n"
    return json.dumps({
        "algorithm": "ed25519",
        "key_id": sha(pub)[:16],
        "pubkey": base64.b64encode(pub).decode(),
        "signed_at": 1797342392,
        "manifest_sha256": sha(manifest),
        "files": [{"path": p, "sha256": sha(files[p])} for p in sorted(files, key=lambda p: p.encode())],
        "signature": base64.b64encode(key.sign(message.encode())).decode(),
    }, indent=2).encode()


def manifest(name="variant", entry="variant.so", **extra) -> bytes:
    return json.dumps({"name": name, "version": "1.0.0", "entry": entry, **extra}).encode()


def write(path: Path, entries, compression=zipfile.ZIP_DEFLATED):
    """entries: (name, bytes) or (ZipInfo, bytes), written in this order."""
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in entries:
            z.writestr(name, data)


def signed(files: dict, key=TRUSTED, man=None, extra=(), tamper=None):
    man = man or manifest()
    sig = signature(key, man, files)
    if tamper:
        files = {**files, **tamper}
    return [("manifest.json", man)] + list(files.items()) + list(extra) + [("signature.json", sig)]


def link(name: str, target: str):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    return info, target.encode()


def folder(name: str):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (0o40755 << 16) | 0x10
    return info, b""


def main(out: Path):
    code = b"\x7fELF" + bytes(range(256)) * 4
    variants = {
        "stored.tvk": (signed({"variant.so": code, "data/empty.txt": b""}), zipfile.ZIP_STORED),
        "folders.tvk": (signed({"variant.so": code, "ui/index.html": b"<p>x</p>"},
                               extra=[folder("ui/"), folder("data/")]), zipfile.ZIP_DEFLATED),
        "large.tvk": (signed({"variant.so": code, "big.bin": b"talvik " * 40000}), zipfile.ZIP_DEFLATED),
        "settings.tvk": (signed({"variant.so": code, "ui/settings.html": b"<form></form>"},
                                man=manifest(entry={"linux-x86_64": "variant.so", "*": "variant.so"},
                                             settings_ui="ui/settings.html",
                                             tvk={"format": 1, "min_framework": "1.0.0"},
                                             subscribe=["GROUP_AT_MESSAGE_CREATE"])),
                         zipfile.ZIP_DEFLATED),
        "symlink.tvk": (signed({"variant.so": code}, extra=[link("lib/escape", "/etc/passwd")]),
                        zipfile.ZIP_DEFLATED),
        "traversal.tvk": (signed({"variant.so": code, "../outside.txt": b"x"}), zipfile.ZIP_DEFLATED),
        "absolute.tvk": (signed({"variant.so": code, "/tmp/outside.txt": b"x"}), zipfile.ZIP_DEFLATED),
        "backslash.tvk": (signed({"variant.so": code, "lib\\x.so": b"x"}), zipfile.ZIP_DEFLATED),
        "duplicate.tvk": (signed({"variant.so": code}, extra=[("variant.so", b"second")]),
                          zipfile.ZIP_DEFLATED),
        "unsigned_extra.tvk": (signed({"variant.so": code}, extra=[("extra.txt", b"not signed")]),
                               zipfile.ZIP_DEFLATED),
        "tampered.tvk": (signed({"variant.so": code, "z.txt": b"before"}, tamper={"z.txt": b"after!"}),
                         zipfile.ZIP_STORED),
        "stranger.tvk": (signed({"variant.so": code}, key=STRANGER), zipfile.ZIP_DEFLATED),
    }
    # A link the signature names, its target as the signed content.
    files = {"variant.so": code, "lib/escape": b"/etc/passwd"}
    entries = signed(files)
    entries = [link("lib/escape", "/etc/passwd") if n == "lib/escape" else (n, d) for n, d in entries]
    variants["symlink_signed.tvk"] = (entries, zipfile.ZIP_DEFLATED)
    for name, (entries, compression) in variants.items():
        write(out / name, entries, compression)


if __name__ == "__main__":
    main(Path(sys.argv[1]))
