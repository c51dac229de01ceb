"""The two sandbox images of the end-to-end tests against a real Docker
daemon, made from the test gateway program alone, byte for byte the same
every time: one layer holding /gateway (a tar with fixed times, owners and
modes, gzip without a time stamp), and for each image a config and a
manifest without any date. The same program gives the same digests, so the
test build's settings stay as they are from one configure to the next.

    sandbox_images.py <gateway program> <output folder>

writes <output folder>/blobs/<hex> (every blob and manifest by its SHA-256)
and <output folder>/images.json, and prints one line per image:
"<image name> <manifest digest hex>". push() sends them to a registry.
Python standard library only."""

import gzip
import hashlib
import io
import json
import os
import sys
import tarfile
import urllib.request

GATEWAY = "morvane-local-gateway"
CONTROLLER = "morvane-sandbox-controller"

MANIFEST_TYPE = "application/vnd.docker.distribution.manifest.v2+json"
CONFIG_TYPE = "application/vnd.docker.container.image.v1+json"
LAYER_TYPE = "application/vnd.docker.image.rootfs.diff.tar.gzip"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def layer_tar(program):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        info = tarfile.TarInfo("gateway")
        info.size = len(program)
        info.mode = 0o755
        info.mtime = 0
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        tar.addfile(info, io.BytesIO(program))
    return out.getvalue()


def build(program):
    """The blobs (hex digest -> bytes) and, per image name, its manifest's
    hex digest."""
    tar = layer_tar(program)
    layer = gzip.compress(tar, compresslevel=9, mtime=0)
    blobs = {hashlib.sha256(layer).hexdigest(): layer}
    images = {}
    for name in (GATEWAY, CONTROLLER):
        # The two configs differ in their label only, so the images share
        # their layer and differ in their digests.
        config = canonical({
            "architecture": "amd64", "os": "linux",
            "config": {"Entrypoint": ["/gateway"], "Labels": {"org.morvane.e2e.image": name}},
            "rootfs": {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(tar).hexdigest()]},
        })
        blobs[hashlib.sha256(config).hexdigest()] = config
        manifest = canonical({
            "schemaVersion": 2, "mediaType": MANIFEST_TYPE,
            "config": {"mediaType": CONFIG_TYPE, "size": len(config),
                       "digest": "sha256:" + hashlib.sha256(config).hexdigest()},
            "layers": [{"mediaType": LAYER_TYPE, "size": len(layer),
                        "digest": "sha256:" + hashlib.sha256(layer).hexdigest()}],
        })
        digest = hashlib.sha256(manifest).hexdigest()
        blobs[digest] = manifest
        images[name] = {"manifest": digest,
                        "blobs": [hashlib.sha256(layer).hexdigest(), hashlib.sha256(config).hexdigest()]}
    return blobs, images


def write(program_path, folder):
    with open(program_path, "rb") as f:
        blobs, images = build(f.read())
    os.makedirs(os.path.join(folder, "blobs"), exist_ok=True)
    for digest, data in blobs.items():
        with open(os.path.join(folder, "blobs", digest), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, "images.json"), "w", encoding="ascii") as f:
        json.dump(images, f, indent=1, sort_keys=True)
    return images


def push(folder, registry, path):
    """Pushes both images to http://<registry>/v2/<path>/<name>, blobs first,
    each manifest under the tag "e2e"."""
    with open(os.path.join(folder, "images.json"), encoding="ascii") as f:
        images = json.load(f)

    def blob(digest):
        with open(os.path.join(folder, "blobs", digest), "rb") as f:
            return f.read()

    def send(method, url, data=None, ctype=None):
        req = urllib.request.Request(url, data=data, method=method)
        if ctype:
            req.add_header("Content-Type", ctype)
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=30) as answer:
            return answer.status, answer.headers

    base = "http://%s/v2/%s/" % (registry, path)
    for name, image in images.items():
        for digest in image["blobs"]:
            status, headers = send("POST", base + name + "/blobs/uploads/", b"")
            location = headers["Location"]
            if location.startswith("/"):
                location = "http://" + registry + location
            location += ("&" if "?" in location else "?") + "digest=sha256:" + digest
            send("PUT", location, blob(digest), "application/octet-stream")
        send("PUT", base + name + "/manifests/e2e", blob(image["manifest"]), MANIFEST_TYPE)
    return {name: image["manifest"] for name, image in images.items()}


if __name__ == "__main__":
    for image_name, image in write(sys.argv[1], sys.argv[2]).items():
        print(image_name, image["manifest"])
