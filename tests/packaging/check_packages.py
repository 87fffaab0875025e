#!/usr/bin/python3
"""The Debian packages as dpkg-buildpackage makes them, checked from outside
as a user gets them.

  check_packages.py build SOURCE_DIR DEB_DIR REUSE_DIR
  check_packages.py CHECK DEB_DIR SOURCE_DIR QT_MAJOR TOOL...
  check_packages.py hardening DEB_DIR SOURCE_DIR BUILD_DIR PATH=BUILT...
  check_packages.py paths DEB_DIR SOURCE_DIR BUILD_DIR PATH=BUILT...

build makes the packages of the checkout SOURCE_DIR as it is, uncommitted
changes included (packaging/make-packages.sh, in a clean copy below DEB_DIR),
unless REUSE_DIR already holds a build of that very tree, which
tools/check-reproducible.sh leaves there; DEB_DIR/build.json then says
where the packages and their build are. CHECK is one of contents, depends,
manpages, metainfo, lintian, install; TOOL the programs the build makes
(velmora, tovrel). The hardening check takes each packaged binary's PATH in
its package with the BUILT file of the package build, relative to its
build folder; the paths check, that no packaged file holds the name of the
checkout, its build folder (BUILD_DIR), or the package build's folders. Each
check reports every fault it finds, then exits 1 if there was any.
"""

import fnmatch
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import xml.etree.ElementTree as ElementTree

STANDIN = "zarnexapi-standin"
LIBRARY = "usr/local/lib/zarnex/libzarnexapi.so.0"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

faults = []


def fault(text):
    faults.append(text)
    print("FAIL: " + text, file=sys.stderr)


def run(*command, check=True, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if check and result.returncode != 0:
        raise SystemExit(
            f'{" ".join(command)} failed ({result.returncode}):\n' f"{result.stdout}{result.stderr}"
        )
    return result


# What each package holds, file by file, and what it must never hold, with
# the reason a user would give.


def tool_files(tool):
    files = [
        f"usr/bin/{tool}",
        f"usr/share/applications/{tool}.desktop",
        f"usr/share/man/man1/{tool}.1.gz",
        f"usr/share/metainfo/invalid.zarnex.{tool}.metainfo.xml",
        f"usr/share/icons/hicolor/scalable/apps/{tool}.svg",
    ]
    files += [f"usr/share/icons/hicolor/{s}x{s}/apps/{tool}.png" for s in ICON_SIZES]
    return files


def debian_files(package, overridden):
    files = [f"usr/share/doc/{package}/copyright", f"usr/share/doc/{package}/changelog.gz"]
    if overridden:
        files.append(f"usr/share/lintian/overrides/{package}")
    return files


NO_CHANNEL_LIBRARY = ("*libzarnexapi*", "the channel library is the platform's, or the stand-in's")
NO_DEVELOPMENT = ("*.h", "headers belong to no runtime package")
NO_USR_LOCAL = ("usr/local/*", "only the stand-in library belongs in /usr/local")

PACKAGES = {
    "velmora": {
        "holds": tool_files("velmora") + debian_files("velmora", True),
        "never": [
            NO_CHANNEL_LIBRARY,
            NO_DEVELOPMENT,
            NO_USR_LOCAL,
            ("usr/bin/tovrel", "tovrel has its own package"),
            ("usr/bin/velmora-client-sim", "the client stand-in goes with the stand-in"),
        ],
    },
    "tovrel": {
        "holds": tool_files("tovrel") + debian_files("tovrel", True),
        "never": [
            NO_CHANNEL_LIBRARY,
            NO_DEVELOPMENT,
            NO_USR_LOCAL,
            ("usr/bin/velmora*", "velmora has its own package"),
        ],
    },
    STANDIN: {
        "holds": [
            LIBRARY,
            "usr/bin/velmora-client-sim",
            "usr/share/man/man1/velmora-client-sim.1.gz",
            f"usr/share/doc/{STANDIN}/PROTOCOL.md",
        ]
        + debian_files(STANDIN, True),
        "never": [
            ("*libzarnexapi.so", "the development link is not packaged"),
            NO_DEVELOPMENT,
            ("usr/bin/velmora", "velmora has its own package"),
            ("usr/share/applications/*", "the stand-in is no desktop program"),
        ],
    },
}

# Dependencies: the packages that must be named, and patterns that must not.
DEPENDS = {
    "velmora": {
        "needs": {
            5: ["libqt5widgets5", "libqt5gui5", "libqt5core5a"],
            6: ["libqt6widgets6", "libqt6gui6", "libqt6core6"],
        },
        "never": ["libgtk*", "*zarnex*"],
    },
    "tovrel": {
        "needs": {0: ["libgtk2.0-0", "libglib2.0-0"]},
        "never": ["libqt*", "*zarnex*", "velmora"],
    },
    STANDIN: {"needs": {0: ["libc6"]}, "never": ["libqt*", "libgtk*", "velmora"]},
}

# The lintian tags each package overrides, because the layout makes them
# unavoidable, or because the hardening check proves them false alarms;
# every other error or warning, of any package, the source package and the
# upload (.changes) included, and every other hardening tag, fails.
OVERRIDDEN_TAGS = {
    "velmora": {"custom-library-search-path"},
    "tovrel": {"hardening-no-fortify-functions"},
    STANDIN: {"dir-in-usr-local", "file-in-usr-local", "file-in-unusual-dir"},
}

# Texts of the programs that their pages must name as the user sees them,
# each with the source file it is checked against, so the page follows the
# program when a label changes.
PAGE_TEXTS = {
    "velmora": [
        ("velmora/mainwindow.ui", t) for t in ("Get device list", "Unmount device", "Velmora")
    ]
    + [
        ("velmora/mainwindow.cpp", t)
        for t in (
            "Unmount drives",
            "Launch Velmora",
            "Quit",
            "Connected to client",
            "Open virtual channel",
            "No devices found!",
        )
    ]
    + [("velmora/mainwindow.cpp", "Error getting device list from client")]
    + [
        ("velmora/utils.cpp", t)
        for t in (
            "Waiting for client to unmount device",
            "Unmount error",
            "Error sending command to client",
        )
    ]
    + [
        ("zarnexapi/PROTOCOL.md", t)
        for t in ("ZARNEX_VC_DIR", "XDG_RUNTIME_DIR", "/tmp/zarnex-vc-")
    ],
    "tovrel": [
        ("tovrel/tovrel.cpp", t)
        for t in (
            "Tcp Proxy Version 1.0",
            "Local port",
            "Remote IP",
            "Remote port",
            "Local port recv stats",
            "Remote port recv stats",
            "Start listening",
            "Clear receive stats",
            "Quit application",
            "Waiting for client connections",
            "Client connected",
            "Connected to server",
            "Connection closed",
            "Could not connect to server",
            "Invalid entry",
            "Bind error",
        )
    ],
    "velmora-client-sim": [
        ("zarnexapi/PROTOCOL.md", t) for t in ("ZARNEX_VC_DIR", "XDG_RUNTIME_DIR")
    ],
}


class Deb:
    def __init__(self, path):
        self.path = path
        self.name = run("dpkg-deb", "-f", path, "Package").stdout.strip()
        fsys = subprocess.run(
            ["dpkg-deb", "--fsys-tarfile", path], capture_output=True, check=True
        ).stdout
        with tarfile.open(fileobj=io.BytesIO(fsys)) as archive:
            self.members = {
                m.name[2:].rstrip("/"): m for m in archive.getmembers() if m.name not in ("./", ".")
            }
        self.files = sorted(n for n, m in self.members.items() if not m.isdir())
        self._root = None

    def field(self, name):
        return run("dpkg-deb", "-f", self.path, name).stdout.strip()

    def root(self):
        """The package unpacked into a scratch folder, for checks that read files."""
        if self._root is None:
            self._root = tempfile.mkdtemp(prefix=f"{self.name}-")
            run("dpkg-deb", "-x", self.path, self._root)
        return self._root

    def file(self, name):
        return os.path.join(self.root(), name)

    def cleanup(self):
        if self._root is not None:
            shutil.rmtree(self._root, ignore_errors=True)
            self._root = None


class PackageBuild:
    """A build of the packages, as DEB_DIR/build.json describes it: the folder
    that holds the packages, the source folder it was built in and its build
    folder; the program packages by name and their debug symbol packages by
    the name of the package each belongs to."""

    def __init__(self, deb_dir, tools):
        with open(os.path.join(deb_dir, "build.json")) as description:
            folders = json.load(description)
        self.packages, self.source, self.build = (
            folders[key] for key in ("packages", "source", "build")
        )
        expected = [t for t in PACKAGES if t in tools or t == STANDIN]
        self.debs, self.dbgsyms = {}, {}
        for entry in sorted(os.listdir(self.packages)):
            if entry.endswith(".deb"):
                deb = Deb(os.path.join(self.packages, entry))
                if deb.name.endswith("-dbgsym"):
                    self.dbgsyms[deb.name[: -len("-dbgsym")]] = deb
                else:
                    self.debs[deb.name] = deb
        if sorted(self.debs) != sorted(expected) or sorted(self.dbgsyms) != sorted(expected):
            raise SystemExit(
                f"packages built: {sorted(self.debs)}, debug symbols for {sorted(self.dbgsyms)}; "
                f"expected {sorted(expected)} and debug symbols for each"
            )

    def cleanup(self):
        for deb in list(self.debs.values()) + list(self.dbgsyms.values()):
            deb.cleanup()


def build_id(path):
    found = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", path).stdout)
    return found.group(1) if found else None


def check_dbgsym(debs, dbgsyms):
    """Each program package's debug symbols, and nothing else, in its -dbgsym
    package: one debug file for each ELF file, found by its build id."""
    for name, deb in debs.items():
        dbgsym = dbgsyms[name]
        ids = []
        for path in deb.files:
            if os.path.islink(deb.file(path)):
                continue
            with open(deb.file(path), "rb") as file:
                if file.read(4) != b"\x7fELF":
                    continue
            found = build_id(deb.file(path))
            if found is None:
                fault(f"{name}: {path} has no build id")
                continue
            ids.append(found)
            debug = f"usr/lib/debug/.build-id/{found[:2]}/{found[2:]}.debug"
            if debug not in dbgsym.files:
                fault(f"{dbgsym.name} lacks {debug}, the debug symbols of {path}")
            elif build_id(dbgsym.file(debug)) != found:
                fault(f"{dbgsym.name}: {debug} is not the debug file of {path}")
        if sorted(dbgsym.field("Build-Ids").split()) != sorted(ids):
            fault(f'{dbgsym.name} has the build ids {dbgsym.field("Build-Ids")}, not {ids}')
        if dbgsym.field("Depends") != f'{name} (= {deb.field("Version")})':
            fault(f'{dbgsym.name} depends on {dbgsym.field("Depends")}')
        for path in dbgsym.files:
            if not path.startswith("usr/lib/debug/") and path != f"usr/share/doc/{dbgsym.name}":
                fault(f"{dbgsym.name} holds {path}, which is no debug symbol file")


def elf_dynamic(path):
    dynamic = run("readelf", "-d", path).stdout
    entries = {}
    for kind, value in re.findall(r"\((\w+)\)\s+[^\[]*\[([^\]]*)\]", dynamic):
        entries.setdefault(kind, []).append(value)
    return entries


# The git files among dpkg-source's default exclusions (dpkg-source(1),
# --tar-ignore); other files whose names begin with .git are packed.
LEFT_OUT_BY_DPKG_SOURCE = {".gitignore", ".gitattributes", ".gitmodules", ".gitreview"}


def check_source_package(source_dir, built):
    """The source package holds every file of the tree it was built from,
    and nothing else, but the git files that dpkg-source leaves out."""
    tree = open(os.path.join(built.packages, "tree")).read().strip()
    listing = run("git", "-C", source_dir, "ls-tree", "-r", "--name-only", tree).stdout.split()
    files = {f for f in listing if os.path.basename(f) not in LEFT_OUT_BY_DPKG_SOURCE}
    tarballs = [p for p in os.listdir(built.packages) if re.search(r"\.tar\.\w+$", p)]
    if len(tarballs) != 1:
        fault(f"the source package has the archives {tarballs}, not one")
        return
    with tarfile.open(os.path.join(built.packages, tarballs[0])) as archive:
        held = {m.name.split("/", 1)[1] for m in archive.getmembers() if not m.isdir()}
    if held != files:
        fault(
            f"the source package lacks {sorted(files - held)} and holds {sorted(held - files)}, "
            "which are not in the tree"
        )


def check_contents(debs, source_dir, qt, tools, built):
    check_dbgsym(debs, built.dbgsyms)
    check_source_package(source_dir, built)
    for name, deb in debs.items():
        table = PACKAGES[name]
        missing = sorted(set(table["holds"]) - set(deb.files))
        extra = sorted(set(deb.files) - set(table["holds"]))
        if missing:
            fault(f"{name} lacks {missing}")
        if extra:
            fault(f"{name} holds files it should not: {extra}")
        for pattern, reason in table["never"]:
            for path in deb.files:
                if fnmatch.fnmatch(path, pattern):
                    fault(f"{name} holds {path}: {reason}")
        for path, member in deb.members.items():
            if (member.uname, member.gname) != ("root", "root"):
                fault(f"{name}: {path} belongs to {member.uname}:{member.gname}, not root:root")
            executable = path.startswith("usr/bin/")
            mode = 0o755 if member.isdir() or executable else 0o644
            if member.mode & 0o7777 != mode:
                fault(f"{name}: {path} has mode {member.mode & 0o7777:o}, expected {mode:o}")
        for path in deb.files:
            if path.startswith("usr/share/icons/hicolor/") and path.endswith(".png"):
                size = path.split("/")[4].split("x")[0]
                kind = run("file", "-b", deb.file(path)).stdout
                if not kind.startswith(f"PNG image data, {size} x {size},"):
                    fault(f"{name}: {path} is {kind.strip()}")
            if path.endswith(".svg") and b"<svg " not in open(deb.file(path), "rb").read():
                fault(f"{name}: {path} is no SVG picture")
            if path.endswith(".desktop"):
                result = run("desktop-file-validate", deb.file(path), check=False)
                if result.returncode != 0 or result.stdout.strip():
                    fault(f"{name}: {path} does not validate: {result.stdout}{result.stderr}")
                entry = open(deb.file(path)).read()
                command = re.search(r"^Exec=(\S+)", entry, re.M).group(1)
                if f"usr/bin/{command}" not in deb.files:
                    fault(f"{name}: {path} runs {command}, which the package does not hold")
        copyright_file = f"usr/share/doc/{name}/copyright"
        if copyright_file in deb.files:
            text = open(deb.file(copyright_file)).read()
            if not text.startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
            ):
                fault(f"{name}: the copyright file is not in the machine-readable format")
        changelog = f"usr/share/doc/{name}/changelog.gz"
        if changelog in deb.files:
            with gzip.open(deb.file(changelog), "rt") as text:
                first = text.readline()
            version = deb.field("Version")
            if not first.startswith(f"zarnex-desktop-tools ({version}) "):
                fault(f'{name}: the changelog begins "{first.strip()}", not with version {version}')

    if "velmora" in debs:
        velmora = elf_dynamic(debs["velmora"].file("usr/bin/velmora"))
        if velmora.get("RUNPATH") != ["/usr/local/lib/zarnex"]:
            fault(f'velmora\'s RUNPATH is {velmora.get("RUNPATH")}, not /usr/local/lib/zarnex')
        if "RPATH" in velmora:
            fault("velmora carries an old-style RPATH, which LD_LIBRARY_PATH cannot override")
        if "libzarnexapi.so.0" not in velmora.get("NEEDED", []):
            fault("velmora does not need libzarnexapi.so.0")
    if "tovrel" in debs:
        tovrel = elf_dynamic(debs["tovrel"].file("usr/bin/tovrel"))
        qt_libraries = [n for n in tovrel.get("NEEDED", []) if n.startswith("libQt")]
        if qt_libraries or "RUNPATH" in tovrel or "RPATH" in tovrel:
            fault(f"tovrel needs {qt_libraries} or carries a search path: {tovrel}")
    standin = debs[STANDIN]
    library = elf_dynamic(standin.file(LIBRARY))
    if library.get("SONAME") != ["libzarnexapi.so.0"]:
        fault(f'the stand-in library\'s SONAME is {library.get("SONAME")}')
    simulator = elf_dynamic(standin.file("usr/bin/velmora-client-sim"))
    if "RUNPATH" in simulator or "RPATH" in simulator:
        fault("velmora-client-sim carries a run-time search path")


def depends_names(field):
    """The package names of a Depends line, alternatives included."""
    names = []
    for clause in filter(None, (c.strip() for c in field.split(","))):
        for alternative in clause.split("|"):
            names.append(alternative.strip().split(" ")[0].split(":")[0])
    return names


def check_depends(debs, source_dir, qt, tools, built):
    for name, deb in debs.items():
        rule = DEPENDS[name]
        depends = deb.field("Depends")
        names = depends_names(depends)
        needs = rule["needs"].get(int(qt), rule["needs"].get(0, []))
        for needed in needs:
            if needed not in names:
                fault(f"{name} does not depend on {needed}: {depends}")
        for pattern in rule["never"]:
            for dependency in names:
                if fnmatch.fnmatch(dependency, pattern):
                    fault(f"{name} depends on {dependency}: {depends}")
        for field in ("Pre-Depends", "Recommends"):
            if deb.field(field):
                fault(f"{name} has {field}: {deb.field(field)}")
        if deb.field("Section") == "" or deb.field("Maintainer") == "":
            fault(f"{name} lacks its section or maintainer")
    if "velmora" in debs:
        velmora = debs["velmora"]
        description = velmora.field("Description")
        for words in ("libzarnexapi.so.0", "/usr/local/lib/zarnex", "does not contain", STANDIN):
            if words not in description:
                fault(
                    f'velmora\'s description does not say "{words}": where the library comes from'
                )
        if velmora.field("Suggests") != STANDIN:
            fault(f'velmora suggests "{velmora.field("Suggests")}", not {STANDIN}')
    description = debs[STANDIN].field("Description")
    if "replaces the zarnex platform's virtual channel library" not in " ".join(
        description.split()
    ):
        fault(f"{STANDIN}'s description does not say that it replaces the platform's library")


def rendered(page, width="80"):
    environment = dict(os.environ, MANWIDTH=width, LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    return run("man", "--warnings", "-E", "UTF-8", "-l", page, env=environment)


def plain_text(text):
    """A rendered page as words: overstrikes, hyphenation and line breaks undone."""
    text = re.sub(r".\x08", "", text)
    text = re.sub("\u2010\n\\s*", "", text.replace("\u00ad", ""))
    return " ".join(text.replace("\u2010", "-").split())


def check_manpages(debs, source_dir, qt, tools, built):
    pages = {"velmora-client-sim": debs[STANDIN]}
    pages.update({tool: debs[tool] for tool in ("velmora", "tovrel") if tool in debs})
    texts = {}
    for program, deb in pages.items():
        page = deb.file(f"usr/share/man/man1/{program}.1.gz")
        result = rendered(page)
        if result.stderr.strip():
            fault(f"{program}(1) renders with warnings:\n{result.stderr}")
        text = texts[program] = plain_text(result.stdout)
        for heading in (
            "NAME",
            "SYNOPSIS",
            "DESCRIPTION",
            "ENVIRONMENT",
            "EXIT STATUS",
            "SEE ALSO",
        ):
            if f" {heading} " not in f" {text} ":
                fault(f"{program}(1) has no section {heading}")
        if not text.startswith(f"{program}(1) "):
            fault(f'{program}(1) is titled "{text[:40]}"')
        for source, words in PAGE_TEXTS[program]:
            if words not in open(os.path.join(source_dir, source), encoding="utf-8").read():
                fault(f'"{words}" is no longer in {source}: {program}(1) needs a look')
            elif words not in text:
                fault(f'{program}(1) does not mention "{words}"')
    # Every option of the stand-in, as its own help gives them, has its entry.
    simulator = debs[STANDIN].file("usr/bin/velmora-client-sim")
    help_text = run(simulator, "--help").stdout
    options = re.findall(r"^\s+(--[a-z-]+)", help_text, re.M)
    words = re.findall(
        r"\b(ok|busy|not-mounted|not-permitted|no-access|unknown-error)\b", help_text
    )
    text = texts["velmora-client-sim"]
    if len(options) < 7:
        fault(f"velmora-client-sim --help lists only {options}")
    for option in options + words:
        if f" {option} " not in f" {text} ":
            fault(f"velmora-client-sim(1) does not describe {option}")


def check_metainfo(debs, source_dir, qt, tools, built):
    for tool in ("velmora", "tovrel"):
        if tool not in debs:
            continue
        deb = debs[tool]
        paths = [p for p in deb.files if p.startswith("usr/share/metainfo/")]
        if len(paths) != 1:
            fault(f"{tool} holds metainfo {paths}")
            continue
        path = deb.file(paths[0])
        result = run("appstreamcli", "validate", "--no-net", "--no-color", path, check=False)
        if result.returncode != 0 or re.search(r"^\s*[EW]: ", result.stdout, re.M):
            fault(f"{paths[0]} does not validate:\n{result.stdout}{result.stderr}")
        component = ElementTree.parse(path).getroot()
        identity = component.findtext("id")
        if os.path.basename(path) != f"{identity}.metainfo.xml":
            fault(f"{paths[0]} holds the component {identity}")
        launchable = component.findtext("launchable[@type='desktop-id']")
        if f"usr/share/applications/{launchable}" not in deb.files:
            fault(f"{paths[0]} launches {launchable}, which {tool} does not hold")
        binary = component.findtext("provides/binary")
        if f"usr/bin/{binary}" not in deb.files:
            fault(f"{paths[0]} provides the program {binary}, which {tool} does not hold")
        release = component.find("releases/release")
        if release is None or release.get("version") != deb.field("Version"):
            fault(
                f'{paths[0]}\'s latest release is not the package\'s version {deb.field("Version")}'
            )


def check_lintian(debs, source_dir, qt, tools, built):
    if shutil.which("lintian") is None:
        fault("lintian is not installed (tools/setup.sh installs it)")
        return
    packages = built.packages
    # The upload: every binary package, the source package (.dsc) and the
    # .changes file itself.
    changes = [p for p in os.listdir(packages) if p.endswith(".changes")]
    if len(changes) != 1:
        fault(f"the package build made the .changes files {changes}, not one")
        return
    listed = set(
        re.findall(
            r"^ \S+ \d+ \S+ \S+ (\S+)$", open(os.path.join(packages, changes[0])).read(), re.M
        )
    )
    upload = {os.path.basename(d.path) for d in list(debs.values()) + list(built.dbgsyms.values())}
    upload |= {p for p in os.listdir(packages) if p.endswith(".dsc")}
    if not upload <= listed or not any(p.endswith(".dsc") for p in upload):
        fault(f"{changes[0]} lists {sorted(listed)}, not the source package and every package")
    result = run(
        "lintian",
        "--pedantic",
        "--display-info",
        "--show-overrides",
        "--no-tag-display-limit",
        os.path.join(packages, changes[0]),
        check=False,
    )
    print(result.stdout)
    overridden = {name: set() for name in debs}
    for line in result.stdout.splitlines():
        match = re.match(r"^([EWIXOP]): (\S+?)(?: \w+)?: (\S+)", line)
        if not match:
            continue
        kind, package, tag = match.groups()
        if kind in "EW" or (kind in "IXP" and tag.startswith("hardening-")):
            fault(f"lintian: {line}")
        elif kind == "O":
            overridden.setdefault(package, set()).add(tag)
        elif tag in ("unused-override", "mismatched-override"):
            fault(f"lintian: {line}")
    for name in overridden:
        if overridden[name] != OVERRIDDEN_TAGS.get(name, set()):
            fault(
                f"{name} overrides {sorted(overridden[name])}, "
                f"expected {sorted(OVERRIDDEN_TAGS.get(name, set()))}"
            )
    for name in debs:
        overrides = f"usr/share/lintian/overrides/{name}"
        if overrides in debs[name].files:
            lines = open(debs[name].file(overrides)).read().splitlines()
            for number, line in enumerate(lines):
                if (
                    line
                    and not line.startswith("#")
                    and (number == 0 or not lines[number - 1].startswith("# "))
                ):
                    fault(f'{overrides}: "{line}" has no reason on the line above')


# Hardening, as Debian's hardening-check reports it for each packaged
# binary. Every line must pass; where hardening-check cannot see a
# protection that is there, the check shows why instead:
#   Fortify Source "only unprotected functions": every compile unit was
#     built with -D_FORTIFY_SOURCE=2 and -O2, and the packaged code is the
#     build's, so each call left unprotected is one the compiler could not
#     bound or proved safe;
#   Stack clash "unknown": every compile unit was built with
#     -fstack-clash-protection, and every stack frame of a page or more is
#     entered a page at a time with a probe of each page (the unrolled form,
#     which hardening-check's pattern, the probing loop, does not match);
#   Control flow integrity "no": every compile unit was built with
#     -fcf-protection, its code has the landing pads, and the start files
#     that gcc links into every program here carry no IBT/SHSTK note, so the
#     linker leaves the program unmarked: a program of one empty main built
#     here with -fcf-protection has no mark either;
#   Position Independent Executable "regular shared library (ignored)": a
#     shared library without text relocations.
HARDENING_FLAGS = ("-O2", "-fstack-protector-strong", "-fstack-clash-protection", "-fcf-protection")


def compile_units(built):
    """(name, producer) of each compile unit of the project in the built,
    unstripped binary; names are as -ffile-prefix-map left them."""
    dump = run("readelf", "--debug-dump=info", "--dwarf-depth=1", built).stdout
    units = []
    producer = None
    for line in dump.splitlines():
        found = re.search(r"DW_AT_producer\s*:.*?: (GNU .*)$", line)
        if found:
            producer = found.group(1)
        found = re.search(r"DW_AT_name\s*:.*?: (\S+)$", line)
        if found and producer is not None:
            units.append((found.group(1), producer))
            producer = None
    return [(name, producer) for name, producer in units if name.startswith("./")]


def compile_command(commands, name, source_dir, build_dir):
    for folder in (build_dir, source_dir):
        path = os.path.normpath(os.path.join(folder, name))
        if path in commands:
            return commands[path]
    return None


def section_bytes(path, section):
    with tempfile.NamedTemporaryFile() as out:
        run("objcopy", "-O", "binary", f"--only-section={section}", path, out.name)
        return open(out.name, "rb").read()


def unprobed_frames(disassembly):
    """Stack allocations of a page or more not made a page at a time, each
    page probed at once."""
    lines = [line.split("\t", 1)[-1].strip() for line in disassembly.splitlines() if "\t" in line]
    faults_found = []
    for number, line in enumerate(lines):
        found = re.match(r"sub\s+rsp,(\S+)$", line)
        if not found:
            continue
        amount = found.group(1)
        if not amount.startswith("0x"):
            faults_found.append(f"{line} (a size known only at run time, probed by no loop)")
            continue
        size = int(amount, 16)
        if size >= 1 << 63:  # a negative amount: the frame shrinks
            continue
        probe = lines[number + 1] if number + 1 < len(lines) else ""
        if size > 0x1000 or (
            size == 0x1000 and not re.match(r"or\s+QWORD PTR \[rsp(\+0x[0-9a-f]+)?\],0x0", probe)
        ):
            faults_found.append(f'{line} followed by "{probe}"')
    return faults_found


def empty_program_is_unmarked(scratch):
    """Whether a program of one empty main, built here with -fcf-protection,
    lacks the IBT/SHSTK note, and which start files lack it."""
    source = os.path.join(scratch, "empty.c")
    program = os.path.join(scratch, "empty")
    with open(source, "w") as out:
        out.write("int main(void) { return 0; }\n")
    run("cc", "-O2", "-fcf-protection", "-o", program, source)
    unmarked = run("readelf", "-n", program).stdout.find("IBT, SHSTK") < 0
    start_files = []
    for name in ("Scrt1.o", "crti.o", "crtn.o"):
        path = run("cc", "-print-file-name=" + name).stdout.strip()
        if "IBT, SHSTK" not in run("readelf", "-n", path).stdout:
            start_files.append(path)
    return unmarked, start_files


def check_hardening(debs, source_dir, build_dir, pairs):
    if shutil.which("hardening-check") is None:
        fault("hardening-check is not installed (tools/setup.sh installs devscripts)")
        return
    with open(os.path.join(build_dir, "compile_commands.json")) as listing:
        commands = {
            os.path.normpath(os.path.join(entry["directory"], entry["file"])): entry["command"]
            for entry in json.load(listing)
        }
    by_path = {path: deb for deb in debs.values() for path in deb.files}
    scratch = tempfile.mkdtemp(prefix="hardening-")
    try:
        cfi_explained = empty_program_is_unmarked(scratch)
        for pair in pairs:
            path, built = pair.split("=", 1)
            built = os.path.join(build_dir, built)
            if path not in by_path:
                fault(f"no package holds {path}")
                continue
            packaged = by_path[path].file(path)
            report = run("hardening-check", "--verbose", packaged, check=False).stdout
            print(report)
            units = compile_units(built)
            if not units:
                fault(f"{built} has no compile units of the project to read its flags from")
            same_code = section_bytes(packaged, ".text") == section_bytes(built, ".text")
            if not same_code:
                fault(f"{path}: its code is not that of {built}")
            for line in report.splitlines()[1:]:
                if ":" not in line or line.startswith("\t"):
                    continue
                name, value = (part.strip() for part in line.split(":", 1))
                if value.startswith("yes"):
                    continue
                if name == "Position Independent Executable" and value.startswith(
                    "no, regular shared library"
                ):
                    dynamic = elf_dynamic(packaged)
                    textrel = "TEXTREL" in run("readelf", "-d", packaged).stdout
                    if not dynamic.get("SONAME") or textrel:
                        fault(
                            f"{path}: {name}: {value}, and it is no library free of text relocations"
                        )
                    else:
                        print(
                            f'{path}: {name}: a shared library ({dynamic["SONAME"][0]}) '
                            "without text relocations: position independent"
                        )
                elif name == "Fortify Source functions" and value.startswith(
                    "no, only unprotected"
                ):
                    unfortified = [
                        (unit, producer)
                        for unit, producer in units
                        if "-O2" not in producer.split()
                        or "-D_FORTIFY_SOURCE=2"
                        not in (
                            compile_command(commands, unit, source_dir, build_dir) or ""
                        ).split()
                    ]
                    if unfortified or not same_code:
                        fault(
                            f"{path}: {name}: {value}, and these were built without "
                            f"-O2 -D_FORTIFY_SOURCE=2: {[unit for unit, _ in unfortified]}"
                        )
                    else:
                        calls = re.findall(r"unprotected: (\S+)", report)
                        print(
                            f"{path}: {name}: all {len(units)} compile units were built with -O2 "
                            f'-D_FORTIFY_SOURCE=2; the calls it left ({", ".join(calls)}) are '
                            "those the compiler could not bound or proved safe"
                        )
                elif name == "Stack clash protection" and value.startswith("unknown"):
                    without = [
                        unit
                        for unit, producer in units
                        if "-fstack-clash-protection" not in producer.split()
                    ]
                    unprobed = unprobed_frames(
                        run("objdump", "-d", "--no-show-raw-insn", "-M", "intel", packaged).stdout
                    )
                    if without or unprobed:
                        fault(
                            f"{path}: {name}: {value}; built without it: {without}; unprobed: {unprobed}"
                        )
                    else:
                        print(
                            f"{path}: {name}: every compile unit built with -fstack-clash-protection, "
                            "every frame of a page or more probed page by page"
                        )
                elif name == "Control flow integrity" and value.startswith("no"):
                    without = [
                        unit
                        for unit, producer in units
                        if not any(f.startswith("-fcf-protection") for f in producer.split())
                    ]
                    pads = run("objdump", "-d", "--no-show-raw-insn", packaged).stdout.count(
                        "endbr64"
                    )
                    unmarked, start_files = cfi_explained
                    if without or pads == 0 or not unmarked or not start_files:
                        fault(
                            f"{path}: {name}: {value}; built without -fcf-protection: {without}, "
                            f"{pads} landing pads, an empty program here marked: {not unmarked}"
                        )
                    else:
                        print(
                            f"{path}: {name}: every compile unit built with -fcf-protection, "
                            f"{pads} landing pads in its code; the start files {start_files} have no "
                            "IBT/SHSTK note, so no program linked here has the mark"
                        )
                else:
                    fault(f"{path}: {name}: {value}")
            sections = run("readelf", "-S", "-W", packaged).stdout
            for unneeded in (".comment", ".note "):
                if f" {unneeded}" in sections:
                    fault(
                        f"{path} keeps its {unneeded.strip()} section: it is not stripped as dh_strip strips"
                    )
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# A folder's name shows in a file as a path when it stands alone or begins a
# path below it: nothing that continues a name comes before it (as in
# /srv/project for the folder /project) or after it (/projects, /project.old,
# or an XML tag such as </project_license>, which begins with the same
# bytes). An XML end tag </project> is no path either.
NAME_BYTES = rb"A-Za-z0-9._~+\-"


def holds_folder(content, folder):
    """Whether `content` (bytes) holds the absolute folder `folder` (bytes) as a path."""
    pattern = rb"(?<![%s/<])%s(?![%s])" % (NAME_BYTES, re.escape(folder.rstrip(b"/")), NAME_BYTES)
    return re.search(pattern, content) is not None


def folder_in_file(full, folders):
    """The first of `folders` (bytes) that the file, the link or the
    compressed file at `full` holds as a path, or None."""
    if os.path.islink(full):
        content = os.readlink(full).encode()
    else:
        with open(full, "rb") as file:
            content = file.read()
    if full.endswith(".gz"):
        content = gzip.decompress(content)
    return next((folder for folder in folders if holds_folder(content, folder)), None)


def check_paths(built, folders):
    """No file of any package, debug symbols included, nor its control files,
    holds the name of a folder the packages were built from or in: a package
    built elsewhere would differ."""
    folders = sorted({os.path.realpath(folder).encode() for folder in folders}, key=len)
    for deb in list(built.debs.values()) + list(built.dbgsyms.values()):
        control = tempfile.mkdtemp(prefix=f"{deb.name}-control-")
        try:
            run("dpkg-deb", "-e", deb.path, control)
            files = [(path, deb.file(path)) for path in deb.files]
            files += [
                (f"DEBIAN/{name}", os.path.join(control, name)) for name in os.listdir(control)
            ]
            for path, full in files:
                folder = folder_in_file(full, folders)
                if folder is not None:
                    fault(f"{deb.name}: {path} holds the folder {folder.decode()}")
        finally:
            shutil.rmtree(control, ignore_errors=True)


# Installing into throw-away roots with dpkg's own root option. The
# maintainer scripts then run outside a chroot, with DPKG_ROOT set; as
# another user than root, fakeroot stands in for the ownership dpkg sets.


class Root:
    def __init__(self, scratch, name):
        self.path = os.path.join(scratch, name)
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
            os.makedirs(os.path.join(self.path, folder))
        open(os.path.join(self.path, "var/lib/dpkg/status"), "w").close()

    def dpkg(self, *arguments):
        command = [
            "dpkg",
            f"--root={self.path}",
            f"--log={self.path}/var/log/dpkg.log",
            "--force-script-chrootless",
            "--force-depends",
        ]
        if os.geteuid() != 0:
            command = ["fakeroot"] + command + ["--force-not-root"]
        return subprocess.run(command + list(arguments), capture_output=True, text=True)

    def put(self, path, content=None, link=None):
        full = os.path.join(self.path, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if link:
            os.symlink(link, full)
        else:
            with open(full, "wb") as out:
                out.write(content)

    def snapshot(self):
        """Every file, folder and link outside dpkg's own records, with its content."""
        found = {}
        for folder, dirs, files in os.walk(self.path):
            relative = os.path.relpath(folder, self.path)
            if relative == "var" or relative.startswith("var/"):
                continue
            for entry in dirs + files:
                full = os.path.join(folder, entry)
                info = os.lstat(full)
                if os.path.islink(full):
                    found[os.path.join(relative, entry)] = ("link", os.readlink(full))
                elif os.path.isdir(full):
                    found[os.path.join(relative, entry)] = ("dir", oct(info.st_mode))
                else:
                    digest = hashlib.sha256(open(full, "rb").read()).hexdigest()
                    found[os.path.join(relative, entry)] = ("file", oct(info.st_mode), digest)
        return found

    def replace(self, path, content):
        """Puts content in place of the file at path in one rename, as an
        installer that replaces a library does."""
        self.put(path + ".new", content)
        os.replace(os.path.join(self.path, path + ".new"), os.path.join(self.path, path))

    def read(self, path):
        """The file's bytes, or None where there is none."""
        full = os.path.join(self.path, path)
        if not os.path.exists(full):
            return None
        with open(full, "rb") as file:
            return file.read()

    def query(self, *arguments):
        return run(
            "dpkg-query", f"--admindir={self.path}/var/lib/dpkg", *arguments, check=False
        ).stdout.strip()

    def status(self, package):
        return self.query("-W", "-f=${db:Status-Abbrev}", package)

    def owners(self, path):
        return self.query("-S", "/" + path)


def platform_library(standin_root):
    """A loadable libzarnexapi.so.0 unlike the stand-in byte for byte: the
    stand-in with bytes of its own appended, as a platform library would be."""
    with open(os.path.join(standin_root, LIBRARY), "rb") as library:
        return library.read() + b"\0zarnex suite library " + os.urandom(16).hex().encode()


def loaded_library(root, program):
    """Where the dynamic loader finds libzarnexapi.so.0 for `program` of
    `root`, with the root's /usr/local/lib put over the machine's in a
    private mount namespace."""
    script = (
        'mount --bind "$1/usr/local/lib" /usr/local/lib && '
        'LD_TRACE_LOADED_OBJECTS=1 "$1/$2" && stat -L -c %i /usr/local/lib/zarnex/libzarnexapi.so.0'
    )
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare.insert(1, "--map-root-user")
    result = subprocess.run(
        unshare + ["sh", "-c", script, "sh", root.path, program], capture_output=True, text=True
    )
    found = re.search(r"libzarnexapi\.so\.0 => (\S+)", result.stdout)
    lines = result.stdout.strip().splitlines()
    return (found.group(1) if found else result.stdout + result.stderr), lines[-1] if lines else ""


def check_install(debs, source_dir, qt, tools, built):
    standin = debs[STANDIN]
    scratch = tempfile.mkdtemp(prefix="packaging-roots-")
    try:
        platform = platform_library(standin.root())
        standin_bytes = open(standin.file(LIBRARY), "rb").read()
        library_path = "/" + LIBRARY

        # The stand-in meets a library it did not install: a file, a link to
        # the suite's versioned file, or a file that the suite put over the
        # stand-in's own after it was installed. Each time dpkg stops before
        # unpacking, and the root is as it was, byte for byte.
        refusals = [
            ("a platform library", lambda root: root.put(LIBRARY, platform), "did not install it"),
            (
                "a link to the platform's versioned library",
                lambda root: (
                    root.put(LIBRARY + ".3.1", platform),
                    root.put(LIBRARY, link="libzarnexapi.so.0.3.1"),
                ),
                "did not install it",
            ),
            (
                "the platform library over the stand-in's own",
                lambda root: (root.dpkg("-i", standin.path), root.replace(LIBRARY, platform)),
                "has changed since",
            ),
        ]
        for number, (case, prepare, message) in enumerate(refusals):
            root = Root(scratch, f"refusal-{number}")
            prepare(root)
            before = root.snapshot()
            status_before = root.status(STANDIN)
            result = root.dpkg("-i", standin.path)
            if result.returncode == 0:
                fault(f"{case}: the stand-in installed over it")
            said = " ".join(result.stderr.split())
            if not all(
                words in said for words in (library_path, message, "that file is left as it was")
            ):
                fault(f"{case}: dpkg said:\n{result.stderr}")
            if root.snapshot() != before:
                fault(f"{case}: the root changed although the installation stopped")
            # dpkg keeps a record of the selection; nothing may be unpacked.
            status = root.status(STANDIN)
            if status != status_before and not (status_before == "" and status[1:2] == "n"):
                fault(f'{case}: the stand-in went from "{status_before}" to "{status}"')

        # velmora beside the platform's library: installed, the library
        # untouched and nobody's, and velmora's loader finds it there.
        if "velmora" in debs:
            root = Root(scratch, "velmora-beside-platform")
            root.put(LIBRARY, platform)
            before = root.snapshot()
            result = root.dpkg("-i", debs["velmora"].path)
            if result.returncode != 0 or root.status("velmora") != "ii":
                fault(f"velmora did not install beside the platform library:\n{result.stderr}")
            after = root.snapshot()
            if after[LIBRARY] != before[LIBRARY] or root.read(LIBRARY) != platform:
                fault("installing velmora changed the platform library")
            if {p: v for p, v in after.items() if p in before} != before:
                fault("installing velmora changed what was in the root before")
            if root.owners(LIBRARY):
                fault(
                    f"after velmora, dpkg has the platform library on record: {root.owners(LIBRARY)}"
                )
            found, inode = loaded_library(root, "usr/bin/velmora")
            if found != library_path:
                fault(f"velmora's loader finds libzarnexapi.so.0 at {found}")
            elif inode != str(os.stat(os.path.join(root.path, LIBRARY)).st_ino):
                fault("velmora's loader finds another file than the platform library")
            root.dpkg("-r", "velmora")
            if root.read(LIBRARY) != platform:
                fault("removing velmora changed the platform library")

        # The stand-in on a root without the platform: installed, installed
        # again over itself, and removed with its library.
        root = Root(scratch, "standin-alone")
        for step in ("install", "reinstall"):
            result = root.dpkg("-i", standin.path)
            if result.returncode != 0 or root.status(STANDIN) != "ii":
                fault(f"stand-in {step} on a root without the platform failed:\n{result.stderr}")
        if root.read(LIBRARY) != standin_bytes:
            fault("the installed stand-in library is not the packaged one")
        if not root.owners(LIBRARY).startswith(f"{STANDIN}: "):
            fault(f"dpkg has the stand-in library on record as {root.owners(LIBRARY)!r}")
        root.dpkg("-r", STANDIN)
        if os.path.lexists(os.path.join(root.path, LIBRARY)):
            fault("removing the stand-in left its library")

        # The suite installed after the stand-in: removing the stand-in
        # keeps the suite's library, and only it.
        root = Root(scratch, "standin-then-platform")
        root.dpkg("-i", standin.path)
        root.replace(LIBRARY, platform)
        result = root.dpkg("-r", STANDIN)
        if result.returncode != 0:
            fault(f"removing the stand-in after the platform came failed:\n{result.stderr}")
        if root.read(LIBRARY) != platform:
            fault("removing the stand-in took the platform library that replaced it")
        left = sorted(os.listdir(os.path.join(root.path, os.path.dirname(LIBRARY))))
        if left != ["libzarnexapi.so.0"]:
            fault(f"after removing the stand-in, /usr/local/lib/zarnex holds {left}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def build(source_dir, deb_dir, reuse_dir):
    """Makes the packages of the checkout as it is, or takes those that
    tools/check-reproducible.sh built of the same tree, and writes where
    they are to DEB_DIR/build.json."""
    script = os.path.join(source_dir, "packaging", "make-packages.sh")
    tree = run(script, "tree").stdout.strip()
    shutil.rmtree(deb_dir, ignore_errors=True)
    os.makedirs(deb_dir)
    reused = os.path.join(reuse_dir, "tree")
    if os.path.exists(reused) and open(reused).read().strip() == tree:
        packages = reuse_dir
        print(f"the packages of tree {tree}, built by tools/check-reproducible.sh in {packages}")
    else:
        packages = os.path.join(deb_dir, "build")
        print(f"building the packages of tree {tree} in {packages}")
        result = run(script, "build", packages, tree, check=False)
        if result.returncode != 0:
            raise SystemExit(f"the package build failed:\n{result.stdout}{result.stderr}")
    sources = [
        e for e in os.listdir(packages) if os.path.isdir(os.path.join(packages, e, "debian"))
    ]
    if len(sources) != 1:
        raise SystemExit(f"{packages} holds the source folders {sources}, not one")
    source = os.path.join(packages, sources[0])
    builds = [e for e in os.listdir(source) if e.startswith("obj-")]
    if len(builds) != 1:
        raise SystemExit(f"{source} holds the build folders {builds}, not one")
    folders = {"packages": packages, "source": source, "build": os.path.join(source, builds[0])}
    with open(os.path.join(deb_dir, "build.json"), "w") as description:
        json.dump(folders, description, indent=1)
    print(
        "\n".join(
            sorted(e for e in os.listdir(packages) if os.path.isfile(os.path.join(packages, e)))
        )
    )


CHECKS = {
    "contents": check_contents,
    "depends": check_depends,
    "manpages": check_manpages,
    "metainfo": check_metainfo,
    "lintian": check_lintian,
    "install": check_install,
}


def main(argv):
    if argv[1] == "build":
        build(argv[2], argv[3], argv[4])
        return 0
    check, deb_dir, source_dir, qt, tools = argv[1], argv[2], argv[3], argv[4], argv[5:]
    if check in ("hardening", "paths"):
        build_dir, pairs = qt, tools
        tools = [os.path.basename(pair.split("=")[0]) for pair in pairs]
    built = PackageBuild(deb_dir, tools)
    debs = built.debs
    try:
        if check == "hardening":
            check_hardening(debs, built.source, built.build, pairs)
        elif check == "paths":
            check_paths(built, [source_dir, build_dir, built.source, built.build])
        else:
            CHECKS[check](debs, source_dir, qt, tools, built)
    finally:
        built.cleanup()
    if faults:
        print(f"{len(faults)} fault(s) found by the {check} check", file=sys.stderr)
        return 1
    print(f'{check}: ok ({", ".join(sorted(debs))})')
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
