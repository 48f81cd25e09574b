"""Downloads a zip from the agent and reads it back with Python's zipfile.

Usage: zip_check.py PORT COOKIE TARGET OUT
The archive is saved to OUT with runs of zero bytes left as holes, so a
ZIP64 archive over a sparse file costs no disk. Prints one JSON line: the
status, testzip's verdict and every entry (size, folder, UTF-8 mark, and
the text of small files).
"""
import http.client
import json
import sys
import zipfile

port, cookie, target, out = sys.argv[1:5]
conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=300)
conn.request("GET", target, headers={"Cookie": cookie})
r = conn.getresponse()
if r.status != 200:
    print(json.dumps({"status": r.status, "body": r.read().decode("utf-8", "replace")}))
    sys.exit(0)
with open(out, "wb") as f:
    while True:
        b = r.read(1 << 20)
        if not b:
            break
        if b.count(0) == len(b):
            f.seek(len(b), 1)
        else:
            f.write(b)
    f.truncate()
with zipfile.ZipFile(out) as zf:
    bad = zf.testzip()
    entries = {}
    for i in zf.infolist():
        e = {"size": i.file_size, "dir": i.is_dir(), "utf8": bool(i.flag_bits & 0x800),
             "stored": i.compress_type == zipfile.ZIP_STORED}
        if not i.is_dir() and i.file_size <= 4096:
            e["text"] = zf.read(i).decode("utf-8", "replace")
        entries[i.filename] = e
print(json.dumps({"status": 200, "type": r.getheader("Content-Type"),
                  "disposition": r.getheader("Content-Disposition"),
                  "bad": bad, "entries": entries}))
