/*
 * The call gate's rules (the rules comment of src/lifetime/CallGate.h), with
 * the event loop's stop and fork, as a Promela model. tools/model-check.sh
 * checks it with SPIN over every interleaving; tools/model/README.md maps
 * each rule to its part here and each variant to the fault it shows.
 *
 * Three threads of the process, and the forking thread again in a child:
 *   LOOP    the event loop: serves up to REQUESTS requests. Each dequeues
 *           from the device and calls the CSI PHY status callable, found
 *           without the slot's lock (the loop's announcement), whose
 *           body does what a client callback may: nothing, take itself out,
 *           take itself out and set a new DTOF callable, replace the DTOF
 *           callable, register, relay a DTOF message (a nested call),
 *           exit(), hand work to the client's worker and wait for it,
 *           fork.
 *   MAIN    the client's main thread: takes the CSI callable out, replaces
 *           the DTOF one, forks, or nothing; then UnInit, returns from main
 *           (the exit teardown), or nothing.
 *   CLIENT  a client thread in NotifyDTOFMessage: one call of the DTOF
 *           callable, whose body registers, calls exit(), takes the CSI
 *           callable out, or nothing; or the client's worker thread, which
 *           registers when a loop callback hands it work and waits for it.
 *   Child   the thread that forked, alone in the child: registers or takes
 *           the CSI callable out, returns from the calls it forked in, and
 *           may exit().
 * Two slots (CSI, DTOF) and three callables: CSI, DTOF, and DTOF2 that
 * replaces DTOF. The parent (world 0) and the child (world 1) each have their
 * own copy of everything that lives in memory.
 *
 * Today's behaviour, one fault each, is selected with spin -D:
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
 *   HAZARD_NO_REREAD       (broken) the loop counts in the gate it announced
 *                          without reading the slot again
 *   HAZARD_NO_WAIT         (broken) a removal does not wait for the loop's
 *                          announcement of its gate
 *   HAZARD_NO_WAKE         (broken) the loop clears its announcement and
 *                          wakes nobody
 *   SPLIT_LEAVE            (a check of the checker) a returning call reads
 *                          the gate's flags before it counts itself out
 *   TODAY                  all of today's behaviour, with ROW_... for the
 *                          shape of client code of one known hang (SHAPE)
 */

#ifdef TODAY
#define TODAY_JOIN_HOLDS_LOCK
#define TODAY_JOIN_UNSEEN
#define TODAY_FORK_COPIES_LOCK
#define TODAY_TRYLOCK
#define TODAY_CHILD_IS_LOOP
#define TODAY_CHILD_FORGETS_WAITER
#endif

#define NT 3 /* threads of the process */
#define LOOP 0
#define MAIN 1
#define CLIENT 2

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
 * work of thread t (the loop's run, another thread's teardown). */
#define DOER 100

#define LOCK_I 0 /* m_initMutex */
#define LOCK_L 1 /* m_clientMutex */

/* Indexes into the per-world arrays; w and me are each process's world and
 * thread. */
#define T(t) (w * NT + (t))
#define OB(o) (w * NO + (o))
#define FR(t, d) ((w * NT + (t)) * DEPTH + (d))
#define SL(s) (w * NS + (s))
#define LK(m) (w * 2 + (m))

/* The manager's locks: the thread that holds each, or NONE. The slots' own
 * locks and the gate lock are the atomic steps below. */
byte owner[NW * 2] = NONE;

/* Each gate: its running calls, closing (out of its slot), handed off (the
 * last call destroys it), destroyed. */
byte calls[NW * NO];
bool closing[NW * NO];
bool handed[NW * NO];
bool destroyed[NW * NO];
byte slot[NW * NS];

/* Each thread's record: the calls it runs, innermost last, each with the mark
 * "its removal does not wait for it"; what it waits for; asleep on the
 * gates' condition variable; in a removal or a thread wait (busy). */
byte fobj[NW * NT * DEPTH] = NONE;
bool funw[NW * NT * DEPTH];
byte depth[NW * NT];
byte waitingFor[NW * NT] = NONE;
bool asleep[NW * NT];
bool wfc[NW * NT]; /* scratch: waits, directly or not, for the thread asking */
bool busy[NW * NT];

/* The event-loop thread's lock-free lookup, in the process (a child has no
 * loop, and its copy of the announcement is cleared): the gate it announces,
 * the removals that sleep until it names another, and who holds the gate
 * lock across the steps of such a sleep (the gate lock is otherwise the
 * model's atomic steps). */
byte hazard = NONE;
byte hazardWaiters;
byte gateLock = NONE;

/* The device and the loop. */
bool stopping[NW];
byte stopper[NW] = NONE; /* the thread that tears down */
bool loopEnded[NW];
bool tornDown[NW];

/* A client's own hand-off of work from a callback to its worker thread,
 * which the library cannot see. */
bool workerWaits;
bool workHanded;
bool workDone;

bool forked;
/* The child shares nothing with the parent once forked, so the parent's
 * threads pause while the child runs: every interleaving of each side is
 * still explored, without the product of the two. A child that never ends
 * shows as an invalid end state. SPIN's weak fairness does not count a
 * paused thread as blocked, so a check under fairness of a child that runs
 * forever lets the parent go on beside it (CHILD_BESIDE_PARENT). */
bool childRuns;
#ifdef CHILD_BESIDE_PARENT
#define PARENT_THREAD
#else
#define PARENT_THREAD provided (!childRuns)
#endif

/* Names for the story of a trail (spin -t); SPIN numbers the last first. */
mtype = { m_clientMutex, m_initMutex, DTOF2_callable, DTOF_callable, CSI_callable, client, main, loop };
#define NAME_T(t) ((t) + 1)
#define NAME_O(o) ((o) + 4)
#define NAME_M(m) ((m) + 7)
/* who: the thread, in the child of a fork "child" */
inline who() {
    if
    :: w == 1 -> printf("child(%e)", NAME_T(me))
    :: else -> printf("%e", NAME_T(me))
    fi
}

/* Scratch of the indivisible steps, kept out of the state. */
hidden byte i, j, k;
hidden byte res, grew;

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

/* ---- Rule: wake-up (one condition variable, notified under the lock) ---- */

inline notifyAll() {
    i = 0;
    do
    :: i < NT -> asleep[T(i)] = false; i++
    :: else -> break
    od;
    skip /* a d_step may not end on a break */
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

inline destroy(g) {
    d_step {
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
}

/* Counted out as it returns, without a lock; a call of a closing gate wakes
 * the removals, or is the last one out and destroys it. */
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
        :: else -> d_step { notifyAll() }
        fi
    :: else
    fi;
    d_step { lg = 0; before = 0; bcl = false; bh = false }
}

/* The event-loop thread, without the slot's lock: announces the gate it
 * found, reads the slot again, counts in if it still holds that gate or
 * tries again with what it holds now, and clears the announcement, waking
 * the removals that sleep on it only when there are any. */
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
        atomic { hazard = NONE; again = 0 };
#ifndef HAZARD_NO_WAKE
        if
        :: hazardWaiters > 0 -> atomic { gateLock == NONE -> notifyAll() }
        :: else
        fi
#else
        skip
#endif
    fi
}

/* A removal of g, as it begins, while the loop's announcement names g:
 * counts itself a waiter, then reads the announcement, both under the gate
 * lock, which it lets go as it sleeps. */
inline waitOutHazard(g) {
    atomic {
        gateLock == NONE -> gateLock = me; busy[T(me)] = true; hazardWaiters++;
        who(); printf(" waits while the loop announces %e\n", NAME_O(g))
    };
    do
    :: atomic { hazard != g -> hazardWaiters--; gateLock = NONE }; break
    :: atomic { hazard == g -> asleep[T(me)] = true; gateLock = NONE };
       !asleep[T(me)];
       atomic { gateLock == NONE -> gateLock = me }
    od
}

/* ---- Removals: who waits, who destroys ---- */

/* As a removal returns, every call of g that still runs is its own or one on
 * a thread that waits, directly or not, for it: the skipped set, fixed at
 * the start, still holds at the end. */
inline checkReturn(g) {
    findWaitersOf(me);
    i = 0;
    do
    :: i < NT ->
        k = 0;
        do
        :: k < depth[T(i)] ->
            assert(fobj[FR(i, k)] != g || i == me || wfc[T(i)]);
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
            who(); printf(" waits for the calls of %e, skipping %d\n", NAME_O(g), unw)
        }
        do
        :: d_step {
               calls[OB(g)] <= unw ->
               checkReturn(g);
               waitingFor[T(me)] = NONE;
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

/* ---- Thread waits: for the loop's run, for another thread's teardown ---- */

/* Waits for doer d's work to be done (done), unless it cannot: d is this
 * thread, or d waits, directly or not, for it. skipped tells. */
inline threadWait(d, done) {
    busy[T(me)] = true;
#ifdef TODAY_JOIN_UNSEEN
    skipped = (d == me);
#else
    d_step {
        if
        :: d == NONE || d == me -> skipped = true
        :: else ->
            findWaitersOf(me);
            skipped = wfc[T(d)];
            if
            :: !skipped -> waitingFor[T(me)] = DOER + d
            :: else
            fi
        fi;
        if
        :: skipped -> who(); printf(" cannot wait for %e: goes on\n", NAME_T(d))
        :: d != NONE && !skipped -> who(); printf(" waits for %e\n", NAME_T(d))
        :: else
        fi
    }
#endif
    if
    :: !skipped ->
        do
        :: atomic { done -> waitingFor[T(me)] = NONE; who(); printf(" has waited for %e\n", NAME_T(d)) }; break
        :: atomic { !(done) -> asleep[T(me)] = true }; !asleep[T(me)]
        od
    :: else
    fi;
    busy[T(me)] = false
}

/* ---- The manager's locks ---- */

#ifdef TODAY_CHILD_IS_LOOP
#define ON_LOOP (me == LOOP)
#else
#define ON_LOOP (me == LOOP && w == 0)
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
        :: atomic { owner[LK(m)] != NONE && stopping[w] -> owned = false; who(); printf(" goes on without %e\n", NAME_M(m)) }; break
        :: owner[LK(m)] != NONE && !stopping[w] -> who(); printf(" finds %e held: yields\n", NAME_M(m)) /* and tries again */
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

/* ---- What client code calls ---- */

inline registerKind() {
    lockM(LOCK_L, ownL);
    unlockM(LOCK_L, ownL)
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

/* removeFd, unsubscribe, close: after it the loop never touches the device. */
inline teardown() {
    d_step {
        assert(!tornDown[w]);
        tornDown[w] = true;
        who(); printf(" tears the device down\n");
        notifyAll()
    }
}

/* ---- Rules: the loop's stop; a stopper that cannot wait ---- */

/* UnInit (exitTeardown false) or the exit teardown (true). */
inline stop(exitTeardown) {
#ifdef TODAY_JOIN_HOLDS_LOCK
    if
    :: exitTeardown -> lockM(LOCK_I, ownI)
    :: else
    fi;
    lockM(LOCK_L, ownL);
    if
    :: stopping[w] -> skip
    :: else ->
        d_step { stopping[w] = true; stopper[w] = me; who(); printf(" stops the loop\n") };
        if
        :: w == 0 -> threadWait(LOOP, loopEnded[w]) /* the join, both locks held */
        :: else
        fi;
        teardown()
    fi;
    unlockM(LOCK_L, ownL);
    unlockM(LOCK_I, ownI)
#else
    lockM(LOCK_I, ownI);
    if
    :: tornDown[w] -> unlockM(LOCK_I, ownI)
    :: !tornDown[w] && stopping[w] ->
        /* another thread tears down: wait for it, if this thread may */
        d = stopper[w];
        unlockM(LOCK_I, ownI);
        threadWait(d, tornDown[w]);
        d = 0
    :: !stopping[w] ->
        d_step { stopping[w] = true; stopper[w] = me; who(); printf(" stops the loop\n") };
        unlockM(LOCK_I, ownI);
        if
        :: w == 0 -> threadWait(LOOP, loopEnded[w]) /* the join */
        :: else /* the loop is the parent's: nothing to wake or join */
        fi;
        /* joined, or the loop cannot touch the device until this returns */
        lockM(LOCK_I, ownI);
        teardown();
        unlockM(LOCK_I, ownI)
    fi;
    skipped = false
#endif
}

/* ---- Rule: fork ---- */

/* fork() in the process, once. */
inline doFork() {
    if
    :: atomic { !forked -> forked = true }
#ifndef TODAY_FORK_COPIES_LOCK
        /* the prepare handler takes every library lock, in order */
        atomic { owner[LOCK_I] == NONE -> owner[LOCK_I] = me };
        atomic { owner[LOCK_L] == NONE -> owner[LOCK_L] = me };
#endif
        /* and the gate lock: the child copies the parent's memory at once */
        d_step {
            owner[2 + LOCK_I] = owner[LOCK_I];
            owner[2 + LOCK_L] = owner[LOCK_L];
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
            /* only the forking thread comes along, with its calls */
            depth[NT + me] = depth[T(me)];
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
            /* nobody waits; a teardown a parent thread was doing counts as
             * ended: the child's own UnInit or exit tears its copy down */
            stopping[1] = tornDown[0];
            stopper[1] = NONE;
            loopEnded[1] = true;
            tornDown[1] = tornDown[0];
            who(); printf(" forks\n")
        };
        atomic { run Child(me); childRuns = true };
#ifndef TODAY_FORK_COPIES_LOCK
        /* the parent handler releases them */
        d_step { owner[LOCK_L] = NONE; owner[LOCK_I] = NONE }
#endif
    :: else
    fi
}

/* What each thread may do, one bit each. SHAPE (spin -DSHAPE=...) narrows
 * the model to one shape of client code; by default everything goes. Each
 * choice keeps at least one of its options. */
#define L_NOTHING 1
#define L_UNREGISTER 2
#define L_UNREGISTER_SET_DTOF 4
#define L_SET_DTOF 8
#define L_REGISTER 16
#define L_RELAY 32
#define L_EXIT 64
#define L_HAND_OFF 128
#define L_FORK 256
#define M_UNREGISTER 512
#define M_SET_DTOF 1024
#define M_FORK 2048
#define M_NOTHING 4096
#define M_UNINIT 8192
#define M_EXIT 16384
#define M_STAYS 32768
#define C_NOTHING 65536
#define C_REGISTER 131072
#define C_EXIT 262144
#define C_UNREGISTER 524288
#define C_WORKER 1048576
#define K_REGISTER 2097152
#define K_UNREGISTER 4194304
#define K_NOTHING 8388608
#define K_EXIT 16777216
#define K_STAYS 33554432
/* The shapes of client code that hang or spin today, one per row of the
 * table of known hangs; with TODAY, the whole of today's behaviour. */
#ifdef ROW_UNINIT /* UnInit while a one-shot callback sets the DTOF callable */
#define SHAPE (L_UNREGISTER_SET_DTOF | M_NOTHING | M_UNINIT | C_REGISTER | K_NOTHING | K_STAYS)
#endif
#ifdef ROW_EXIT /* the same at process exit */
#define SHAPE (L_UNREGISTER_SET_DTOF | M_NOTHING | M_EXIT | C_REGISTER | K_NOTHING | K_STAYS)
#endif
#ifdef ROW_WORKER /* at exit, a callback waits for a worker that registers */
#define SHAPE (L_HAND_OFF | M_NOTHING | M_EXIT | C_WORKER | K_NOTHING | K_STAYS)
#endif
#ifdef ROW_EXIT_IN_DTOF /* exit() in a DTOF call while a CSI callback replaces it */
#define SHAPE (L_SET_DTOF | M_NOTHING | M_STAYS | C_EXIT | K_NOTHING | K_STAYS)
#endif
#ifdef ROW_CHILD_OF_LOOP /* a child forked in a callback registers or exits */
#define SHAPE (L_FORK | M_UNREGISTER | M_STAYS | C_NOTHING | K_REGISTER | K_NOTHING | K_EXIT | K_STAYS)
#endif
#ifdef ROW_FORK_HELD_LOCK /* fork while another thread registers */
#define SHAPE (L_REGISTER | M_FORK | M_STAYS | C_REGISTER | K_REGISTER | K_STAYS)
#endif
#ifdef ROW_CONTENTION /* a callback registers while another thread holds the lock */
#define SHAPE (L_REGISTER | M_UNREGISTER | M_STAYS | C_NOTHING | K_NOTHING | K_STAYS)
#endif
#ifndef SHAPE
#define SHAPE 67108863
#endif
#define MAY(b) ((SHAPE & (b)) != 0)

/* The locals every process needs for the inlines above. */
#define LOCALS                                    \
    byte unw, before, old, lg, o1, o2, d;         \
    bool bcl, bh, ownI, ownL, skipped

proctype Loop() PARENT_THREAD {
    byte me = LOOP;
    byte w = 0;
    byte served = 0;
    byte again;
    LOCALS;

end:
    do
    :: served < REQUESTS && !stopping[0] ->
        served++;
        d_step { assert(!tornDown[0]); printf("loop dequeues a request\n") }
        loopCallIn(CSI_SLOT, o1);
        if
        :: o1 != NONE ->
            if
            :: MAY(L_NOTHING) -> skip
            :: MAY(L_UNREGISTER) -> unregisterCsi() /* a one-shot callback */
            :: MAY(L_UNREGISTER_SET_DTOF) -> unregisterCsi(); replaceDtof()
            :: MAY(L_SET_DTOF) -> replaceDtof()
            :: MAY(L_REGISTER) -> registerKind()
            :: MAY(L_RELAY) -> loopCallIn(DTOF_SLOT, o2); /* relays a DTOF message */
                if
                :: o2 != NONE -> leave()
                :: else
                fi
            :: MAY(L_EXIT) -> stop(true) /* exit() */
            :: MAY(L_HAND_OFF) && workerWaits -> /* hands work to the client's worker, waits for it */
                d_step { workHanded = true; printf("loop hands work to the worker and waits for it\n") };
                workDone
            :: MAY(L_FORK) -> doFork()
            fi;
            leave()
        :: else
        fi;
        d_step { o1 = 0; o2 = 0 }
    :: stopping[0] -> break
    od;
    /* leaves Run: the doer of the join is done */
    atomic { loopEnded[0] = true; printf("loop leaves Run\n"); notifyAll() }
}

proctype Main() PARENT_THREAD {
    byte me = MAIN;
    byte w = 0;
    LOCALS;

    if
    :: MAY(M_UNREGISTER) -> unregisterCsi()
    :: MAY(M_SET_DTOF) -> replaceDtof()
    :: MAY(M_FORK) -> doFork()
    :: MAY(M_NOTHING) -> skip
    fi;
    if
    :: MAY(M_UNINIT) -> stop(false) /* UnInit */
    :: MAY(M_EXIT) -> stop(true)  /* main returns: the exit teardown */
    :: MAY(M_STAYS) -> skip
    fi
}

proctype Client() PARENT_THREAD {
    byte me = CLIENT;
    byte w = 0;
    LOCALS;

    if
    :: MAY(C_NOTHING | C_REGISTER | C_EXIT | C_UNREGISTER) ->
        callIn(DTOF_SLOT, o1); /* NotifyDTOFMessage */
        if
        :: o1 != NONE ->
            if
            :: MAY(C_NOTHING) -> skip
            :: MAY(C_REGISTER) -> registerKind()
            :: MAY(C_EXIT) -> stop(true) /* exit() */
            :: MAY(C_UNREGISTER) -> unregisterCsi()
            fi;
            leave()
        :: else
        fi
    :: MAY(C_WORKER) -> /* the client's worker thread: registers when a callback asks */
        workerWaits = true;
end_idle:
        workHanded;
        registerKind();
        d_step { workDone = true; printf("client, the worker, is done\n") }
    fi
}

/* The forking thread, alone in the child, inside the calls it forked in. */
proctype Child(byte me) {
    byte w = 1;
    LOCALS;

#ifndef TODAY_FORK_COPIES_LOCK
    /* the fork handler's child step */
    d_step { owner[2 + LOCK_L] = NONE; owner[2 + LOCK_I] = NONE }
#endif
    if
    :: MAY(K_REGISTER) -> registerKind()
    :: MAY(K_UNREGISTER) -> unregisterCsi()
    :: MAY(K_NOTHING) -> skip
    fi;
    do
    :: depth[T(me)] > 0 -> leave()
    :: else -> break
    od;
    if
    :: MAY(K_EXIT) -> stop(true) /* exit() */
    :: MAY(K_STAYS) -> skip
    fi;
    /* Done: every callable it took out, or inherited taken out, is
     * destroyed. Its memory goes with it. */
    d_step {
        i = 0;
        do
        :: i < NO -> assert(!closing[OB(i)] || destroyed[OB(i)]); i++
        :: else -> break
        od;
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
        depth[T(me)] = 0;
        owner[LK(LOCK_I)] = NONE;
        owner[LK(LOCK_L)] = NONE;
        stopping[w] = false;
        stopper[w] = NONE;
        loopEnded[w] = false;
        tornDown[w] = false;
        printf("the child ends\n");
        childRuns = false
    }
}

init {
    atomic {
        slot[CSI_SLOT] = CSI;
        slot[DTOF_SLOT] = DTOF;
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
        :: !childRuns && !busy[T(LOOP)] && !busy[T(MAIN)] && !busy[T(CLIENT)] ->
            o = 0;
            do
            :: o < NO -> assert(!closing[OB(o)] || destroyed[OB(o)] || calls[OB(o)] > 0); o++
            :: else -> break
            od
        :: else
        fi
    }
}

/* Every removal and every thread wait returns. */
#define RETURNS(x) (busy[x] -> <> !busy[x])
ltl returns {
    [] (RETURNS(0) && RETURNS(1) && RETURNS(2) && RETURNS(3) && RETURNS(4) && RETURNS(5))
}
