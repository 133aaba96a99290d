#!/usr/bin/env python3
"""Instructions per request, counted by callgrind (tools/bench.sh --instructions).

Each subject of build/plain/bench/camcfg_instructions runs twice under
callgrind, for a small and a large number of requests; the difference of the
two totals over the difference of the counts is what one request costs, with
start-up and teardown cancelled. The counts hardly depend on the machine's load
or the scheduler (every wait in the program sleeps): which thread valgrind runs
first at start-up and teardown moves a run's total by about 1,800 instructions,
about half an instruction per request at the default counts.

Each request's instructions are split by where they go, from the call graph of
the same two profiles:
  log lines         liblog and everything it calls (the formatting, the logger)
  Looper and epoll  libutils (android::Looper) and the epoll_wait system call
  library           libcamcfgserver, or a baseline loop's own request code
  driver stand-in   the bench driver (its ioctls, the posting of requests)
A function of the C or C++ library (memcpy, pthread_mutex_lock, ...) counts for
whichever of these called it.

Two more figures come from the same runs: system calls per request (callgrind's
--collect-systime counts each one where it is made), and heap allocations per
request by the code that calls the allocator, split like the instructions: an
allocation counts for the category of the function that calls malloc or
operator new, so the Looper's response vector (libutils' Vector growing) counts
for "Looper and epoll" and only what the library's own code asks for counts for
it.

--gate: judges the four figures of GATE_LIMITS for the library; exit 1 when any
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
# it judges, here and nowhere else. The counts are callgrind's, so they do not
# move with the load; they do move with the compiler and the platform
# libraries, which the table names (g++ 12 -O2, Debian's liblog and libutils).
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
    # the loop's clearing of it and its look for a sleeping removal); the
    # limit leaves 28 for small changes to the request path (a branch, a
    # counter) and the start-up jitter (under 2 per request at
    # the gate's counts), and fails a 64-byte malloc and free (+140), a lock
    # and unlock (+57) or a longer parse. After a deliberate change, set it
    # from the figure that `bash tools/bench.sh --gate` prints.
    "library instructions": 490,
    # wait, dequeue, status, ack: any other number is a system call added to
    # or lost from the request path (a getppid() costs 15 instructions here,
    # the kernel's part is not counted). Per request, to a hundredth.
    "system calls": 4,
    # The library allocates nothing per request (the Looper's own allocation
    # is counted apart). Per request, to a hundredth.
    "library allocations": 0,
}
ALLOCATORS = re.compile(r"^(malloc|calloc|realloc|reallocarray|memalign|aligned_alloc|posix_memalign|valloc|"
                        r"pvalloc|operator new(\[\])?\(.*\))$")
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


class Profile:
    """The call graph of one callgrind output file: self cost per function and
    inclusive cost per call edge, functions keyed by (object, name)."""

    def __init__(self, path):
        self.total = 0
        self.syscalls = 0
        self.self_cost = collections.Counter()
        self.calls = collections.defaultdict(collections.Counter)
        # How often each call edge was taken.
        self.call_counts = collections.defaultdict(collections.Counter)
        ir = syscalls = None
        # Compressed names: "(id) name" defines, "(id)" refers; objects,
        # files and functions count their ids apart.
        names = collections.defaultdict(dict)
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
                elif line.startswith("events:"):
                    events = line.split(":")[1].split()
                    ir = events.index("Ir")
                    syscalls = events.index("sysCount") if "sysCount" in events else None
                elif line.startswith("summary:") or line.startswith("totals:"):
                    totals = [int(v) for v in line.split(":")[1].split()]
                    self.total = totals[ir]
                    if syscalls is not None and syscalls < len(totals):
                        self.syscalls = totals[syscalls]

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
        """Calls of the allocator per category: each call of malloc, operator
        new and the like counts for the category of the function that makes
        it (operator new calling malloc counts once, for its caller)."""
        contexts, passed_on = self.attribution()
        result = collections.Counter()
        for caller, edges in self.call_counts.items():
            if ALLOCATORS.match(caller[1]):
                continue
            for callee, count in edges.items():
                if not ALLOCATORS.match(callee[1]):
                    continue
                for context, weight in contexts.get(caller, {None: 1.0}).items():
                    result[self.category_of(passed_on(caller, context))] += count * weight
        return result


def run_subject(program, subject, requests, out_dir):
    out = os.path.join(out_dir, "callgrind.%s.%d" % (subject, requests))
    subprocess.run(["valgrind", "--tool=callgrind", "--collect-systime=yes", "--callgrind-out-file=" + out, program,
                    subject,
                    str(requests)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return Profile(out)


def measure(program, subjects, small, large, out_dir, jobs):
    os.makedirs(out_dir, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        runs = {(s, n): pool.submit(run_subject, program, s, n, out_dir) for s in subjects for n in (small, large)}
        profiles = {key: future.result() for key, future in runs.items()}
    figures = {}
    for subject in subjects:
        a, b = profiles[(subject, small)], profiles[(subject, large)]
        per = (b.total - a.total) / (large - small)
        ca, cb = a.by_category(), b.by_category()
        # Rounded to the instruction: a category a subject never enters shows 0.
        parts = {c: round((cb[c] - ca[c]) / (large - small)) + 0 for c in CATEGORIES}
        aa, ab = a.allocations_by_category(), b.allocations_by_category()
        allocations = {c: (ab[c] - aa[c]) / (large - small) for c in CATEGORIES}
        syscalls = (b.syscalls - a.syscalls) / (large - small)
        figures[subject] = Figures(per, parts, syscalls, allocations)
    return figures


class Figures(collections.namedtuple("Figures", "instructions parts syscalls allocations")):
    """One request of one subject: instructions in all and by category, system
    calls, and allocator calls by category."""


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
    """The gate's four figures for the library, each against GATE_LIMITS:
    (name, shown value, limit as shown, passed)."""
    library, baseline = figures["library"], figures["looper+lines"]
    ratio = library.instructions / baseline.instructions
    own = library.parts["library"]
    allocations = library.allocations["library"]
    limits = GATE_LIMITS
    return [
        ("ratio", "%.3f" % ratio, "<= %.2f" % limits["ratio"], ratio <= limits["ratio"]),
        ("library instr/req", "%.0f" % own, "<= %d" % limits["library instructions"],
         own <= limits["library instructions"]),
        # Per request to a hundredth: start-up and teardown may differ by a
        # system call or an allocation between the two runs, a request's cost
        # is a whole number.
        ("syscalls/req", "%.2f" % library.syscalls, "= %d" % limits["system calls"],
         round(library.syscalls, 2) == limits["system calls"]),
        ("library allocs/req", "%.2f" % allocations, "= %d" % limits["library allocations"],
         round(allocations, 2) == limits["library allocations"]),
    ]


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
        print("Looper's own allocations per request: %.2f (not the library's)" %
              figures["library"].allocations["Looper and epoll"])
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
