#!/usr/bin/env python3
"""Builds every cc_* module of an Android.bp on a Debian host, each from exactly
the srcs, include directories and flags the Android.bp gives it.

usage: python3 tools/android-bp-build.py ANDROID_BP OUT_DIR

Per module, the compile line is: CXX, the C++ standard Soong uses when no
cpp_std is set (gnu++17 for API 34), -fPIC for shared libraries, the module's
cflags and cppflags, -I for its local_include_dirs and export_include_dirs,
and the exported include directories of what it depends on: the modules of
this file by their export_include_dirs, the platform's libutils and liblog by
Debian's headers (/usr/include/android). A cc_test is a gtest program unless
it says gtest: false. Links follow Soong's defaults: --no-undefined for
shared libraries, the version_script, shared_libs from this file or Debian.
Nothing is added that the Android.bp leaves out, so a missing include
directory or source fails here as it would in a platform build. Prints one
line per module; exits 1 at the first module that does not build.
"""
import argparse
import os
import re
import subprocess
import sys

CXX = os.environ.get("CXX_FOR_BP", "clang++")
DEFAULT_CPP_STD = "gnu++17"
PLATFORM_INCLUDE = "/usr/include/android"
PLATFORM_LIBDIR = "/usr/lib/x86_64-linux-gnu/android"
PLATFORM_LIBS = {"liblog": "log", "libutils": "utils"}
TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|"(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_]*|-?[0-9]+|[{}\[\]:,=+()]', re.S)


def tokens(text):
    pos = 0
    while pos < len(text):
        match = TOKEN.match(text, pos)
        if not match:
            raise SyntaxError(f"Android.bp: cannot read at offset {pos}: {text[pos:pos + 20]!r}")
        pos = match.end()
        tok = match.group(0)
        if not (tok.isspace() or tok.startswith("//") or tok.startswith("/*")):
            yield tok


class Parser:
    """The part of the Blueprint language Android.bp files of one project use:
    modules, maps, lists, strings, booleans and integers (no variables)."""

    def __init__(self, text):
        self.toks = list(tokens(text))
        self.pos = 0

    def take(self, expected=None):
        tok = self.toks[self.pos]
        if expected is not None and tok != expected:
            raise SyntaxError(f"Android.bp: expected {expected!r}, got {tok!r}")
        self.pos += 1
        return tok

    def value(self):
        tok = self.take()
        if tok.startswith('"'):
            return bytes(tok[1:-1], "utf-8").decode("unicode_escape")
        if tok in ("true", "false"):
            return tok == "true"
        if re.fullmatch(r"-?[0-9]+", tok):
            return int(tok)
        if tok == "[":
            items = []
            while self.toks[self.pos] != "]":
                items.append(self.value())
                if self.toks[self.pos] == ",":
                    self.take()
            self.take("]")
            return items
        if tok == "{":
            return self.properties()
        raise SyntaxError(f"Android.bp: unexpected {tok!r} (variables are not supported here)")

    def properties(self):
        props = {}
        while self.toks[self.pos] != "}":
            name = self.take()
            self.take(":")
            props[name] = self.value()
            if self.toks[self.pos] == ",":
                self.take()
        self.take("}")
        return props

    def modules(self):
        while self.pos < len(self.toks):
            kind = self.take()
            self.take("{")
            yield kind, self.properties()


def run(cmd, cwd):
    result = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.stdout.write(" ".join(cmd) + "\n" + result.stdout)
        return False
    return True


def main(bp_path, out):
    root = os.path.dirname(os.path.abspath(bp_path))
    with open(bp_path, encoding="utf-8") as f:
        modules = [(kind, props) for kind, props in Parser(f.read()).modules() if kind.startswith("cc_")]
    by_name = {props["name"]: (kind, props) for kind, props in modules}
    os.makedirs(out, exist_ok=True)

    def exported(lib, seen=()):
        """-I/-isystem flags a module gets from depending on lib."""
        if lib in PLATFORM_LIBS:
            return ["-isystem", PLATFORM_INCLUDE]
        if lib not in by_name:
            raise SystemExit(f"Android.bp: shared_libs names {lib}, which is neither a module here nor {sorted(PLATFORM_LIBS)}")
        props = by_name[lib][1]
        flags = [f"-I{os.path.join(root, d)}" for d in props.get("export_include_dirs", [])]
        for dep in props.get("export_shared_lib_headers", []):
            flags += exported(dep)
        return flags

    for kind, props in modules:
        name = props["name"]
        test = kind == "cc_test"
        std = props.get("cpp_std", DEFAULT_CPP_STD)
        includes = [f"-I{os.path.join(root, d)}"
                    for d in props.get("local_include_dirs", []) + props.get("export_include_dirs", [])]
        libs = props.get("shared_libs", [])
        for lib in libs:
            includes += exported(lib)
        flags = [f"-std={std}"] + props.get("cflags", []) + props.get("cppflags", [])
        if kind == "cc_library_shared":
            flags.append("-fPIC")
        objects = []
        for src in props.get("srcs", []):
            obj = os.path.join(out, "obj", name, src + ".o")
            os.makedirs(os.path.dirname(obj), exist_ok=True)
            if not run([CXX, "-c", os.path.join(root, src), "-o", obj] + flags + includes, root):
                print(f"{kind} {name}: {src} does not compile with the module's include dirs and flags")
                return 1
            objects.append(obj)

        link = [CXX, "-o"]
        if kind == "cc_library_shared":
            output = os.path.join(out, name + ".so")
            link += [output, "-shared", f"-Wl,-soname,{name}.so", "-Wl,--no-undefined"]
            if "version_script" in props:
                link.append("-Wl,--version-script=" + os.path.join(root, props["version_script"]))
        else:
            output = os.path.join(out, name)
            link.append(output)
        link += objects
        for lib in libs:
            if lib in PLATFORM_LIBS:
                link += [f"-L{PLATFORM_LIBDIR}", f"-Wl,-rpath,{PLATFORM_LIBDIR}", f"-l{PLATFORM_LIBS[lib]}"]
            else:
                link += [f"-L{out}", f"-Wl,-rpath,{out}", f"-l:{lib}.so"]
        if test and props.get("gtest", True):
            link += ["-lgtest_main", "-lgtest", "-pthread"]
        if not run(link, root):
            print(f"{kind} {name}: does not link")
            return 1
        note = f", std {std}" + (" (Soong's default)" if "cpp_std" not in props else " (pinned)")
        if test:
            if not run([output], root):
                print(f"{kind} {name}: the test fails on the host")
                return 1
            note += ", its tests pass on the host"
        print(f"{kind} {name}: {len(objects)} sources built{note}")
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=argparse.SUPPRESS, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("android_bp", metavar="ANDROID_BP", help="the Android.bp to build")
    parser.add_argument("out", metavar="OUT_DIR", help="where the objects and modules go")
    args = parser.parse_args()
    sys.exit(main(args.android_bp, args.out))
