#!/usr/bin/env python3
"""Checks that the documents (README.md, CONTRIBUTING.md, docs/*.md) still say
what the tree is.

usage: python3 tools/doc-check.py [--root DIR]

  --root DIR  the tree to check (default: the one this script is in)
  -h, --help  this text

Rules, each failure printed once as FILE:LINE: what is wrong:
  links      every relative link [text](path#anchor) names a file or directory
             of the tree, and its #anchor (GitHub's: the heading lowercased,
             punctuation dropped, spaces to '-', -1, -2 for repeats) a heading
             of that Markdown page.
  paths      every word in backticks (and in sh, make and cmake code blocks)
             that starts with a top-level directory of the tree and a '/'
             names a file or directory that exists; words holding <...>, *, $
             or {} are patterns and left alone.
  variables  every CAMCFG_* environment variable that the scripts read (shell
             $NAME in *.sh and .ci/run outside comment lines, os.environ/
             os.getenv in *.py, getenv() in C and C++, $ENV{} in CMake; the
             names tools/bootstrap.sh's camcfg_known_variables lists, against
             which it warns of any other) has exactly one home: a table row
             of the documents whose first cell names it; a mention in prose on
             another page links to that page. CAMCFG_SKIP_<TIER>, which
             tools/test.sh builds from a tier's name, is one variable, and
             CAMCFG_SKIP_KERNEL and the like must name a tier. A CAMCFG_* name
             in the documents must be such a variable, or a CMake option or a
             macro of the tree.

Exit status: 0 when every rule holds, 1 on a failure, 2 on a bad argument.
"""

import os
import re
import sys

TOP_DOCS = ("README.md", "CONTRIBUTING.md")
SKIPPED_DIRS = {".git", "build"}
# The family tools/test.sh generates from the tier names.
FAMILY = "CAMCFG_SKIP_"
FAMILY_NAME = FAMILY + "<TIER>"

NAME = r"CAMCFG_[A-Z0-9_]*[A-Z0-9]"
SHELL_READ = re.compile(r"\$\{?(" + NAME + r")\b")
# A name built at run time, as test.sh builds CAMCFG_SKIP_$(...) from a tier.
SHELL_FAMILY = re.compile(r"\b(CAMCFG_[A-Z0-9_]*_)\$[({]")
PYTHON_READ = re.compile(r"os\.(?:environ(?:\.get\(|\[)|getenv\()\s*['\"](" + NAME + ")['\"]")
C_READ = re.compile(r"getenv\(\s*\"(" + NAME + ")\"")
CMAKE_READ = re.compile(r"\$ENV\{(" + NAME + r")\}")
# A name the script sets from something else before it reads it (CAMCFG_ROOT:
# the tree the script is in) is none of the environment's.
SHELL_SET = re.compile(r"^\s*(?:export\s+)?(" + NAME + r")=\$\((.*)$")
# A script's comment names variables without reading them; the line is kept
# empty so that the line numbers still hold.
SHELL_COMMENT = re.compile(r"^[ \t]*#.*$", re.M)

HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*(```+|~~~+)\s*([\w+-]*)")
LINK = re.compile(r"(!?)\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
DOC_NAME = re.compile(r"\b(" + NAME + r"(?:_<[A-Z]+>)?)")
PATH_FENCES = {"sh", "bash", "shell", "make", "cmake"}


def usage():
    print(__doc__.strip())


def read_text(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def read_lines(path):
    return read_text(path).split("\n")


def tree_files(root):
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not (top == root and d in SKIPPED_DIRS))
        for name in sorted(files):
            yield os.path.relpath(os.path.join(top, name), root)


def documents(root):
    docs = [name for name in TOP_DOCS if os.path.isfile(os.path.join(root, name))]
    docs_dir = os.path.join(root, "docs")
    if os.path.isdir(docs_dir):
        docs += sorted("docs/" + name for name in os.listdir(docs_dir) if name.endswith(".md"))
    return docs


def slug(text):
    """GitHub's anchor of a heading's text."""
    text = LINK.sub(lambda m: m.group(2), text)
    text = re.sub(r"[`*]", "", text)
    text = re.sub(r"<[^>]+>", "", text).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


class Page:
    """A Markdown document: its lines, which of them are code, its anchors."""

    def __init__(self, root, name):
        self.name = name
        self.lines = read_lines(os.path.join(root, name))
        self.fence = [None] * len(self.lines)  # the block's language on code lines
        self.anchors = set()
        fence, language = None, None
        seen = {}
        for number, line in enumerate(self.lines):
            opened = FENCE.match(line)
            if fence:
                if opened and opened.group(1).startswith(fence) and not opened.group(2):
                    fence = None
                else:
                    self.fence[number] = language
                continue
            if opened:
                fence, language = opened.group(1), opened.group(2).lower() or "text"
                continue
            heading = HEADING.match(line)
            if heading:
                base = slug(heading.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                self.anchors.add(base if count == 0 else "%s-%d" % (base, count))
            for anchor in re.findall(r"<a\s+(?:name|id)=\"([^\"]+)\"", line):
                self.anchors.add(anchor)

    def prose(self):
        """(line number, text) of every line outside code blocks."""
        for number, line in enumerate(self.lines):
            if self.fence[number] is None and not FENCE.match(line):
                yield number + 1, line


class Check:
    def __init__(self, root):
        self.root = root
        self.failures = []
        self.files = set(tree_files(root))
        self.dirs = {os.path.dirname(f) for f in self.files}
        for d in list(self.dirs):
            while d:
                d = os.path.dirname(d)
                self.dirs.add(d)
        self.top_dirs = {f.split("/")[0] for f in self.files if "/" in f}
        self.pages = {name: Page(root, name) for name in documents(root)}
        self.counts = {"links": 0, "paths": 0, "variables": 0}

    def fail(self, page, line, message):
        entry = "%s:%d: %s" % (page, line, message)
        if entry not in self.failures:
            self.failures.append(entry)

    def exists(self, path):
        path = os.path.normpath(path)
        return path in self.files or path in self.dirs

    # links ----------------------------------------------------------------

    def resolve(self, page, target):
        """The repository path and the anchor a link target names; the path is
        None when it leaves the tree."""
        path, _, anchor = target.partition("#")
        if not path:
            return page.name, anchor
        joined = os.path.normpath(os.path.join(os.path.dirname(page.name), path))
        return (None if joined.startswith("..") else joined), anchor

    def links(self):
        for page in self.pages.values():
            for number, line in page.prose():
                # A link written inside backticks is an example, not a link.
                line = CODE_SPAN.sub(lambda m: "" if "](" in m.group(2) else m.group(0), line)
                for match in LINK.finditer(line):
                    target = match.group(3)
                    if not target or re.match(r"^[a-z][a-z0-9+.-]*:", target):
                        continue
                    self.counts["links"] += 1
                    path, anchor = self.resolve(page, target)
                    if path is None or not self.exists(path):
                        self.fail(page.name, number, "broken link: %s (no such file in the tree)" % target)
                    elif anchor:
                        if not path.endswith(".md"):
                            self.fail(page.name, number, "broken link: %s (an anchor into a file that is not a page)"
                                      % target)
                            continue
                        target_page = self.pages.get(path) or Page(self.root, path)
                        if anchor not in target_page.anchors:
                            self.fail(page.name, number, "broken link: %s (no heading '#%s' in %s)"
                                      % (target, anchor, path))

    # paths ----------------------------------------------------------------

    def path_words(self, page):
        for number, line in enumerate(page.lines):
            language = page.fence[number]
            if language is None:
                spans = [m.group(2) for m in CODE_SPAN.finditer(line)]
            elif language in PATH_FENCES:
                spans = [line.split("#", 1)[0] if language != "make" else line]
            else:
                continue
            for span in spans:
                for word in re.split(r"[\s=\"'(),;]+", span):
                    yield number + 1, word

    def paths(self):
        for page in self.pages.values():
            for number, word in self.path_words(page):
                word = word.rstrip(".:,")
                word = word.split("#", 1)[0]
                if "/" not in word or word.split("/")[0] not in self.top_dirs:
                    continue
                if re.search(r"[<>*${}\[\]]", word):
                    continue
                self.counts["paths"] += 1
                if not self.exists(word):
                    self.fail(page.name, number, "missing path: %s (not in the tree)" % word)

    # variables ------------------------------------------------------------

    def read_variables(self):
        """{name: (file, line) of its first read}, the names the scripts set
        themselves left out."""
        reads, internal = {}, set()
        for path in sorted(self.files):
            try:
                text = read_text(os.path.join(self.root, path))
            except (UnicodeDecodeError, OSError):
                continue
            patterns = []
            if path.endswith(".sh") or path == ".ci/run" or re.match(r"#!.*\b(ba)?sh\b", text):
                text = SHELL_COMMENT.sub("", text)
                patterns += [SHELL_READ, SHELL_FAMILY]
                for line in text.split("\n"):
                    setting = SHELL_SET.match(line)
                    if setting and setting.group(1) not in setting.group(2):
                        internal.add(setting.group(1))
            if path.endswith(".py"):
                patterns.append(PYTHON_READ)
            if re.search(r"\.(c|cc|cpp|h|hpp)$", path):
                patterns.append(C_READ)
            if os.path.basename(path) == "CMakeLists.txt" or path.endswith(".cmake"):
                patterns.append(CMAKE_READ)
            for pattern in patterns:
                for match in pattern.finditer(text):
                    name = match.group(1)
                    name = FAMILY_NAME if name == FAMILY else name
                    where = (path, text.count("\n", 0, match.start()) + 1)
                    if name not in reads or where < reads[name]:
                        reads[name] = where
        for name in internal:
            reads.pop(name, None)
        return reads

    def build_names(self):
        """CAMCFG_* names of the build: CMake options and variables, macros."""
        names = set()
        for path in self.files:
            base = os.path.basename(path)
            if base not in ("CMakeLists.txt", "Android.bp") and not re.search(r"\.(cmake|in|c|cc|cpp|h|hpp)$", path):
                continue
            try:
                text = read_text(os.path.join(self.root, path))
            except (UnicodeDecodeError, OSError):
                continue
            text = C_READ.sub("", CMAKE_READ.sub("", text))
            names.update(re.findall(NAME, text))
        return names

    def tiers(self):
        path = os.path.join(self.root, "tools", "test.sh")
        if not os.path.isfile(path):
            return set()
        return {m.upper().replace("-", "_") for m in re.findall(r"^tier\s+(\S+)", read_text(path), re.M)}

    def variable_of(self, name, read):
        """The variable a name in the documents stands for, or None."""
        if name in read:
            return name
        if name.startswith(FAMILY) and FAMILY_NAME in read and name[len(FAMILY):] in self.tier_names:
            return FAMILY_NAME
        return None

    def variables(self):
        read = self.read_variables()
        self.tier_names = self.tiers()
        build = self.build_names()
        homes = {}
        mentions = []  # (page, line, variable, the page a link around it names, in code)
        for page in self.pages.values():
            for number, line in enumerate(page.lines):
                code = page.fence[number] is not None
                # The first cell of a table row, as the span of the line it takes.
                first_cell = (0, 0)
                if line.lstrip().startswith("|") and not code and line.count("|") >= 2:
                    opening = line.index("|")
                    first_cell = (opening, line.index("|", opening + 1))
                linked = []
                for match in LINK.finditer(line):
                    path, _ = self.resolve(page, match.group(3))
                    linked.append((match.start(2), match.end(2), path))
                for match in DOC_NAME.finditer(line):
                    name = match.group(1)
                    variable = self.variable_of(name, read)
                    if variable is None:
                        if name not in build:
                            self.fail(page.name, number + 1, "%s is named here, but no script reads it" % name)
                        continue
                    if first_cell[0] < match.start() < first_cell[1]:
                        homes.setdefault(variable, []).append((page.name, number + 1))
                        continue
                    target = next((p for s, e, p in linked if s <= match.start() < e), None)
                    mentions.append((page.name, number + 1, variable, target, code))
        for variable, (reader, line) in sorted(read.items()):
            self.counts["variables"] += 1
            places = homes.get(variable, [])
            if not places:
                self.fail(reader, line, "%s is read here, but no table of the documents says what it is" % variable)
                continue
            for page, line in places[1:]:
                self.fail(page, line, "%s has its home at %s:%d already" % (variable, places[0][0], places[0][1]))
        for page, line, variable, target, code in mentions:
            home = homes.get(variable)
            if not home or code or page == home[0][0] or target == home[0][0]:
                continue
            self.fail(page, line, "%s is mentioned without a link to its home, %s" % (variable, home[0][0]))

    def run(self):
        self.links()
        self.paths()
        self.variables()
        return self.failures


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg in ("-h", "--help"):
            usage()
            return 0
        if arg == "--root" and args:
            root = args.pop(0)
        elif arg == "--root":
            print("doc-check: --root needs a directory (python3 tools/doc-check.py --help)", file=sys.stderr)
            return 2
        else:
            print("doc-check: unknown argument '%s' (python3 tools/doc-check.py --help)" % arg, file=sys.stderr)
            return 2
    check = Check(os.path.abspath(root))
    failures = check.run()
    for failure in failures:
        print(failure)
    pages = len(check.pages)
    summary = "%d pages, %d links, %d paths, %d variables" % (
        pages, check.counts["links"], check.counts["paths"], check.counts["variables"])
    if failures:
        print("doc-check: %d failures in %s" % (len(failures), summary))
        return 1
    print("doc-check: %s: every one holds" % summary)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
