/*
 * The call gate's rules (the rules comment of src/lifetime/CallGate.h), with
 * the event loop's poll and stop, Init, the log sink, exit and fork, as a
 * Promela model. tools/model-check.sh checks it with SPIN over every
 * interleaving; tools/model/README.md maps each rule to its part here, each
 * variant to the fault it shows, and says what the model leaves out.
 *
 * Three threads of the process, a loop thread that an Init starts, and the
 * forking thread again in a child:
 *   LOOP    the event loop: Run polls the Looper, which gives it the wake-up
 *           or one of up to REQUESTS requests. Each request is dequeued from
 *           the device and calls the CSI PHY status callable, found without
 *           the slot's lock (the loop's announcement), whose body does what
 *           a client callback may: nothing, take itself out, take itself out
 *           and set a new DTOF callable, replace the DTOF callable, register,
 *           relay a DTOF message (a nested call), exit(), hand work to the
 *           client's worker and wait for it, fork, take a client lock,
 *           UnInit then Init.
 *   MAIN    the client's main thread: takes the CSI callable out, replaces
 *           the DTOF one, forks, sets the DTOF status, or nothing; then
 *           UnInit, returns from main (exit), or nothing. Or it takes a
 *           client lock and calls exit(), or is a worker thread that calls
 *           exit() when a callback hands it work.
 *   CLIENT  a client thread in NotifyDTOFMessage: one call of the DTOF
 *           callable, whose body registers, calls exit(), takes the CSI
 *           callable out, replaces the DTOF callable, takes a client lock,
 *           hands work to the worker and waits, or nothing; or the client's
 *           worker thread, which registers when a callback hands it work;
 *           or it sets the DTOF status; or it takes a client lock and calls
 *           exit() while main's UnInit is under way; or it does nothing at
 *           all.
 *   NEW_LOOP the loop thread that an Init starts when no loop thread of the
 *           process is still in Run: in a child, the child's own loop.
 *   Child   the thread that forked, alone in the child: registers, takes the
 *           CSI callable out, or UnInit then Init, returns from the calls it
 *           forked in; a copy of the loop thread then returns into Run, the
 *           others may exit().
 * Two slots (CSI, DTOF) and three callables: CSI, DTOF, and DTOF2 that
 * replaces DTOF. The parent (world 0) and the child (world 1) each have their
 * own copy of everything that lives in memory; the kernel's objects (each
 * Looper's epoll set and wake event, and the device registered on it) are
 * shared by both.
 *
 * Every log line takes the lock of the client's log sink (client code), and
 * the client's own fork handler holds that lock across fork(). A client lock
 * that a callback takes is the other lock of client code in the model.
 *
 * Faults of earlier code, one each, selected with spin -D:
 *   TODAY_JOIN_HOLDS_LOCK  UnInit holds m_clientMutex, the exit teardown
 *                          m_initMutex and m_clientMutex, across the join
 *   TODAY_JOIN_UNSEEN      the join is a wait that the gate does not know
 *   TODAY_FORK_COPIES_LOCK no fork handler takes the manager's locks: the
 *                          child inherits them as a parent thread held them
 *   TODAY_TRYLOCK          lockUnlessJoining: on the loop thread, try the
 *                          lock and yield until it is had or a stop is marked
 *   TODAY_CHILD_IS_LOOP    a child forked on the loop thread still takes
 *                          itself for the event loop
 *   TODAY_CHILD_FORGETS_WAITER  a child forgets a removal that a parent
 *                          thread was in, and with it who destroys
 *   TODAY_HAZARD_YIELDS    a removal yields and reads the loop's
 *                          announcement again until it names another gate
 *   TODAY                  all of the above, with ROW_... for the shape of
 *                          client code of one known hang
 * Faults that review of the code before issue 23 found:
 *   TODAY_CHILD_POLLS      Run polls while m_threadExit is false, on any
 *                          thread: a child's copy of the loop thread polls
 *                          again as its callback returns
 *   TODAY_LINE_UNDER_LOCK  log lines are written under the library's locks:
 *                          registrations under m_clientMutex, Init and the
 *                          teardown under m_initMutex, SetDTOStatus under
 *                          m_dtoMutex
 *   TODAY_EXIT_WAITS       at exit, removals wait for running calls, and the
 *                          stop (or a wait for another thread's lifecycle
 *                          operation) waits for a loop inside a callback
 * Broken on purpose, to show that the checks see the fault:
 *   HAZARD_NO_REREAD       the loop counts in the gate it announced without
 *                          reading the slot again
 *   HAZARD_NO_WAIT         a removal does not wait for the loop's
 *                          announcement of its gate
 *   HAZARD_NO_WAKE         the loop clears its announcement and wakes nobody
 *   HAZARD_WAKES_LAST      the loop's clearing wakes only the removals of the
 *                          gate it announced last
 *   SPLIT_LEAVE            a returning call reads the gate's flags before it
 *                          counts itself out
 *   WAKE_AT_ZERO           a returning call wakes a removal only when the
 *                          count reaches zero, not what the removal waits for
 *   EXIT_NO_LOOP_WAKE      the loop's count-in does not wake a teardown at
 *                          exit that waits while the loop runs no callback
 *   LINE_NO_TURN           SetDTOStatus writes its line without waiting for
 *                          its turn
 */

#ifdef TODAY
#define TODAY_JOIN_HOLDS_LOCK
#define TODAY_JOIN_UNSEEN
#define TODAY_FORK_COPIES_LOCK
#define TODAY_TRYLOCK
#define TODAY_CHILD_IS_LOOP
#define TODAY_CHILD_FORGETS_WAITER
#endif

#define NT 4 /* threads of a process */
#define LOOP 0
#define MAIN 1
#define CLIENT 2
#define NEW_LOOP 3

#define NO 3 /* callables */
#define CSI 0
#define DTOF 1
#define DTOF2 2

#define NS 2 /* slots: the manager's CSI registration, the server's DTOF one */
#define CSI_SLOT 0
#define DTOF_SLOT 1

#define NW 2 /* worlds: the process, and a child of fork */
#define DEPTH 2 /* calls nested on one thread */
#ifndef REQUESTS
#define REQUESTS 2
#endif

#define NONE 255
/* waitingFor: a callable (a removal), or DOER + t: a thread wait for the
 * work of thread t (the loop's run, a lifecycle operation). */
#define DOER 100
/* hazardOn: what a thread sleeps on until the loop's announcement changes: a
 * gate, or LOOP_CALLS (the teardown at exit, until the loop runs a call). */
#define LOOP_CALLS 99

/* Locks: the library's, and the client's own. */
#define NL 5
#define LOCK_I 0 /* m_initMutex */
#define LOCK_L 1 /* m_clientMutex */
#define LOCK_D 2 /* m_dtoMutex */
#define LOCK_S 3 /* the lock of the client's log sink */
#define LOCK_C 4 /* a lock of the client's that a callback takes */

/* Loopers: the kernel's epoll set and wake event of each, with the device
 * registered on it. */
#define NP 3
#define LP_FIRST 0 /* the parent's, from the Init before the model starts */
#define LP_CHILD 1 /* a child's own, from its Init */
#define LP_AGAIN 2 /* the parent's next, from an Init on its loop thread */
#define LP_WORLD(l) ((l) == LP_CHILD)

/* Indexes into the per-world arrays; w and me are each process's world and
 * thread. */
#define T(t) (w * NT + (t))
#define OB(o) (w * NO + (o))
#define FR(t, d) ((w * NT + (t)) * DEPTH + (d))
#define SL(s) (w * NS + (s))
#define LK(m) (w * NL + (m))

/* Each lock: the thread that holds it, or NONE. The slots' own locks and the
 * gate lock are the atomic steps below. */
byte owner[NW * NL] = NONE;

/* Each gate: its running calls, closing (out of its slot), handed off (the
 * last call destroys it), destroyed. */
byte calls[NW * NO];
bool closing[NW * NO];
bool handed[NW * NO];
bool destroyed[NW * NO];
byte slot[NW * NS];

/* Each thread's record: the calls it runs, innermost last, each with the mark
 * "its removal does not wait for it"; what it waits for, and for a removal
 * how many calls it skips; asleep on its condition variable; what it sleeps
 * on until the loop's announcement changes; in a removal or a thread wait
 * (busy); the Looper it polls. */
byte fobj[NW * NT * DEPTH] = NONE;
bool funw[NW * NT * DEPTH];
byte depth[NW * NT];
byte waitingFor[NW * NT] = NONE;
byte waitUnw[NW * NT];
bool asleep[NW * NT];
byte hazardOn[NW * NT] = NONE;
bool busy[NW * NT];
byte polling[NW * NT] = NONE;
bool waitsTurn[NW * NT];
bool inExit[NW * NT]; /* runs exit()'s handlers: never returns into its calls */

/* The event-loop thread's lock-free lookup, in the process (a child's loop
 * serves no request here, and its copy of the announcement is cleared): the
 * gate it announces, the threads that sleep until it names another, and who
 * holds the gate lock across the steps of such a sleep (the gate lock is
 * otherwise the model's atomic steps). */
byte hazard = NONE;
byte hazardWaiters;
byte gateLock = NONE;

/* The kernel's objects: each Looper's wake event, whether the device is
 * registered on it and open, and the requests the driver has posted. */
bool wake[NP];
bool fdOpen[NP];
byte posted;

/* Each process's manager: the Looper and device it uses; m_threadExit; its
 * event-loop thread (a child's copy of the parent's is none); the loop's run
 * has ended; torn down (not initialised); the lifecycle token's holder;
 * SetDTOStatus's turns taken and traced; inside exit(), and ended by it. */
byte looper[NW] = NONE;
bool threadExit[NW];
byte loopThread[NW] = NONE;
bool loopEnded[NW];
bool tornDown[NW];
byte life[NW] = NONE;
byte turnsTaken[NW];
byte turnsDone[NW];
bool exited[NW];

/* A client's own hand-off of work from a callback to its worker thread,
 * which the library cannot see. */
byte worker = NONE;
bool workHanded;
bool workDone;

bool forked;
/* The child shares only the kernel's objects with the parent, and touches
 * them only under TODAY_CHILD_POLLS; so the parent's threads pause while the
 * forker's copy runs: every interleaving of each side is still explored,
 * without the product of the two. A child that never ends shows as an
 * invalid end state. SPIN's weak fairness does not count a paused thread as
 * blocked, so a check under fairness of a child that runs forever, and every
 * check of a child that shares the parent's Looper, lets the parent go on
 * beside it (CHILD_BESIDE_PARENT). */
bool childRuns;
#ifdef CHILD_BESIDE_PARENT
#define PARENT_THREAD
#else
#define PARENT_THREAD provided (!childRuns)
#endif

/* Names for the story of a trail (spin -t); SPIN numbers the last first. A
 * thread is named with its world: child_loop is the forker's copy. */
mtype = { client_lock, sink_lock, m_dtoMutex, m_clientMutex, m_initMutex,
          DTOF2_callable, DTOF_callable, CSI_callable,
          child_new_loop, child_client, child_main, child_loop, new_loop, client, main, loop };
#define NAME_T(t) (T(t) + 1)
#define NAME_O(o) ((o) + 9)
#define NAME_M(m) ((m) + 12)
/* who: the thread, in its world */
#define who() printf("%e", NAME_T(me))

/* Scratch of the indivisible steps, kept out of the state. */
hidden byte i, j, k;
hidden byte res, grew;
hidden byte wfc[NW * NT]; /* waits, directly or not, for the thread asking */

/* ---- Rule: new waits never close a cycle (the waits-for graph) ---- */

/* res: thread u is at the far end of an edge from a thread waiting for x: u
 * runs a call of gate x that x's removal waits for, or u is x's doer. */
inline runsWaited(u, x, res) {
    if
    :: x >= DOER -> res = (u == x - DOER)
    :: else ->
        res = false;
        k = 0;
        do
        :: k < depth[T(u)] ->
            if
            :: fobj[FR(u, k)] == x && !funw[FR(u, k)] -> res = true
            :: else
            fi;
            k++
        :: else -> break
        od
    fi
}

/* wfc[t]: waiting thread t waits, directly or through other waits, for
 * thread `target`. */
inline findWaitersOf(target) {
    i = 0;
    do
    :: i < NT -> wfc[T(i)] = false; i++
    :: else -> break
    od;
    grew = true;
    do
    :: grew ->
        grew = false;
        i = 0;
        do
        :: i < NT ->
            if
            :: waitingFor[T(i)] != NONE && !wfc[T(i)] ->
                runsWaited(target, waitingFor[T(i)], res);
                j = 0;
                do
                :: j < NT && !res ->
                    if
                    :: wfc[T(j)] -> runsWaited(j, waitingFor[T(i)], res)
                    :: else
                    fi;
                    j++
                :: else -> break
                od;
                if
                :: res -> wfc[T(i)] = true; grew = true
                :: else
                fi
            :: else
            fi;
            i++
        :: else -> break
        od
    :: else -> break
    od
}

inline markCallsOf(g, t) {
    k = 0;
    do
    :: k < depth[T(t)] ->
        if
        :: fobj[FR(t, k)] == g -> funw[FR(t, k)] = true; unw++
        :: else
        fi;
        k++
    :: else -> break
    od
}

/* A removal of g on me skips its own calls and those of threads that wait
 * for it; unw counts them, fixed from here on. */
inline markUnwaited(g) {
    findWaitersOf(me);
    unw = 0;
    markCallsOf(g, me);
    i = 0;
    do
    :: i < NT ->
        if
        :: wfc[T(i)] -> markCallsOf(g, i)
        :: else
        fi;
        i++
    :: else -> break
    od
}

/* ---- Rule: wake-up, targeted (each waiter sleeps on its own condition
 * variable; a waker wakes only those whose wait it may end) ---- */

/* A call of closing gate g has returned: the removals of g whose count it
 * brought to what they wait for. */
#ifdef WAKE_AT_ZERO
#define ENDS_REMOVAL(t, g) (calls[OB(g)] == 0)
#else
#define ENDS_REMOVAL(t, g) (calls[OB(g)] <= waitUnw[T(t)])
#endif
inline wakeRemovalsOf(g) {
    i = 0;
    do
    :: i < NT ->
        if
        :: waitingFor[T(i)] == g && ENDS_REMOVAL(i, g) -> asleep[T(i)] = false
        :: else
        fi;
        i++
    :: else -> break
    od;
    skip /* a d_step may not end on a break */
}

/* Work of thread d has ended (its run, its hold of the lifecycle token): the
 * threads that wait for it. */
inline wakeWaitersOf(d) {
    i = 0;
    do
    :: i < NT ->
        if
        :: waitingFor[T(i)] == DOER + (d) -> asleep[T(i)] = false
        :: else
        fi;
        i++
    :: else -> break
    od;
    skip
}

/* The loop has cleared its announcement, last of gate ann: the threads that
 * sleep on it, each of which found a gate announced and now finds none. */
#if defined(HAZARD_WAKES_LAST)
#define SLEEPS_ON(t, ann) (hazardOn[t] == (ann) || hazardOn[t] == LOOP_CALLS)
#elif defined(EXIT_NO_LOOP_WAKE)
#define SLEEPS_ON(t, ann) (hazardOn[t] != NONE && hazardOn[t] != LOOP_CALLS)
#else
#define SLEEPS_ON(t, ann) (hazardOn[t] != NONE)
#endif
inline wakeHazardSleepers(ann) {
    i = 0;
    do
    :: i < NT ->
        if
        :: SLEEPS_ON(i, ann) -> asleep[i] = false
        :: else
        fi;
        i++
    :: else -> break
    od;
    skip
}

/* A line of SetDTOStatus has been traced: the stores that wait for their
 * turn. */
inline wakeTurnWaiters() {
    i = 0;
    do
    :: i < NT ->
        if
        :: waitsTurn[T(i)] -> asleep[T(i)] = false
        :: else
        fi;
        i++
    :: else -> break
    od;
    skip
}

/* ---- Rule: calls ---- */

/* Counted in under the slot's lock, with the lookup. */
inline callIn(s, o) {
    atomic {
        o = slot[SL(s)];
        if
        :: o != NONE ->
            who(); printf(" calls %e\n", NAME_O(o));
            fobj[FR(me, depth[T(me)])] = o;
            funw[FR(me, depth[T(me)])] = false;
            depth[T(me)]++;
            calls[OB(o)]++
        :: else
        fi
    }
}

inline destroyBody(g) {
    assert(!destroyed[OB(g)]);   /* destroyed once */
    assert(calls[OB(g)] == 0);   /* never while a call runs */
    i = 0;
    do
    :: i < NT ->
        k = 0;
        do
        :: k < depth[T(i)] -> assert(fobj[FR(i, k)] != g); k++
        :: else -> break
        od;
        i++
    :: else -> break
    od;
    destroyed[OB(g)] = true;
    who(); printf(" destroys %e\n", NAME_O(g))
}

inline destroy(g) {
    d_step { destroyBody(g) }
}

/* Counted out as it returns, without a lock; a call of a closing gate wakes
 * the removals whose wait it ends, or is the last one out and destroys it. */
inline leave() {
    d_step {
        depth[T(me)]--;
        /* the callable ran to here: it must still exist */
        assert(!destroyed[OB(fobj[FR(me, depth[T(me)])])]);
        lg = fobj[FR(me, depth[T(me)])];
        who(); printf(" returns from %e\n", NAME_O(lg));
        fobj[FR(me, depth[T(me)])] = NONE;
        funw[FR(me, depth[T(me)])] = false
    }
#ifdef SPLIT_LEAVE
    atomic { bcl = closing[OB(lg)]; bh = handed[OB(lg)] }
    atomic { before = calls[OB(lg)]; calls[OB(lg)]-- }
#else
    /* one atomic decrement, which returns the flags too */
    atomic { before = calls[OB(lg)]; calls[OB(lg)]--; bcl = closing[OB(lg)]; bh = handed[OB(lg)] }
#endif
    if
    :: bcl ->
        if
        :: before == 1 && bh -> destroy(lg)
        :: else -> d_step { wakeRemovalsOf(lg) }
        fi
    :: else
    fi;
    d_step { lg = 0; before = 0; bcl = false; bh = false }
}

/* The event-loop thread, without the slot's lock: announces the gate it
 * found, reads the slot again, counts in if it still holds that gate or
 * tries again with what it holds now, and clears the announcement, waking
 * the threads that sleep on it only when there are any. A teardown at exit
 * sleeps on it too: the loop's frame is stored before the count is read. */
inline loopCallIn(s, o) {
    if
    :: atomic { slot[SL(s)] == NONE -> o = NONE }
    :: atomic { slot[SL(s)] != NONE -> o = slot[SL(s)] };
        do
        :: hazard = o;
#ifdef HAZARD_NO_REREAD
           again = o;
#else
           again = slot[SL(s)];
#endif
           /* the count-in, a step of its own after the re-read */
           atomic {
               if
               :: again == o ->
                   assert(!destroyed[OB(o)]); /* never a call of a destroyed callable */
                   who(); printf(" calls %e\n", NAME_O(o));
                   fobj[FR(me, depth[T(me)])] = o;
                   funw[FR(me, depth[T(me)])] = false;
                   depth[T(me)]++;
                   calls[OB(o)]++;
                   break
               :: again == NONE -> o = NONE; break
               :: else -> o = again /* and announces that one */
               fi
           }
        od;
        atomic { again = hazard; hazard = NONE };
#ifndef HAZARD_NO_WAKE
        if
        :: hazardWaiters > 0 -> atomic { gateLock == NONE -> wakeHazardSleepers(again) }
        :: else
        fi;
#endif
        again = 0
    fi
}

/* A removal of g, as it begins, while the loop's announcement names g:
 * counts itself a waiter, then reads the announcement, both under the gate
 * lock, which it lets go as it sleeps. */
inline waitOutHazard(g) {
    atomic {
        gateLock == NONE -> gateLock = me; busy[T(me)] = true; hazardWaiters++; hazardOn[T(me)] = g;
        who(); printf(" waits while the loop announces %e\n", NAME_O(g))
    };
    do
    :: atomic { hazard != g -> hazardWaiters--; hazardOn[T(me)] = NONE; gateLock = NONE }; break
    :: atomic { hazard == g -> asleep[T(me)] = true; gateLock = NONE };
       !asleep[T(me)];
       atomic { gateLock == NONE -> gateLock = me }
    od
}

/* ---- Removals: who waits, who destroys ---- */

/* As a removal returns, every call of g that still runs is its own, or one
 * on a thread that waits, directly or not, for it, or on a thread inside
 * exit(), which never returns into it: the skipped set, fixed at the start,
 * still holds at the end. */
inline checkReturn(g) {
    findWaitersOf(me);
    i = 0;
    do
    :: i < NT ->
        k = 0;
        do
        :: k < depth[T(i)] ->
            assert(fobj[FR(i, k)] != g || i == me || wfc[T(i)] || inExit[T(i)]);
            k++
        :: else -> break
        od;
        i++
    :: else -> break
    od
}

/* The slot has let go of g (outside every library lock). */
#ifdef HAZARD_NO_WAIT
#define ANNOUNCED(g) false
#else
#define ANNOUNCED(g) (w == 0 && hazard == g)
#endif

inline close(g) {
    /* Out of its slot: once the loop's announcement names another gate, a
     * lookup that found g has counted its call in or seen the slot change. */
    do
#ifdef TODAY_HAZARD_YIELDS
    :: ANNOUNCED(g) -> skip /* sched_yield, and reads it again */
#else
    :: ANNOUNCED(g) -> waitOutHazard(g)
#endif
    :: atomic {
           !ANNOUNCED(g) ->
           busy[T(me)] = true; before = calls[OB(g)]; closing[OB(g)] = true;
           who(); printf(" removes %e (%d calls run)\n", NAME_O(g), before);
           break
       }
    od;
    if
    :: before == 0 -> destroy(g)
    :: else ->
        d_step {
            markUnwaited(g);
            waitingFor[T(me)] = g;
            waitUnw[T(me)] = unw;
            who(); printf(" waits for the calls of %e, skipping %d\n", NAME_O(g), unw)
        }
        do
        :: d_step {
               calls[OB(g)] <= unw ->
               checkReturn(g);
               waitingFor[T(me)] = NONE;
               waitUnw[T(me)] = 0;
               before = calls[OB(g)];
               handed[OB(g)] = true;
               who(); printf(" ends its removal of %e, %d calls run\n", NAME_O(g), before)
           };
           break
        :: atomic { calls[OB(g)] > unw -> asleep[T(me)] = true };
           !asleep[T(me)]
        od;
        if
        :: before == 0 -> destroy(g)
        :: else /* the last call out destroys it */
        fi
    fi;
    d_step { busy[T(me)] = false; before = 0; unw = 0 }
}

/* ---- Thread waits: for the loop's run, for a lifecycle operation ---- */

/* No longer counted among the loop's announcement's sleepers. */
#define UNSLEEP(untilCalls)                                     \
    if                                                          \
    :: untilCalls -> hazardWaiters--; hazardOn[T(me)] = NONE     \
    :: else                                                     \
    fi

/* Waits for doer d's work to be done (done), unless it cannot: d is this
 * thread, or d waits, directly or not, for it (skipped). With untilCalls
 * (the teardown at exit) it gives up as soon as the loop runs a call
 * (gaveUp), sleeping meanwhile on the loop's announcement. */
inline threadWait(d, done, untilCalls) {
    busy[T(me)] = true;
#ifdef TODAY_JOIN_UNSEEN
    /* pthread_join: a wait of its own, which ends when the thread does */
    skipped = (d == me);
    if
    :: !skipped -> (done)
    :: else
    fi;
#else
    d_step {
        gateLock == NONE ->
        if
        :: d == NONE || d == me -> skipped = true
        :: else ->
            findWaitersOf(me);
            skipped = wfc[T(d)];
            if
            :: !skipped ->
                waitingFor[T(me)] = DOER + d;
                if
                :: untilCalls -> hazardWaiters++; hazardOn[T(me)] = LOOP_CALLS
                :: else
                fi
            :: else
            fi
        fi;
        if
        :: skipped -> who(); printf(" cannot wait for %e: goes on\n", NAME_T(d))
        :: d != NONE && !skipped -> who(); printf(" waits for %e\n", NAME_T(d))
        :: else
        fi
    }
    if
    :: !skipped ->
        do
        :: atomic {
               done -> waitingFor[T(me)] = NONE; UNSLEEP(untilCalls);
               who(); printf(" has waited for %e\n", NAME_T(d))
           };
           break
        :: atomic {
               !(done) && untilCalls && depth[T(loopThread[w])] > 0 ->
               waitingFor[T(me)] = NONE; UNSLEEP(untilCalls); gaveUp = true;
               who(); printf(" gives up waiting for %e: the loop runs a callback, at exit\n", NAME_T(d))
           };
           break
        :: atomic { !(done) && !(untilCalls && depth[T(loopThread[w])] > 0) -> asleep[T(me)] = true };
           !asleep[T(me)]
        od
    :: else
    fi;
#endif
    busy[T(me)] = false
}

/* ---- Locks ---- */

#ifdef TODAY_CHILD_IS_LOOP
#define ON_LOOP (me == LOOP)
#else
#define ON_LOOP (loopThread[w] == me)
#endif

#define TAKE(m, owned)                                                                  \
    atomic {                                                                            \
        owner[LK(m)] == NONE -> owner[LK(m)] = me; owned = true;                        \
        who(); printf(" takes %e\n", NAME_M(m))                                         \
    }

inline lockM(m, owned) {
#ifdef TODAY_TRYLOCK
    if
    :: ON_LOOP ->
        do
        :: atomic { owner[LK(m)] == NONE -> owner[LK(m)] = me; owned = true; who(); printf(" takes %e\n", NAME_M(m)) }; break
        :: atomic { owner[LK(m)] != NONE && threadExit[w] -> owned = false; who(); printf(" goes on without %e\n", NAME_M(m)) }; break
        :: owner[LK(m)] != NONE && !threadExit[w] -> who(); printf(" finds %e held: yields\n", NAME_M(m)) /* and tries again */
        od
    :: else -> TAKE(m, owned)
    fi
#else
    TAKE(m, owned)
#endif
}

inline unlockM(m, owned) {
    d_step {
        if
        :: owned ->
            assert(owner[LK(m)] == me); owner[LK(m)] = NONE; owned = false;
            who(); printf(" releases %e\n", NAME_M(m))
        :: else
        fi
    }
}

/* A log line: the client's sink takes its own lock, writes, lets go. */
inline logLine() {
    atomic { owner[LK(LOCK_S)] == NONE -> who(); printf(" writes a log line\n") }
}

/* A line of a lifecycle operation (Init, the teardown): today's code writes
 * it under m_initMutex. */
inline lifeLine() {
#ifdef TODAY_LINE_UNDER_LOCK
    lockM(LOCK_I, ownI);
    logLine();
    unlockM(LOCK_I, ownI)
#else
    logLine()
#endif
}

/* ---- What client code calls ---- */

inline registerKind() {
    lockM(LOCK_L, ownL);
#ifdef TODAY_LINE_UNDER_LOCK
    logLine();
    unlockM(LOCK_L, ownL)
#else
    unlockM(LOCK_L, ownL);
    logLine()
#endif
}

inline unregisterCsi() {
    lockM(LOCK_L, ownL);
    atomic { old = slot[SL(CSI_SLOT)]; slot[SL(CSI_SLOT)] = NONE }
    unlockM(LOCK_L, ownL);
    if
    :: old != NONE -> close(old)
    :: else
    fi;
    old = 0
}

/* Under the server's lock of the slot. */
inline replaceDtof() {
    atomic {
        old = slot[SL(DTOF_SLOT)];
        if
        :: old == DTOF -> slot[SL(DTOF_SLOT)] = DTOF2
        :: else -> old = NONE
        fi
    }
    if
    :: old != NONE -> close(old)
    :: else
    fi;
    old = 0
}

/* SetDTOStatus: the status lines come in the order of the stores. Each call
 * takes a turn under m_dtoMutex and waits, without the lock, for the turns
 * before it to be traced; then it stores and writes its line, and ends its
 * turn under the lock. */
inline setStatus() {
#ifdef TODAY_LINE_UNDER_LOCK
    lockM(LOCK_D, ownD);
    d_step { tk = turnsTaken[w]; turnsTaken[w]++; who(); printf(" stores the DTOF status, turn %d\n", tk) };
    atomic { owner[LK(LOCK_S)] == NONE -> assert(tk == turnsDone[w]); who(); printf(" writes the status line of turn %d\n", tk) };
    d_step { turnsDone[w]++ };
    unlockM(LOCK_D, ownD)
#else
    atomic {
        owner[LK(LOCK_D)] == NONE -> tk = turnsTaken[w]; turnsTaken[w]++;
        who(); printf(" stores the DTOF status, turn %d\n", tk)
    };
#ifndef LINE_NO_TURN
    do
    :: atomic { owner[LK(LOCK_D)] == NONE && turnsDone[w] == tk -> waitsTurn[T(me)] = false }; break
    :: atomic { owner[LK(LOCK_D)] == NONE && turnsDone[w] != tk -> waitsTurn[T(me)] = true; asleep[T(me)] = true };
       !asleep[T(me)]
    od;
#endif
    atomic { owner[LK(LOCK_S)] == NONE -> assert(tk == turnsDone[w]); who(); printf(" writes the status line of turn %d\n", tk) };
    atomic { owner[LK(LOCK_D)] == NONE -> turnsDone[w]++; wakeTurnWaiters() }
#endif
    ;tk = 0
}

/* A lock of the client's that a callback takes, and lets go. */
inline takeClientLock() {
    TAKE(LOCK_C, ownC);
    unlockM(LOCK_C, ownC)
}

/* A callback hands work to the client's worker thread and waits for it. */
inline handOffWork() {
    d_step { workHanded = true; who(); printf(" hands work to the worker and waits for it\n") };
    workDone
}

/* ---- The lifecycle: a token, not a lock, across each operation ---- */

/* Takes the lifecycle token, under a short hold of m_initMutex: waits for
 * its holder as a thread wait; not when the holder waits for this thread
 * (skipped), and at exit only while the loop runs no callback (gaveUp).
 * got: taken; marked: a stop (stopping) marked the loop's stop with it. */
#ifdef TODAY_EXIT_WAITS
#define UNTIL_CALLS(atExit) false
#else
#define UNTIL_CALLS(atExit) ((atExit) && w == 0)
#endif
inline takeToken(atExit, got, stopping) {
    do
    :: atomic {
           owner[LK(LOCK_I)] == NONE && life[w] == NONE -> life[w] = me; got = true;
           /* a stop marks it in the same hold of m_initMutex */
           if
           :: stopping && !tornDown[w] ->
               threadExit[w] = true; marked = true;
               if
               :: loopThread[w] != NONE -> wake[looper[w]] = true
               :: else /* a child's copy of the parent's loop: abandoned */
               fi;
               who(); printf(" stops the loop\n")
           :: else
           fi
       };
       break
    :: atomic { owner[LK(LOCK_I)] == NONE && life[w] != NONE -> assert(life[w] != me); d = life[w] };
       threadWait(d, life[w] != d, UNTIL_CALLS(atExit));
       if
       :: skipped || gaveUp -> break
       :: else
       fi
    od;
    d = 0
}

inline giveToken() {
    atomic { owner[LK(LOCK_I)] == NONE -> life[w] = NONE; wakeWaitersOf(me) }
}

/* removeFd, unsubscribe, close: after it the loop never touches the device.
 * A child closes only its copy of a parent's. */
inline teardownBody() {
    assert(!tornDown[w]);
    tornDown[w] = true;
    if
    :: LP_WORLD(looper[w]) == w -> fdOpen[looper[w]] = false
    :: else
    fi;
    who(); printf(" tears the device down\n")
}

inline teardown() {
    d_step { owner[LK(LOCK_I)] == NONE -> teardownBody() }
}

/* ---- Rules: the loop's stop; a stopper that cannot wait ---- */

/* UnInit (atExit false) or the teardown at exit (true). */
inline stop(atExit) {
#ifdef TODAY_JOIN_HOLDS_LOCK
    if
    :: atExit -> lockM(LOCK_I, ownI)
    :: else
    fi;
    lockM(LOCK_L, ownL);
    if
    :: life[w] != NONE || tornDown[w] -> skip
    :: else ->
        d_step {
            life[w] = me; threadExit[w] = true;
            if
            :: loopThread[w] != NONE -> wake[looper[w]] = true
            :: else
            fi;
            who(); printf(" stops the loop\n")
        };
        if
        :: loopThread[w] != NONE -> threadWait(loopThread[w], loopEnded[w], false) /* the join, both locks held */
        :: else
        fi;
        teardown()
    fi;
    unlockM(LOCK_L, ownL);
    unlockM(LOCK_I, ownI)
#else
    lifeLine();
    takeToken(atExit, got, true);
    if
    :: !got -> d_step { who(); printf(" leaves the teardown to the one under way\n") }
    :: got && !marked -> giveToken() /* torn down already */
    :: got && marked ->
        if
        :: loopThread[w] != NONE -> threadWait(loopThread[w], loopEnded[w], UNTIL_CALLS(atExit))
        :: else
        fi;
        /* joined, or the loop cannot touch the device until this returns:
         * closed, and the token given back */
        atomic { owner[LK(LOCK_I)] == NONE -> teardownBody(); life[w] = NONE; wakeWaitersOf(me) }
    fi;
    got = false; marked = false; skipped = false; gaveUp = false
#endif
}

/* ---- Init: OpenDevice, then StartEventLoopThread ---- */

inline initDev() {
    lifeLine();
    takeToken(false, got, false);
    if
    :: !got -> d_step { who(); printf(" Init: already init! (a teardown under way waits for this thread)\n") }
    :: got && !tornDown[w] -> d_step { who(); printf(" Init: already init!\n") }; giveToken()
    :: got && tornDown[w] ->
        atomic {
            owner[LK(LOCK_I)] == NONE ->
            /* a Looper of this thread's own, with the device registered on it */
            looper[w] = (w == 1 -> LP_CHILD : LP_AGAIN);
            fdOpen[looper[w]] = true;
            tornDown[w] = false;
            who(); printf(" opens the device\n")
        };
        if
        :: atomic {
               owner[LK(LOCK_I)] == NONE && loopThread[w] != NONE && !loopEnded[w] ->
               /* stopped, still in Run: it serves the new device */
               threadExit[w] = false;
               who(); printf(" hands the device to the stopping loop\n");
               life[w] = NONE; wakeWaitersOf(me)
           }
        :: atomic {
               owner[LK(LOCK_I)] == NONE && (loopThread[w] == NONE || loopEnded[w]) ->
               threadExit[w] = false; loopThread[w] = NEW_LOOP; loopEnded[w] = false;
               who(); printf(" starts a loop thread\n");
               run NewLoop(w);
               life[w] = NONE; wakeWaitersOf(me)
           }
        fi
    fi;
    got = false; skipped = false; gaveUp = false
}

/* ---- exit(): the teardown at exit, then the process ends ---- */

/* At exit, g is out of its slot and no lookup can count a call in: left to
 * its last call, or destroyed now (rule 5). */
inline handOff(g) {
    closing[OB(g)] = true;
    if
    :: calls[OB(g)] > 0 -> handed[OB(g)] = true; who(); printf(" leaves %e to its last call, at exit\n", NAME_O(g))
    :: else -> destroyBody(g)
    fi
}

/* A slot lets go of its callable at exit: the removal waits for no call,
 * only, like any removal, for the loop's announcement of it. */
inline letGoAtExit(s) {
#ifdef TODAY_EXIT_WAITS
    atomic { old = slot[SL(s)]; slot[SL(s)] = NONE };
    if
    :: old != NONE -> close(old)
    :: else
    fi;
#else
    atomic {
        old = slot[SL(s)]; slot[SL(s)] = NONE;
        if
        :: old != NONE && !ANNOUNCED(old) -> who(); printf(" removes %e at exit\n", NAME_O(old)); handOff(old); old = NONE
        :: else
        fi
    };
    if
    :: old != NONE ->
        waitOutHazard(old);
        atomic { who(); printf(" removes %e at exit\n", NAME_O(old)); handOff(old); busy[T(me)] = false }
    :: else
    fi;
#endif
    old = 0
}

inline exitTeardown() {
    d_step { inExit[T(me)] = true; who(); printf(" calls exit()\n") };
    /* the manager's teardown */
    stop(true);
    /* the manager's registry and the server's slots let go of each callable */
    letGoAtExit(CSI_SLOT);
    letGoAtExit(DTOF_SLOT);
    d_step { old = 0; exited[w] = true; who(); printf(" ends the process\n") }
}

/* ---- Rule: fork ---- */

/* fork() in the process, once. */
inline doFork() {
    if
    :: atomic { !forked -> forked = true }
        /* the client's handler, registered after the library's, prepares
         * first: it takes its log sink's lock */
        atomic { owner[LOCK_S] == NONE -> owner[LOCK_S] = me; who(); printf(" forks: the client's handler takes %e\n", NAME_M(LOCK_S)) };
#ifndef TODAY_FORK_COPIES_LOCK
        /* the library's prepare handler takes every library lock, in order */
        atomic { owner[LOCK_I] == NONE -> owner[LOCK_I] = me; who(); printf(" forks: the library's handler takes %e\n", NAME_M(LOCK_I)) };
        atomic { owner[LOCK_L] == NONE -> owner[LOCK_L] = me; who(); printf(" forks: the library's handler takes %e\n", NAME_M(LOCK_L)) };
        atomic { owner[LOCK_D] == NONE -> owner[LOCK_D] = me; who(); printf(" forks: the library's handler takes %e\n", NAME_M(LOCK_D)) };
#endif
        /* and the gate lock: the child copies the parent's memory at once */
        d_step {
            i = 0;
            do
            :: i < NL -> owner[NL + i] = owner[i]; i++
            :: else -> break
            od;
            i = 0;
            do
            :: i < NS -> slot[NS + i] = slot[i]; i++
            :: else -> break
            od;
            i = 0;
            do
            :: i < NO ->
                closing[NO + i] = closing[i];
                handed[NO + i] = handed[i];
                destroyed[NO + i] = destroyed[i];
                calls[NO + i] = 0;
                i++
            :: else -> break
            od;
            /* only the forking thread comes along, with its calls, inside
             * the Looper's poll if it forked there */
            depth[NT + me] = depth[T(me)];
            polling[NT + me] = polling[T(me)];
            k = 0;
            do
            :: k < depth[T(me)] ->
                fobj[(NT + me) * DEPTH + k] = fobj[FR(me, k)];
                funw[(NT + me) * DEPTH + k] = funw[FR(me, k)];
                calls[NO + fobj[FR(me, k)]]++;
                k++
            :: else -> break
            od;
#ifndef TODAY_CHILD_FORGETS_WAITER
            /* a removal under way on a parent thread, or the destroy it has
             * decided on, never ends in the child: its gate goes to the
             * forker's calls of it, or is destroyed now */
            i = 0;
            do
            :: i < NO ->
                if
                :: closing[NO + i] && !destroyed[NO + i] ->
                    handed[NO + i] = true;
                    destroyed[NO + i] = (calls[NO + i] == 0)
                :: else
                fi;
                i++
            :: else -> break
            od;
#endif
            /* nobody waits; the parent's loop thread is not the child's; a
             * lifecycle operation or a turn a parent thread was in counts as
             * ended: the child's own UnInit or exit tears its copy down */
            looper[1] = looper[0];
            threadExit[1] = threadExit[0];
            loopThread[1] = NONE;
            loopEnded[1] = true;
            tornDown[1] = tornDown[0];
            life[1] = NONE;
            turnsTaken[1] = turnsTaken[0];
            turnsDone[1] = turnsTaken[0];
            who(); printf(" forks\n")
        };
        atomic { run Child(me); childRuns = true };
#ifndef TODAY_FORK_COPIES_LOCK
        /* the parent handlers release them, the library's first */
        d_step { owner[LOCK_D] = NONE; owner[LOCK_L] = NONE; owner[LOCK_I] = NONE }
#endif
        d_step { owner[LOCK_S] = NONE }
    :: else
    fi
}

/* ---- The event loop's Run ---- */

/* Run polls while no stop is marked and this thread is still the event loop
 * of its process; a child's copy of the parent's loop is not. */
#ifdef TODAY_CHILD_POLLS
#define RUN_LEAVES (threadExit[w])
#else
#define RUN_LEAVES (threadExit[w] || loopThread[w] != me)
#endif

/* pollOnce, from Run: at most one thread of a process polls a Looper. */
inline enterPoll(l) {
    d_step {
        !(RUN_LEAVES) ->
        l = looper[w];
        who(); printf(" polls Looper %d\n", l);
        i = 0;
        do
        :: i < NT -> assert(polling[T(i)] != l || i == me); i++
        :: else -> break
        od;
        polling[T(me)] = l
    }
}

/* The poll blocks until the Looper's wake event or a request, and takes one
 * of them: the wake-up returns from pollOnce, a request (req) is served
 * inside it. Its callers label it an end state: a loop idle in its poll. */
inline pollFor(l, req) {
    if
    :: atomic { wake[l] -> wake[l] = false; polling[T(me)] = NONE; who(); printf(" polls, and takes the wake-up\n") }
    :: atomic { posted < REQUESTS && fdOpen[l] && LP_WORLD(l) == 0 -> posted++; req = true }
    fi
}

/* The dequeue and the answer: the device is open, and this process's. */
inline dequeue(l) {
    d_step { assert(fdOpen[l] && LP_WORLD(l) == w); who(); printf(" dequeues a request\n") }
}

/* Run's loop, on a thread that serves no request's callback here: a child's
 * loop, or a child's copy of the parent's. */
inline runWithoutCallbacks() {
    do
    :: RUN_LEAVES -> break
    :: enterPoll(l);
end_poll:
       pollFor(l, req);
       if
       :: req -> dequeue(l); d_step { req = false; polling[T(me)] = NONE }
       :: else
       fi
    od
}

/* What each thread may do, one bit each. LOOP_DOES, MAIN_DOES, CLIENT_DOES
 * and CHILD_DOES (spin -D...) narrow the model to one shape of client code;
 * by default everything goes. Each choice keeps at least one of its
 * options. */
#define L_NOTHING 1
#define L_UNREGISTER 2
#define L_UNREGISTER_SET_DTOF 4
#define L_SET_DTOF 8
#define L_REGISTER 16
#define L_RELAY 32
#define L_EXIT 64
#define L_HAND_OFF 128
#define L_FORK 256
#define L_TAKE_LOCK 512
#define L_REINIT 1024
#define M_UNREGISTER 1
#define M_SET_DTOF 2
#define M_FORK 4
#define M_NOTHING 8
#define M_SET_STATUS 16
#define M_EXIT_HOLDING 32
#define M_WORKER_EXIT 64
#define M_UNINIT 128
#define M_EXIT 256
#define M_STAYS 512
#define C_NOTHING 1
#define C_REGISTER 2
#define C_EXIT 4
#define C_UNREGISTER 8
#define C_SET_DTOF 16
#define C_TAKE_LOCK 32
#define C_HAND_OFF 64
#define C_WORKER 128
#define C_SET_STATUS 256
#define C_EXIT_HOLDING 512
#define C_IDLE 1024
#define C_IN_DTOF (C_NOTHING | C_REGISTER | C_EXIT | C_UNREGISTER | C_SET_DTOF | C_TAKE_LOCK | C_HAND_OFF)
#define K_REGISTER 1
#define K_UNREGISTER 2
#define K_NOTHING 4
#define K_REINIT 8
#define K_EXIT 16
#define K_STAYS 32
/* By default: the options of the gate's own rules, in every combination;
 * those of one shape only (UnInit then Init, a client lock, the worker that
 * exits, the DTOF status) are checked in their rows. */
#define L_ANY (L_NOTHING | L_UNREGISTER | L_UNREGISTER_SET_DTOF | L_SET_DTOF | L_REGISTER | L_RELAY | L_EXIT | L_HAND_OFF | L_FORK)
#define M_ANY (M_UNREGISTER | M_SET_DTOF | M_FORK | M_NOTHING | M_UNINIT | M_EXIT | M_STAYS)
#define C_ANY (C_NOTHING | C_REGISTER | C_EXIT | C_UNREGISTER | C_SET_DTOF | C_WORKER)
#define K_ANY (K_REGISTER | K_UNREGISTER | K_NOTHING | K_EXIT | K_STAYS)
/* The shapes of client code that hang, spin or fail, one per row of the
 * tables of known faults; with TODAY, the whole of the earlier behaviour. */
#ifdef ROW_UNINIT /* UnInit while a one-shot callback sets the DTOF callable */
#define SHAPE L_UNREGISTER_SET_DTOF, M_NOTHING | M_UNINIT, C_REGISTER, K_NOTHING | K_STAYS
#endif
#ifdef ROW_EXIT /* the same at process exit */
#define SHAPE L_UNREGISTER_SET_DTOF, M_NOTHING | M_EXIT, C_REGISTER, K_NOTHING | K_STAYS
#endif
#ifdef ROW_WORKER /* at exit, a callback waits for a worker that registers */
#define SHAPE L_HAND_OFF, M_NOTHING | M_EXIT, C_WORKER, K_NOTHING | K_STAYS
#endif
#ifdef ROW_EXIT_IN_DTOF /* exit() in a DTOF call while a CSI callback replaces it */
#define SHAPE L_SET_DTOF, M_NOTHING | M_STAYS, C_EXIT, K_NOTHING | K_STAYS
#endif
#ifdef ROW_CHILD_OF_LOOP /* a child forked in a callback registers or exits */
#define SHAPE L_FORK, M_UNREGISTER | M_STAYS, C_NOTHING, K_REGISTER | K_NOTHING | K_EXIT | K_STAYS
#endif
#ifdef ROW_FORK_HELD_LOCK /* fork while another thread registers */
#define SHAPE L_REGISTER, M_FORK | M_STAYS, C_REGISTER, K_REGISTER | K_STAYS
#endif
#ifdef ROW_CONTENTION /* a callback registers while another thread holds the lock */
#define SHAPE L_REGISTER, M_UNREGISTER | M_STAYS, C_NOTHING, K_NOTHING | K_STAYS
#endif
#ifdef ROW_CHILD_RETURNS /* a child forked in a callback returns from it; the parent UnInits */
#define SHAPE L_FORK, M_NOTHING | M_UNINIT | M_STAYS, C_IDLE, K_NOTHING
#endif
#ifdef ROW_CHILD_STEALS /* the same while the driver posts more requests */
#define SHAPE L_FORK, M_NOTHING | M_STAYS, C_IDLE, K_NOTHING
#endif
#ifdef ROW_CHILD_REINIT /* the child calls UnInit then Init in the callback, then returns */
#define SHAPE L_FORK, M_NOTHING | M_UNINIT | M_STAYS, C_IDLE, K_REINIT
#endif
#ifdef ROW_EXIT_LOCK_CSI /* main holds a lock that a CSI callback waits for, and exits */
#define SHAPE L_TAKE_LOCK, M_EXIT_HOLDING, C_IDLE, K_STAYS
#endif
#ifdef ROW_EXIT_LOCK_DTOF /* main holds a lock that a DTOF callback waits for, and exits */
#define SHAPE L_NOTHING, M_EXIT_HOLDING, C_TAKE_LOCK, K_STAYS
#endif
#ifdef ROW_EXIT_WORKER_CSI /* a CSI callback waits for a worker that exits */
#define SHAPE L_HAND_OFF, M_WORKER_EXIT, C_IDLE, K_STAYS
#endif
#ifdef ROW_EXIT_WORKER_DTOF /* a DTOF callback waits for a worker that exits */
#define SHAPE L_NOTHING, M_WORKER_EXIT, C_HAND_OFF, K_STAYS
#endif
#ifdef ROW_EXIT_IN_UNINIT /* exit() while UnInit waits for a loop whose callback waits for the exiting thread */
#define SHAPE L_TAKE_LOCK, M_NOTHING | M_UNINIT, C_EXIT_HOLDING, K_STAYS
#endif
#ifdef ROW_SELF_REPLACE /* a DTOF callback replaces itself while the loop relays a DTOF message */
#define SHAPE L_RELAY, M_NOTHING | M_STAYS, C_SET_DTOF, K_STAYS
#endif
#ifdef ROW_REINIT /* a callback calls UnInit then Init while main stops, exits or forks */
#define SHAPE L_REINIT | L_NOTHING, M_NOTHING | M_FORK | M_UNINIT | M_EXIT | M_STAYS, C_NOTHING | C_EXIT, K_REGISTER | K_NOTHING | K_EXIT | K_STAYS
#endif
#ifdef ROW_FORK_SINK /* fork while other threads log through a sink whose lock the client's fork handler takes */
#define SHAPE L_REGISTER | L_FORK, M_FORK | M_SET_STATUS | M_UNINIT | M_STAYS, C_REGISTER | C_SET_STATUS, K_REGISTER | K_NOTHING | K_EXIT | K_STAYS
#endif
#ifndef SHAPE
#define SHAPE L_ANY, M_ANY, C_ANY, K_ANY
#endif
#define MASK_L(l, m, c, k) (l)
#define MASK_M(l, m, c, k) (m)
#define MASK_C(l, m, c, k) (c)
#define MASK_K(l, m, c, k) (k)
#define EXPAND(f, s) f(s)
#define MAY_L(b) ((EXPAND(MASK_L, SHAPE) & (b)) != 0)
#define MAY_M(b) ((EXPAND(MASK_M, SHAPE) & (b)) != 0)
#define MAY_C(b) ((EXPAND(MASK_C, SHAPE) & (b)) != 0)
#define MAY_K(b) ((EXPAND(MASK_K, SHAPE) & (b)) != 0)

/* The locals every process needs for the inlines above. */
#define LOCALS                                        \
    byte unw, before, old, lg, o1, o2, d, tk, l;      \
    bool bcl, bh, ownI, ownL, ownD, ownC, skipped, gaveUp, got, marked, req

proctype Loop() PARENT_THREAD {
    byte me = LOOP;
    byte w = 0;
    byte again;
    LOCALS;

    {
        do
        :: RUN_LEAVES -> break
        :: enterPoll(l);
end_poll:
            pollFor(l, req);
            if
            :: req ->
                dequeue(l);
                loopCallIn(CSI_SLOT, o1);
                if
                :: o1 != NONE ->
                    if
                    :: MAY_L(L_NOTHING) -> skip
                    :: MAY_L(L_UNREGISTER) -> unregisterCsi() /* a one-shot callback */
                    :: MAY_L(L_UNREGISTER_SET_DTOF) -> unregisterCsi(); replaceDtof()
                    :: MAY_L(L_SET_DTOF) -> replaceDtof()
                    :: MAY_L(L_REGISTER) -> registerKind()
                    :: MAY_L(L_RELAY) -> loopCallIn(DTOF_SLOT, o2); /* relays a DTOF message */
                        if
                        :: o2 != NONE -> leave()
                        :: else
                        fi
                    :: MAY_L(L_EXIT) -> exitTeardown()
                    :: MAY_L(L_HAND_OFF) && worker != NONE -> handOffWork()
                    :: MAY_L(L_FORK) -> doFork()
                    :: MAY_L(L_TAKE_LOCK) -> takeClientLock()
                    :: MAY_L(L_REINIT) -> stop(false); initDev() /* UnInit, then Init */
                    fi;
                    leave()
                :: else
                fi;
                d_step { o1 = 0; o2 = 0; req = false; polling[T(me)] = NONE }
            :: else
            fi
        od;
        /* leaves Run: the doer of the join is done */
        atomic { owner[LK(LOCK_I)] == NONE -> loopEnded[w] = true; who(); printf(" leaves Run\n"); wakeWaitersOf(me) }
    } unless { exited[w] }
}

/* A loop thread that an Init started: in a child, the child's own loop. The
 * driver posts no request to a child's device here. */
proctype NewLoop(byte w) {
    byte me = NEW_LOOP;
    LOCALS;

    {
        runWithoutCallbacks();
        atomic { owner[LK(LOCK_I)] == NONE -> loopEnded[w] = true; who(); printf(" leaves Run\n"); wakeWaitersOf(me) }
    } unless { exited[w] }
}

proctype Main() PARENT_THREAD {
    byte me = MAIN;
    byte w = 0;
    LOCALS;

    {
        if
        :: MAY_M(M_UNREGISTER) -> unregisterCsi()
        :: MAY_M(M_SET_DTOF) -> replaceDtof()
        :: MAY_M(M_FORK) -> doFork()
        :: MAY_M(M_SET_STATUS) -> setStatus()
        :: MAY_M(M_NOTHING) -> skip
        :: MAY_M(M_EXIT_HOLDING) -> TAKE(LOCK_C, ownC); goto exits
        :: atomic { MAY_M(M_WORKER_EXIT) && worker == NONE -> worker = me };
end_idle:
           workHanded;
           goto exits
        fi;
        if
        :: MAY_M(M_UNINIT) -> stop(false) /* UnInit */
        :: MAY_M(M_EXIT) -> goto exits /* main returns */
        :: MAY_M(M_STAYS) -> skip
        fi;
        goto done;
        /* one teardown at exit in the code of each thread: pan.c stays small */
exits:
        exitTeardown();
done:
        skip
    } unless { exited[w] }
}

proctype Client() PARENT_THREAD {
    byte me = CLIENT;
    byte w = 0;
    LOCALS;

    {
        if
        :: MAY_C(C_IN_DTOF) ->
            callIn(DTOF_SLOT, o1); /* NotifyDTOFMessage */
            if
            :: o1 != NONE ->
                if
                :: MAY_C(C_NOTHING) -> skip
                :: MAY_C(C_REGISTER) -> registerKind()
                :: MAY_C(C_EXIT) -> goto exits
                :: MAY_C(C_UNREGISTER) -> unregisterCsi()
                :: MAY_C(C_SET_DTOF) -> replaceDtof() /* replaces itself */
                :: MAY_C(C_TAKE_LOCK) -> takeClientLock()
                :: MAY_C(C_HAND_OFF) && worker != NONE -> handOffWork()
                fi;
                leave()
            :: else
            fi
        :: atomic { MAY_C(C_WORKER) && worker == NONE -> worker = me }; /* the worker: registers when a callback asks */
end_idle:
            workHanded;
            registerKind();
            d_step { workDone = true; printf("client, the worker, is done\n") }
        :: MAY_C(C_SET_STATUS) -> setStatus()
        :: MAY_C(C_EXIT_HOLDING) -> /* while main's UnInit is under way */
           TAKE(LOCK_C, ownC);
           (life[w] == MAIN || tornDown[w]);
           goto exits
        :: MAY_C(C_IDLE) -> skip
        fi;
        goto done;
exits:
        exitTeardown();
done:
        skip
    } unless { exited[w] }
}

/* The forking thread, alone in the child, inside the calls it forked in. */
proctype Child(byte me) {
    byte w = 1;
    LOCALS;

    {
        /* the fork handlers' child steps: the library's, then the client's */
#ifndef TODAY_FORK_COPIES_LOCK
        d_step { owner[NL + LOCK_D] = NONE; owner[NL + LOCK_L] = NONE; owner[NL + LOCK_I] = NONE }
#endif
        d_step { owner[NL + LOCK_S] = NONE }
        if
        :: MAY_K(K_REGISTER) -> registerKind()
        :: MAY_K(K_UNREGISTER) -> unregisterCsi()
        :: MAY_K(K_NOTHING) -> skip
        :: MAY_K(K_REINIT) -> stop(false); initDev() /* UnInit, then Init */
        fi;
        do
        :: depth[T(me)] > 0 -> leave()
        :: else -> break
        od;
        if
        :: me == LOOP ->
            /* the callback has returned into the Looper's pollOnce, which
             * returns into Run */
            polling[T(me)] = NONE;
            runWithoutCallbacks();
            atomic { who(); printf(" leaves Run: its thread ends\n") };
            /* the last thread of the child to end runs exit(0)'s handlers */
            if
            :: loopThread[w] == NONE || loopEnded[w] -> goto exits
            :: else /* the child's own loop serves on */
            fi
        :: else ->
            if
            :: MAY_K(K_EXIT) -> goto exits
            :: MAY_K(K_STAYS) -> skip
            fi
        fi;
        goto done;
exits:
        exitTeardown();
done:
        skip
    } unless { exited[w] };
    /* Done: every callable it took out, or inherited taken out, is
     * destroyed. Its memory goes with it, unless its own loop serves on. */
    d_step {
        i = 0;
        do
        :: i < NO -> assert(!closing[OB(i)] || destroyed[OB(i)]); i++
        :: else -> break
        od;
        if
        :: exited[w] || loopThread[w] == NONE ->
            i = 0;
            do
            :: i < NO ->
                calls[OB(i)] = 0;
                closing[OB(i)] = false;
                handed[OB(i)] = false;
                destroyed[OB(i)] = false;
                i++
            :: else -> break
            od;
            i = 0;
            do
            :: i < NS -> slot[SL(i)] = 0; i++
            :: else -> break
            od;
            i = 0;
            do
            :: i < NL -> owner[LK(i)] = NONE; i++
            :: else -> break
            od;
            i = 0;
            do
            :: i < NT ->
                depth[T(i)] = 0;
                polling[T(i)] = NONE;
                busy[T(i)] = false;
                asleep[T(i)] = false;
                inExit[T(i)] = false;
                i++
            :: else -> break
            od;
            looper[w] = NONE;
            threadExit[w] = false;
            loopThread[w] = NONE;
            loopEnded[w] = false;
            tornDown[w] = false;
            life[w] = NONE;
            turnsTaken[w] = 0;
            turnsDone[w] = 0;
            exited[w] = false;
            printf("the child ends\n")
        :: else -> printf("the forking thread of the child ends; the child's own loop serves on\n")
        fi;
        childRuns = false
    }
}

init {
    atomic {
        /* the parent is initialised: its device open on its Looper, its
         * loop thread in Run */
        slot[CSI_SLOT] = CSI;
        slot[DTOF_SLOT] = DTOF;
        looper[0] = LP_FIRST;
        fdOpen[LP_FIRST] = true;
        loopThread[0] = LOOP;
        run Loop();
        run Main();
        run Client()
    }
}

/* When nothing in the process can move any more and no removal is under
 * way, every callable taken out of its slot with no call left is destroyed. */
active proctype Quiescence() {
    byte w = 0, o;
    timeout ->
    d_step {
        if
        :: !childRuns && !exited[0] && !busy[T(LOOP)] && !busy[T(MAIN)] && !busy[T(CLIENT)] ->
            o = 0;
            do
            :: o < NO -> assert(!closing[OB(o)] || destroyed[OB(o)] || calls[OB(o)] > 0); o++
            :: else -> break
            od
        :: else
        fi
    }
}

/* Every removal and every thread wait returns, or the process ends. */
#define RETURNS(x, w) (busy[x] -> <> (!busy[x] || exited[w]))
ltl returns {
    [] (RETURNS(0, 0) && RETURNS(1, 0) && RETURNS(2, 0) && RETURNS(4, 1) && RETURNS(5, 1) && RETURNS(6, 1))
}
