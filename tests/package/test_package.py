"""The Debian package packed from the build folder, checked the way it reaches a user: what it
holds, what it declares, whether its desktop files validate, and whether the program unpacked
from it (dpkg -x into a private root) finds its engine and rclone where it was installed."""

import configparser
import json
import os
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ElementTree
from pathlib import Path, PurePosixPath

import pytest

BUILD = Path(os.environ.get("HARBORKEEP_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
VERSION = os.environ.get("HARBORKEEP_VERSION", "0.1.0")
APP_ID = "com.harborkeep.app"  # the id of the start-at-login entry too
APP_DIR = "/usr/lib/harborkeep"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=120, **kwargs)


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    """Packs the build folder's binaries as they are (no second build)."""
    out = tmp_path_factory.mktemp("package")
    run("cpack", "-G", "DEB", "-B", str(out), "--config", str(BUILD / "CPackConfig.cmake"))
    found = sorted(out.glob("*.deb"))
    assert len(found) == 1, found
    return found[0]


@pytest.fixture(scope="module")
def root(package, tmp_path_factory):
    """The package unpacked as dpkg would install it, under a private root."""
    target = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", str(package), str(target))
    return target


def listing(package):
    """path -> (type letter, mode text, link target or None), from dpkg-deb -c."""
    entries = {}
    for line in run("dpkg-deb", "-c", str(package)).stdout.splitlines():
        mode, _owner, _size, _date, _time, name, *rest = line.split(maxsplit=6)
        link = rest[0].removeprefix("-> ") if rest else None
        entries["/" + name.removeprefix("./").rstrip("/")] = (mode[0], mode, link)
    return entries


def resolved(link_path, target):
    """Where a symbolic link points once installed, relative targets resolved."""
    return os.path.normpath(PurePosixPath(link_path).parent / target)


def test_package_name_and_declared_dependencies(package):
    arch = run("dpkg", "--print-architecture").stdout.strip()
    assert package.name == f"harborkeep_{VERSION}_{arch}.deb"
    fields = {name: run("dpkg-deb", "-f", str(package), name).stdout.strip()
              for name in ("Package", "Version", "Architecture", "Depends")}
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == ("harborkeep", VERSION, arch)
    depends = {alternatives.split()[0] for alternatives in fields["Depends"].split(", ")}
    # Programs the application runs, and libraries dpkg-shlibdeps must have found.
    for needed in ("rclone", "xdg-utils", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libdbusmenu-glib4",
                   "libsodium23", "libzstd1"):
        assert needed in depends, (needed, fields["Depends"])


def test_package_contents(package):
    entries = listing(package)
    expected = {
        # path: (type, installed target of a link)
        f"{APP_DIR}/harborkeep": ("-", None),
        f"{APP_DIR}/binaries/kopia": ("-", None),
        f"{APP_DIR}/binaries/rclone": ("l", "/usr/bin/rclone"),
        "/usr/bin/harborkeep": ("l", f"{APP_DIR}/harborkeep"),
        f"/usr/share/applications/{APP_ID}.desktop": ("-", None),
        f"/usr/share/metainfo/{APP_ID}.metainfo.xml": ("-", None),
        f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg": ("-", None),
        **{f"/usr/share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png": ("-", None) for s in ICON_SIZES},
    }
    for path, (kind, target) in expected.items():
        assert path in entries, f"{path} missing from the package"
        found_kind, mode, link = entries[path]
        assert found_kind == kind, (path, mode)
        if target:
            assert resolved(path, link) == target, (path, link)
    for program in (f"{APP_DIR}/harborkeep", f"{APP_DIR}/binaries/kopia"):
        assert entries[program][1] == "-rwxr-xr-x", program
    # Nothing of the build or test tree leaks in.
    assert all(path.startswith("/usr") for path in entries), sorted(entries)


def test_icons_are_drawn_at_their_sizes(root):
    for size in ICON_SIZES:
        png = (root / f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png").read_bytes()
        assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
        assert struct.unpack(">II", png[16:24]) == (size, size)
        assert png[25] == 6, f"{size}px icon has no alpha channel"
    svg = ElementTree.parse(root / f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg").getroot()
    assert svg.tag == "{http://www.w3.org/2000/svg}svg" and svg.get("viewBox") == "0 0 512 512"


def test_desktop_entry_and_metainfo_validate_and_agree(root):
    desktop = root / f"usr/share/applications/{APP_ID}.desktop"
    metainfo = root / f"usr/share/metainfo/{APP_ID}.metainfo.xml"
    run("desktop-file-validate", str(desktop))
    run("appstreamcli", "validate", "--no-net", "--pedantic", str(metainfo))

    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(desktop, encoding="utf-8")
    group = entry["Desktop Entry"]
    program = group["Exec"].split()[0]
    assert (root / "usr/bin" / program).is_symlink(), group["Exec"]
    assert group["Icon"] == APP_ID and group["StartupWMClass"] == APP_ID

    component = ElementTree.parse(metainfo).getroot()
    assert component.findtext("id") == APP_ID
    assert component.findtext("launchable") == desktop.name
    assert component.find("releases/release").get("version") == VERSION


def test_installed_program_finds_its_engine_and_rclone(root, tmp_path):
    rclone = shutil.which("rclone")
    assert rclone, "rclone is a dependency of the package: install it (scripts/setup)"
    # The package's dependency, as apt would have installed it into this root.
    (root / "usr/bin/rclone").unlink(missing_ok=True)
    (root / "usr/bin/rclone").symlink_to(rclone)

    home = tmp_path / "home"
    work = tmp_path / "work"  # not the checkout: its desktop/binaries must not be the ones found
    for folder in (home / ".local/share", home / ".config", work):
        folder.mkdir(parents=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "XDG_DATA_HOME": str(home / ".local/share"),
           "XDG_CONFIG_HOME": str(home / ".config"), "LANG": "C.UTF-8"}
    commands = [{"id": 1, "cmd": "get_engine_status"}, {"id": 2, "cmd": "get_device_identity"}]
    done = run(str(root / "usr/bin/harborkeep"), "--headless", "--no-scheduler", cwd=work, env=env,
               input="".join(json.dumps(c) + "\n" for c in commands))
    answers = {line["id"]: line for line in map(json.loads, done.stdout.splitlines())
               if "ok" in line}

    assert answers[1]["ok"], answers[1]
    engine = answers[1]["result"]
    assert engine["engine"] == "kopia"
    assert engine["binary_path"] == str(root / APP_DIR.lstrip("/") / "binaries/kopia")
    assert engine["version"] == f"{VERSION}-standin"
    assert engine["rclone_version"], "the installed program did not find rclone"
    assert answers[2]["result"]["app_version"] == VERSION
    # An installed program keeps its data in the user's data folder.
    assert (home / ".local/share/Harborkeep").is_dir()
