#!/usr/bin/python3
"""packaging.Paths: the paths check finds a build's folder where a file holds
it as a path, and nowhere else, as in a checkout at /project, whose name
begins the metainfo's </project_license>."""

import gzip
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_packages  # noqa: E402

FOLDER = b"/project"

# (fixture file, its content, whether it holds /project as a path)
CASES = [
    (
        "invalid.zarnex.tovrel.metainfo.xml",
        b"<project_license>LicenseRef-proprietary</project_license>\n",
        False,
    ),
    ("end-tag.xml", b"<project>\n</project>\n", False),
    ("other-folder", b"\0/srv/project/velmora/main.cpp\0", False),
    ("longer-name", b"/projects/velmora /project.old /project-2", False),
    ("source-file-name", b"\0/project/velmora/main.cpp\0", True),
    ("folder-alone", b"DW_AT_comp_dir: /project\n", True),
    ("folder-quoted", b'source="/project"', True),
    ("folder-after-option", b"-ffile-prefix-map=/project=.", True),
    ("folder-with-slash", b"cd /project/ && make", True),
    ("page.1.gz", gzip.compress(b'.TH "page" "1"\n/project/build/page.1\n', mtime=0), True),
]


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, content, expected in CASES:
            full = os.path.join(scratch, name)
            with open(full, "wb") as file:
                file.write(content)
            found = check_packages.folder_in_file(full, [FOLDER]) is not None
            if found != expected:
                failures.append(f"{name} ({content[:60]!r}): judged {found}, expected {expected}")
        link = os.path.join(scratch, "link")
        os.symlink("/project/zarnexapi/libzarnexapi.so.0", link)
        if check_packages.folder_in_file(link, [FOLDER]) != FOLDER:
            failures.append("a link to a file below /project is not found")
    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if failures:
        return 1
    print(f"all {len(CASES) + 1} fixtures judged right")
    return 0


if __name__ == "__main__":
    sys.exit(main())
