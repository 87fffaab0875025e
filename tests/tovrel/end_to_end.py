"""tovrel as a user meets it: the real program under X, its entries typed in
and Start pressed with real key events, curl uploading a file to a local
HTTP server and downloading another from it through the relay, over the
relay's one connection, both files checked byte for byte. tovrel must have
stopped listening after its one client, and must exit 0 after "Quit
application" is pressed.

Usage: end_to_end.py PATH_TO_TOVREL (DISPLAY must name a running X server)
A screenshot of a failure and tovrel's output stay in the working folder.
"""
import os
import sys

from desktop.tovrel import problems_of, walk
from desktop.waiting import Failure

# Sizes that are not a multiple of the relay's 16384-byte receives, and
# differ, so that a lost tail or a mixed-up direction shows.
DOWNLOAD_SIZE = 3 * 1024 * 1024 + 777
UPLOAD_SIZE = 2 * 1024 * 1024 + 4321


def main():
    try:
        result = walk(sys.argv[1], os.getcwd(), DOWNLOAD_SIZE, UPLOAD_SIZE)
    except Failure as failure:
        sys.exit(f"FAIL: {failure} (see failure.png, tovrel.log in {os.getcwd()})")
    problems = problems_of(result)
    if problems:
        sys.exit("\n".join("FAIL: " + problem for problem in problems))
    print(
        f"relayed {UPLOAD_SIZE} bytes up and {DOWNLOAD_SIZE} bytes down unchanged; "
        "tovrel exited 0"
    )


if __name__ == "__main__":
    main()
