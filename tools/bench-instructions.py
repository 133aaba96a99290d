#!/usr/bin/env python3
"""Instructions per request, counted by callgrind (tools/bench.sh --instructions).

Each subject of build/plain/bench/camcfg_instructions runs twice under
callgrind, for a small and a large number of requests queued at once. The
program marks the phases of its threads (PhaseMark, bench/LeanDriver.h): the
loop thread at the acknowledgement that ends the warm-up request and at the
one that ends the burst, the posting thread as each posting starts and ends.
Callgrind dumps a thread's counts at each of its marks (--separate-threads=yes
--dump-before), so a marking thread's last marked part, its window, holds
whole requests and nothing else: the loop thread's serves the burst, from the
warm-up's acknowledgement to the last one; the posting thread's is the posting
of the burst. A thread that never marks counts whole (the subjects have none).
The two runs' windows differ by exactly what the extra requests cost: start-up
and teardown, and the thread valgrind happens to run first at either, are
outside them. Every wait in the program sleeps, so the windows do not move
with the machine's load either: each run of a tree gives the same counts.

Each request's instructions are split by where they go, from the call graph of
the same windows:
  log lines         liblog and everything it calls (the formatting, the logger)
  Looper and epoll  libutils (android::Looper) and the epoll_wait system call
  library           libcamcfgserver, or a baseline loop's own request code
  driver stand-in   the bench driver (its ioctls, the posting of requests)
A function of the C or C++ library (memcpy, pthread_mutex_lock, ...) counts for
whichever of these called it.

Two more figures come from the same windows. System calls per request:
callgrind's --collect-systime counts each where it is made. Valgrind gives the
program no vDSO, so the calls a device answers there (VDSO_FALLBACKS:
clock_gettime, gettimeofday, time, getcpu) become system calls under it; they
are shown apart and not counted. Heap allocations per request, by who asked
for them: callgrind keeps the callers of each call of the allocator
(--separate-callers), and the nearest of them that is not a helper (a function
of the C or C++ library, or of libutils outside android::Looper: its Vector,
SharedBuffer, RefBase, String8) counts it for its category. So the Looper's
response vector (the Vector that pollInner fills and clears) counts for
"Looper and epoll", and a Vector that the library pushes counts for it.

--gate: judges the figures of GATE_LIMITS for the library; exit 1 when any
fails, naming it.
"""

import argparse
import collections
import concurrent.futures
import os
import re
import subprocess
import sys

SUBJECTS = [
    ("floor", "bare floor: epoll_wait, dequeue, status, ack"),
    ("epoll", "bare epoll loop, parse and callback, no lines"),
    ("epoll+lines", "bare epoll loop with the library's 10 lines"),
    ("looper", "android::Looper loop, no lines"),
    ("looper+lines", "android::Looper loop with the library's 10 lines"),
    ("library", "library, all 10 lines formatted"),
    ("library-info", "library, DEBUG lines filtered (5 formatted)"),
    ("library-silent", "library, all lines refused"),
]
GATE_SUBJECTS = ["looper+lines", "library"]

# The regression gate (tools/bench.sh --gate, the bench-gate tier): every limit
# it judges, here and nowhere else. The counts are callgrind's, in the windows
# that hold whole requests, so they do not move from run to run or with the
# load; they do move with the compiler and the platform libraries, which the
# table names (g++ 12 -O2, Debian's liblog and libutils). After a deliberate
# change to the request path, set the first two from the figures that `bash
# tools/bench.sh --gate` prints; the last three are what a request is.
GATE_LIMITS = {
    # library / looper+lines, both with all ten lines formatted: what the lines
    # and the Looper cost the library beyond what they cost a loop without
    # structure. 1.017 today; the library is to cost at most 2% over the Looper
    # loop that writes the same lines, and this is that bound. One more
    # formatted line adds 850 to 1,250 instructions (by its format and
    # arguments) and takes it to 1.09 or more, and a compiler or libc that
    # makes the lines dearer moves both sides alike.
    "ratio": 1.02,
    # The library column of the library subject: the library's own
    # instructions per request, lines and Looper not counted, so that a
    # slowdown in code the baseline loops share (the status parse) is seen too.
    # 462 today (13 more since a removal sleeps on the loop's announcement:
    # the loop's clearing of it and its look for a sleeping removal), the same
    # in every run; the limit leaves 28 for small changes to the request path
    # (a branch, a counter), and fails a 64-byte malloc and free (+142), a lock
    # and unlock (+57) or a longer parse (100 more turns of the parser: +605).
    "library instructions": 490,
    # wait, dequeue, status, ack: any other number is a system call added to
    # or lost from the request path (a getppid() costs 4 instructions here,
    # the call and its own three, the kernel's part not counted). Exact: the
    # windows hold whole requests. The vDSO's calls are not counted
    # (VDSO_FALLBACKS).
    "system calls": 4,
    # Allocations the library asks for, itself or through libutils (a Vector
    # it pushes), per request, exactly: none.
    "library allocations": 0,
    # The Looper's allocations per request in the library subject over those
    # in looper+lines (its response vector's, 1.00): the same Looper serving the
    # same requests allocates the same, so anything more is the library
    # making the Looper allocate (a request added or a message sent per
    # request). Exactly 0.
    "Looper allocations over looper+lines": 0,
}
# The allocator's entry points, as callgrind's --separate-callers takes them.
ALLOCATOR_NAMES = ["malloc", "calloc", "realloc", "reallocarray", "memalign", "aligned_alloc", "posix_memalign",
                   "valloc", "pvalloc", "operator new*"]
ALLOCATORS = re.compile("^(%s)$" % "|".join(re.escape(n).replace(r"\*", ".*") for n in ALLOCATOR_NAMES))
# Callers kept in an allocation's context: enough to climb the helpers to the
# function that asked (libutils' Vector is four calls deep).
ALLOCATION_CALLERS = 12
# The C library's functions that answer from the vDSO on a device and make a
# system call under valgrind, which gives the program no vDSO: their names
# with the C library's debug symbols (libc6-dbg), and without them where the
# function is exported.
VDSO_FALLBACKS = re.compile(r"^(__)?(clock_gettime|gettimeofday|time|getcpu|sched_getcpu)(64)?(_syscall)?(@.*)?$")
# The marks of the phases (bench/LeanDriver.h), as callgrind names the function.
PHASE_MARK = "camcfg::bench::PhaseMark()"
CATEGORIES = ["log lines", "Looper and epoll", "library", "driver stand-in"]
COLOURS = {"log lines": "#d95f02", "Looper and epoll": "#7570b3", "library": "#1b9e77",
           "driver stand-in": "#a6a6a6"}
INHERIT = None

# What a function's own instructions are, by its object and name; first match.
# Sticky categories take everything their functions call.
RULES = [
    (r"liblog\.so", r".", "log lines", True),
    (r"libcamcfgbenchdriver\.so", r"^epoll_wait$", INHERIT, False),  # the probe around the real one
    (r"libcamcfgbenchdriver\.so", r".", "driver stand-in", True),
    (r"libutils\.so", r".", "Looper and epoll", False),
    (r"libc\.so", r"^(epoll_wait|epoll_pwait)$", "Looper and epoll", False),
    (r"libcamcfgserver\.so", r".", "library", False),
    (r"camcfg_instructions$", r"(RequestServer|LoopBase|BareEpollLoop|LooperLoop)", "library", False),
]


def classify(obj, fn):
    for obj_re, fn_re, category, sticky in RULES:
        if re.search(obj_re, obj or "") and re.search(fn_re, fn):
            return category, sticky
    return INHERIT, False


def is_allocator(fn):
    """An allocator's entry, with or without the callers callgrind appends
    to its name (name'caller'caller's caller...)."""
    return ALLOCATORS.match(fn.split("'", 1)[0]) is not None


def allocates_for_caller(obj, fn):
    """A helper: its allocations are its caller's. The Looper asks for its
    own; the rest of libutils (Vector, SharedBuffer, RefBase) allocates for
    whoever calls it, as the C and C++ libraries do."""
    if re.search(r"libutils\.so", obj or ""):
        return not fn.startswith("android::Looper::")
    return classify(obj, fn)[0] is INHERIT


class Profile:
    """One thread's part of a callgrind profile (one output file): self cost
    per function and inclusive cost per call edge, functions keyed by
    (object, name). `names` is the run's table of compressed names, which its
    files share."""

    def __init__(self, path, names):
        self.total = 0
        self.part = self.thread = 0
        # The part ends at a phase mark, not at the thread's end.
        self.marked = False
        self.self_cost = collections.Counter()
        self.self_syscalls = collections.Counter()
        self.calls = collections.defaultdict(collections.Counter)
        # How often each call edge was taken.
        self.call_counts = collections.defaultdict(collections.Counter)
        ir = syscalls = None
        # Compressed names: "(id) name" defines, "(id)" refers; objects,
        # files and functions count their ids apart.
        space = {"ob": "ob", "cob": "ob", "fn": "fn", "cfn": "fn"}

        def name(key, value):
            table = names[space.get(key, "fl")]
            match = re.match(r"\((\d+)\)(?: (.*))?$", value)
            if not match:
                return value
            if match.group(2) is not None:
                table[match.group(1)] = match.group(2)
            return table.get(match.group(1), "?")

        obj = fn = callee_obj = callee = None
        in_call = False
        count = 0
        with open(path) as lines:
            for line in lines:
                line = line.rstrip("\n")
                if not line:
                    continue
                head = line[0]
                if head.isdigit() or head in "+-*":
                    fields = line.split()
                    cost = int(fields[1 + ir]) if len(fields) > 1 + ir else 0
                    if in_call:
                        self.calls[fn][callee] += cost
                        self.call_counts[fn][callee] += count
                        in_call = False
                    else:
                        self.self_cost[fn] += cost
                        if syscalls is not None and len(fields) > 1 + syscalls:
                            self.self_syscalls[fn] += int(fields[1 + syscalls])
                    continue
                key, _, value = line.partition("=")
                if key == "ob":
                    obj = name(key, value)
                elif key == "fn":
                    fn = (obj, name(key, value))
                elif key == "cob":
                    callee_obj = name(key, value)
                elif key == "cfn":
                    callee = (callee_obj or obj, name(key, value))
                elif key == "calls":
                    in_call = True
                    count = int(value.split()[0])
                    callee_obj = None
                elif key in ("fl", "fi", "fe", "cfi", "cfl"):
                    name(key, value)
                elif line.startswith("part:"):
                    self.part = int(line.split(":")[1])
                elif line.startswith("thread:"):
                    self.thread = int(line.split(":")[1])
                elif line.startswith("desc: Trigger:"):
                    self.marked = line == "desc: Trigger: --dump-before=" + PHASE_MARK
                elif line.startswith("events:"):
                    events = line.split(":")[1].split()
                    ir = events.index("Ir")
                    syscalls = events.index("sysCount") if "sysCount" in events else None
                elif line.startswith("totals:"):
                    self.total = int(line.split(":")[1].split()[ir])

    def attribution(self):
        """Each function's contexts: the categories its callers give it (the
        nearest caller with a category, or a sticky one above that), in
        proportion to what each call edge costs; and passed_on(fn, context),
        the category that fn's own work counts for in that context."""
        callers = collections.defaultdict(list)
        for caller, edges in self.calls.items():
            for callee, cost in edges.items():
                if caller != callee:
                    callers[callee].append((caller, cost))
        functions = set(self.self_cost) | set(self.calls) | set(callers)
        kind = {fn: classify(*fn) for fn in functions}

        def passed_on(fn, context):
            category, sticky = kind[fn]
            if context is not None and context[1]:
                return context
            if category is not INHERIT:
                return (category, sticky)
            return context

        contexts = {fn: {None: 1.0} for fn in functions}
        for _ in range(60):  # a fixed point; cycles in the graph need a few rounds
            changed = 0.0
            for fn in functions:
                if not callers[fn]:
                    continue
                mixed = collections.Counter()
                for caller, cost in callers[fn]:
                    for context, weight in contexts[caller].items():
                        mixed[passed_on(caller, context)] += cost * weight
                whole = sum(mixed.values())
                if whole <= 0:
                    continue
                mixed = {context: weight / whole for context, weight in mixed.items()}
                old = contexts[fn]
                changed += sum(abs(mixed.get(c, 0) - old.get(c, 0)) for c in set(mixed) | set(old))
                contexts[fn] = mixed
            if changed < 1e-12:
                break
        return contexts, passed_on

    @staticmethod
    def category_of(category):
        # Start-up and the harness with no category of their own are charged
        # to the stand-in.
        return category[0] if category else "driver stand-in"

    def by_category(self):
        """Instructions per category: each function's own instructions go to
        the category its context gives them."""
        contexts, passed_on = self.attribution()
        result = collections.Counter()
        for fn, cost in self.self_cost.items():
            for context, weight in contexts[fn].items():
                result[self.category_of(passed_on(fn, context))] += cost * weight
        return result

    def allocations_by_category(self):
        """Calls of the allocator per category, by who asked for them: of the
        callers callgrind keeps with each call of malloc, operator new and the
        like (--separate-callers), the nearest that is not a helper
        (allocates_for_caller) counts it, in the category its context gives
        it; operator new calling malloc counts once. Above a chain of helpers
        longer than that, a helper's allocations are shared among its callers
        by how often each calls it."""
        contexts, passed_on = self.attribution()
        objects = {name: obj for obj, name in contexts}
        callers = collections.defaultdict(list)
        for caller, edges in self.call_counts.items():
            if is_allocator(caller[1]):
                continue
            for callee, count in edges.items():
                if caller != callee and count > 0:
                    callers[callee].append((caller, count))
        result = collections.Counter()
        pending = collections.Counter()

        def charge(fn, count):
            if allocates_for_caller(*fn):
                pending[fn] += count
                return
            for context, weight in contexts.get(fn, {None: 1.0}).items():
                result[self.category_of(passed_on(fn, context))] += count * weight

        for caller, edges in self.call_counts.items():
            if is_allocator(caller[1]):
                continue
            for callee, count in edges.items():
                if not is_allocator(callee[1]):
                    continue
                # The callee's name: the allocator, this caller, its callers.
                chain = [caller] + [(objects.get(name), name) for name in callee[1].split("'")[2:]]
                asker = next((fn for fn in chain if not allocates_for_caller(*fn)), None)
                if asker is None:
                    asker = next(fn for fn in reversed(chain) if fn in contexts or fn == caller)
                charge(asker, count)
        # Up the helpers; a cycle among them passes on less at every round.
        for _ in range(100000):
            if not pending:
                break
            fn, count = pending.popitem()
            whole = sum(n for _, n in callers[fn])
            if whole == 0 or count < 1e-9:
                result[self.category_of(None)] += count
                continue
            for caller, n in callers[fn]:
                charge(caller, count * n / whole)
        return result


class Run:
    """One run of a subject under callgrind: its threads' parts, and what of
    them counts. A marking thread counts its window, the part that ends at its
    last mark; a thread that never marks counts whole."""

    def __init__(self, out):
        paths = [p for p in self.files(out) if os.path.getsize(p) > 0]
        # Parsed in the order callgrind wrote them, as they share the names.
        names = collections.defaultdict(dict)
        parts = [Profile(p, names) for p in sorted(paths, key=self.part_of)]
        threads = collections.defaultdict(list)
        for part in parts:
            threads[part.thread].append(part)
        # Marks per thread: the two runs of a subject must agree.
        self.marks = {t: sum(p.marked for p in ps) for t, ps in threads.items()}
        self.counted = []
        for thread, ps in threads.items():
            marked = [p for p in ps if p.marked]
            self.counted += marked[-1:] if marked else ps

    @staticmethod
    def files(out):
        """The files callgrind writes for --callgrind-out-file=OUT with
        separate threads: OUT, OUT-THREAD and OUT.PART-THREAD."""
        directory, base = os.path.split(out)
        own = re.compile(re.escape(base) + r"(\.\d+)?(-\d+)?$")
        return [os.path.join(directory, f) for f in os.listdir(directory) if own.match(f)]

    @staticmethod
    def part_of(path):
        with open(path) as lines:
            for line in lines:
                if line.startswith("part:"):
                    return int(line.split(":")[1])
                if line.startswith("events:"):
                    break
        return 0

    def total(self):
        return sum(p.total for p in self.counted)

    def summed(self, figure):
        result = collections.Counter()
        for part in self.counted:
            result.update(figure(part))
        return result

    def syscalls_by_function(self):
        return self.summed(lambda part: part.self_syscalls)


def run_subject(program, subject, requests, out_dir):
    out = os.path.join(out_dir, "callgrind.%s.%d" % (subject, requests))
    # An earlier run's parts would be read as this one's.
    for stale in Run.files(out):
        os.remove(stale)
    contexts = ["--separate-callers%d=%s" % (ALLOCATION_CALLERS, name) for name in ALLOCATOR_NAMES]
    subprocess.run(["valgrind", "--tool=callgrind", "--collect-systime=yes", "--separate-threads=yes",
                    "--dump-before=" + PHASE_MARK] + contexts +
                   ["--callgrind-out-file=" + out, program, subject, str(requests)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Run(out)


def measure(program, subjects, small, large, out_dir, jobs):
    os.makedirs(out_dir, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        runs = {(s, n): pool.submit(run_subject, program, s, n, out_dir) for s in subjects for n in (small, large)}
        profiles = {key: future.result() for key, future in runs.items()}
    figures = {}
    count = large - small
    for subject in subjects:
        a, b = profiles[(subject, small)], profiles[(subject, large)]
        if a.marks != b.marks or not any(a.marks.values()):
            sys.exit("%s: the runs of %d and %d requests do not mark the same phases (marks by thread: %s and %s)"
                     % (subject, small, large, a.marks, b.marks))
        per = (b.total() - a.total()) / count
        ca, cb = a.summed(Profile.by_category), b.summed(Profile.by_category)
        # Rounded to the instruction: a category a subject never enters shows 0.
        parts = {c: round((cb[c] - ca[c]) / count) + 0 for c in CATEGORIES}
        aa, ab = a.summed(Profile.allocations_by_category), b.summed(Profile.allocations_by_category)
        allocations = {c: (ab[c] - aa[c]) / count for c in CATEGORIES}
        sa, sb = a.syscalls_by_function(), b.syscalls_by_function()
        made = {fn: (sb[fn] - sa[fn]) / count for fn in set(sa) | set(sb) if sb[fn] != sa[fn]}
        vdso = {fn: n for fn, n in made.items() if re.search(r"libc\.so", fn[0] or "") and VDSO_FALLBACKS.match(fn[1])}
        counted = {fn: n for fn, n in made.items() if fn not in vdso}
        figures[subject] = Figures(per, parts, sum(counted.values()), allocations, counted, vdso)
    return figures


class Figures(collections.namedtuple("Figures", "instructions parts syscalls allocations syscall_functions vdso")):
    """One request of one subject: instructions in all and by category, system
    calls counted, allocator calls by category, and the system calls by the
    function that makes them: counted, and the vDSO's (not counted)."""


def build_facts(build_dir):
    cache = {}
    with open(os.path.join(build_dir, "CMakeCache.txt")) as lines:
        for line in lines:
            match = re.match(r"([A-Za-z_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                cache[match.group(1)] = match.group(2)
    compiler = cache.get("CMAKE_CXX_COMPILER", "c++")
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    # The library's own compile line, as the build wrote it.
    flags = "?"
    with open(os.path.join(build_dir, "CMakeFiles", "camcfgserver.dir", "flags.make")) as lines:
        for line in lines:
            if line.startswith("CXX_FLAGS = "):
                flags = line[len("CXX_FLAGS = "):].strip()
    valgrind = subprocess.run(["valgrind", "--version"], capture_output=True, text=True).stdout.strip()
    platform = subprocess.run(["dpkg-query", "-W", "-f=${Version}\n", "android-liblog-dev"], capture_output=True,
                              text=True).stdout.split("\n")[0]
    return ["compiler: %s; library flags: %s" % (version, flags),
            "platform: Debian's liblog and libutils %s; %s" % (platform or "?", valgrind)]


def print_table(figures, small, large, facts):
    print("==== libcamcfgserver: instructions per request (callgrind, %d and %d requests) ====" % (small, large))
    for fact in facts:
        print(fact)
    print()
    print("%-15s %-48s %8s  %9s %9s %9s %9s  %8s %13s" % ("subject", "", "instr", "log", "Looper", "library",
                                                           "driver", "syscalls", "allocs lib/Lp"))
    for subject, description in SUBJECTS:
        if subject not in figures:
            continue
        f = figures[subject]
        print("%-15s %-48s %8.0f  %9.0f %9.0f %9.0f %9.0f  %8.2f %6.2f/%.2f" % (
            subject, description, f.instructions, f.parts["log lines"], f.parts["Looper and epoll"],
            f.parts["library"], f.parts["driver stand-in"], f.syscalls, f.allocations["library"],
            f.allocations["Looper and epoll"]))
    if "library" in figures and "library-silent" in figures:
        line = (figures["library"].instructions - figures["library-silent"].instructions) / 10
        print("\none formatted line: %.0f instructions (library - library-silent, over 10 lines)" % line)
    if "library" in figures and "looper+lines" in figures:
        print("library / looper+lines: %.3f" % (figures["library"].instructions / figures["looper+lines"].instructions))
    if "library-silent" in figures and "floor" in figures:
        print("library-silent - floor: %.0f instructions" % (
            figures["library-silent"].instructions - figures["floor"].instructions))


def judge(figures):
    """The gate's figures for the library, each against GATE_LIMITS:
    (name, shown value, limit as shown, passed)."""
    library, baseline = figures["library"], figures["looper+lines"]
    ratio = library.instructions / baseline.instructions
    own = library.parts["library"]
    allocations = library.allocations["library"]
    looper, looper_baseline = library.allocations["Looper and epoll"], baseline.allocations["Looper and epoll"]
    limits = GATE_LIMITS

    # The last three are counts of whole requests over a whole number of
    # requests: exact, but for the sharing of a helper's allocations.
    def exactly(value, limit):
        return abs(value - limit) < 1e-6

    return [
        ("ratio", "%.3f" % ratio, "<= %.2f" % limits["ratio"], ratio <= limits["ratio"]),
        ("library instr/req", "%.0f" % own, "<= %d" % limits["library instructions"],
         own <= limits["library instructions"]),
        ("syscalls/req", "%.2f" % library.syscalls, "= %d" % limits["system calls"],
         exactly(library.syscalls, limits["system calls"])),
        ("library allocs/req", "%.2f" % allocations, "= %d" % limits["library allocations"],
         exactly(allocations, limits["library allocations"])),
        ("Looper allocs/req", "%.2f" % looper,
         "= %.2f, looper+lines" % (looper_baseline + limits["Looper allocations over looper+lines"]),
         exactly(looper - looper_baseline, limits["Looper allocations over looper+lines"])),
    ]


def per_function(calls):
    """System calls per request by the function that makes them, most first."""
    if not calls:
        return "none"
    return ", ".join("%s %.2f" % (fn[1], n) for fn, n in sorted(calls.items(), key=lambda item: (-item[1], item[0][1])))


def write_svg(figures, path, facts):
    """One horizontal bar per subject, stacked by category."""
    rows = [(s, d) for s, d in SUBJECTS if s in figures]
    left, bar, gap, width = 400, 22, 12, 560
    top = 58
    height = top + len(rows) * (bar + gap) + 70
    scale = width / max(figures[s].instructions for s, _ in rows)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (left + width + 90, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="20" font-size="14" font-weight="bold">libcamcfgserver: instructions per '
           'request (callgrind)</text>',
           '<text x="10" y="38" fill="#555" font-size="10">%s</text>' % escape(facts[0])]
    for i, (subject, description) in enumerate(rows):
        y = top + i * (bar + gap)
        per, parts = figures[subject].instructions, figures[subject].parts
        out.append('<text x="10" y="%d">%s</text>' % (y + 15, escape(subject)))
        out.append('<text x="115" y="%d" fill="#555" font-size="10">%s</text>' % (y + 15, escape(description)))
        x = left
        for category in CATEGORIES:
            w = max(parts[category], 0) * scale
            out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s"><title>%s: %s %.0f</title>'
                       '</rect>' % (x, y, w, bar, COLOURS[category], escape(subject), category, parts[category]))
            x += w
        out.append('<text x="%.1f" y="%d">%.0f</text>' % (x + 5, y + 15, per))
    y = height - 40
    x = left
    for category in CATEGORIES:
        out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/>' % (x, y, COLOURS[category]))
        out.append('<text x="%d" y="%d">%s</text>' % (x + 16, y + 11, category))
        x += 30 + 7 * len(category)
    out.append('<text x="10" y="%d" fill="#555" font-size="10">written by tools/bench.sh --readme; '
               'figures in docs/performance.md</text>' % (height - 12))
    out.append("</svg>")
    with open(path, "w") as svg:
        svg.write("\n".join(out) + "\n")


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--requests", type=int, nargs=2, default=[1000, 5000], metavar=("SMALL", "LARGE"))
    parser.add_argument("--svg", help="write the chart here")
    parser.add_argument("--gate", action="store_true",
                        help="only library and looper+lines; judge them against GATE_LIMITS")
    parser.add_argument("--summary", help="with --gate: write the one-line result here")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()

    program = os.path.join(args.build_dir, "bench", "camcfg_instructions")
    subjects = GATE_SUBJECTS if args.gate else [s for s, _ in SUBJECTS]
    small, large = args.requests
    figures = measure(program, subjects, small, large, os.path.join(args.build_dir, "bench-instructions"),
                      args.jobs)
    facts = build_facts(args.build_dir)
    if args.gate:
        verdicts = judge(figures)
        failed = [name for name, _, _, passed in verdicts if not passed]
        for name, value, limit, passed in verdicts:
            print("%-19s %8s  (%s)  %s" % (name, value, limit, "passed" if passed else "FAILED"))
        library = figures["library"]
        print("system calls per request: %s; not counted, the vDSO's under valgrind: %s" % (
            per_function(library.syscall_functions), per_function(library.vdso)))
        if any(fn[1].startswith("0x") for fn in library.syscall_functions):
            print("  (a function known only by its address makes system calls: without the C library's symbols, "
                  "libc6-dbg, the vDSO's gettimeofday and time are not known as such)")
        print(facts[0])
        line = "; ".join("%s %s (%s)" % (name, value, limit) for name, value, limit, _ in verdicts)
        if failed:
            line = "FAILED: %s; %s" % (", ".join(failed), line)
        print("instruction gate %s" % ("passed" if not failed else line))
        if args.summary:
            with open(args.summary, "w") as summary:
                summary.write(line + "\n")
        return 1 if failed else 0
    print_table(figures, small, large, facts)
    if args.svg:
        write_svg(figures, args.svg, facts)
        print("chart: %s" % args.svg, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
