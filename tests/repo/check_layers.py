#!/usr/bin/env python3
"""Fails when a source file includes from a layer above its own.

Layers, lowest first: url -> core -> plugins -> backends -> config -> program.
A file may include its own layer and any layer below it. The backends
(gtk, headless, desktop) are peers and never include one another. Only the GTK
backend may include GTK, WebKit or GLib headers.

Usage: check_layers.py REPO_ROOT
       check_layers.py --self-test   (the check finds what it must, on a small fixture)
"""

import pathlib
import re
import sys
import tempfile

# (folder prefix, layer name); the longest matching prefix wins.
FOLDERS = [
    ("platform/url/", "url"),
    ("platform/core/", "core"),
    ("platform/plugins/", "plugins"),
    ("platform/gtk/", "gtk"),
    ("platform/headless/", "headless"),
    ("platform/desktop/", "desktop"),
    ("config/", "config"),
    ("src/", "program"),
]

# What each layer may include (its own layer included).
ALLOWED = {
    "url": {"url"},
    "core": {"url", "core"},
    "plugins": {"url", "core", "plugins"},
    "gtk": {"url", "core", "plugins", "gtk"},
    "headless": {"url", "core", "plugins", "headless"},
    "desktop": {"url", "core", "plugins", "desktop"},
    "config": {"url", "core", "plugins", "config"},
    "program": {"url", "core", "plugins", "config", "program"},
}

# System headers that belong to the GTK backend alone.
TOOLKIT = re.compile(r"^(gtk|gdk|webkit2|webkit|jsc|glib|gio|gobject|libsoup)[-/.0-9a-z]*")
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ANGLED = re.compile(r"^\s*#\s*include\s+<([^>]+)>")
SOURCES = {".cpp", ".hpp", ".h", ".cc", ".inc"}


def layer_of(path: str):
    best = None
    for prefix, name in FOLDERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, name)
    return best[1] if best else None


def violations(root: pathlib.Path):
    found = []
    for file in sorted(root.rglob("*")):
        if file.suffix not in SOURCES or not file.is_file():
            continue
        rel = file.relative_to(root).as_posix()
        if rel.startswith(("build", ".git")):
            continue
        own = layer_of(rel)
        if own is None:
            continue
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            quoted = QUOTED.match(line)
            if quoted:
                target = layer_of(quoted.group(1))
                if target is not None and target not in ALLOWED[own]:
                    found.append(f"{rel}:{number}: {own} includes {quoted.group(1)} ({target})")
                continue
            angled = ANGLED.match(line)
            if angled and own != "gtk" and TOOLKIT.match(angled.group(1)):
                found.append(f"{rel}:{number}: {own} includes toolkit header <{angled.group(1)}>")
    return found


def self_test():
    files = {
        "platform/url/url.hpp": '#include "platform/url/host.hpp"\n',
        "platform/core/app.cpp": '#include "platform/url/url.hpp"\n#include "platform/plugins/x.hpp"\n',
        "platform/headless/h.cpp": '#include "platform/gtk/gtk_backend.hpp"\n',
        "src/lib/a.cpp": '#include "config/context.hpp"\n#include <webkit2/webkit2.h>\n',
        "platform/gtk/g.cpp": '#include <gtk/gtk.h>\n#include "src/lib/a.hpp"\n',
    }
    expected = {
        "platform/core/app.cpp:2",
        "platform/headless/h.cpp:1",
        "src/lib/a.cpp:2",
        "platform/gtk/g.cpp:2",
    }
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        got = {line.split(": ")[0] for line in violations(root)}
    if got != expected:
        print(f"check_layers self-test: expected {sorted(expected)}, got {sorted(got)}")
        return 1
    print("check_layers self-test: ok")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    checked = [root / prefix for prefix, _ in FOLDERS]
    if not any(folder.is_dir() for folder in checked):
        print(f"check_layers: no layer folders under {root}", file=sys.stderr)
        return 2
    found = violations(root)
    for line in found:
        print(line)
    print(f"check_layers: {len(found)} include(s) against the layer order")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
