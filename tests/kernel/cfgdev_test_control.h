/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The debugfs control surface of the cfgdev-test module, shared by the module
 * and the user-space tests that drive it (/sys/kernel/debug/cfgdev-test/).
 *
 *   event      write: one or more struct v4l2_event (136 bytes each), queued
 *              in one go to every open handle; only type, id and u are used,
 *              the event core fills in sequence, pending and timestamp.
 *   reply      write: struct cfgdev_test_reply, how one status ioctl answers.
 *   fault      write: struct cfgdev_test_fault, a call that fails from now on.
 *   calls      read:  struct cfgdev_test_call[], every call since the last
 *              reset, in the order served.
 *   state      read:  text, "key value" lines: registered, open, pending,
 *              dropped (calls not recorded for lack of room), and one
 *              "count 0x<request> <n>" line per request seen.
 *   control    write: text command, "reset" (drop pending events, calls and
 *              faults, default replies; registers the node again once every
 *              handle of an unregistered one is closed) or "unregister"
 *              (video_unregister_device while handles are open).
 *   priority_only  bool: 0 reports EPOLLIN | EPOLLRDNORM | EPOLLPRI while
 *              events are pending, 1 only EPOLLPRI, as v4l2_ctrl_poll does.
 *   queue_depth    u32: event queue depth of every new subscription.
 *   stray_id   u32: when not 0, each request subscription also receives
 *              events of this id, as from a driver that posts other ids to
 *              the request handle.
 *   record     bool: 1 records every call, 0 only counts them.
 *
 * Faults of a driver that camcfg-conformance checks for; each lasts until
 * set back to 0 (reset leaves them as they are):
 *   poll_extra u32: poll bits added to the readiness while events are
 *              pending, EPOLLERR (0x8) and/or EPOLLHUP (0x10); other bits
 *              are ignored. A driver that merges a buffer queue's poll into
 *              this node's (vb2_fop_poll reports EPOLLERR while not
 *              streaming).
 *   ready_when_empty  bool: 1 reports EPOLLIN | EPOLLRDNORM while nothing is
 *              pending too, as a driver that keeps a readiness flag of its
 *              own and never clears it.
 *   post_kind  u32: when not 0, written into the kind field (payload offset
 *              32) of every event posted through "event", as from a driver
 *              built with other kind numbers or another request layout.
 *   drop_ack   bool: 1 makes CFGDEV_IOC_ACK_REQ return 0 without completing
 *              the request: the module posts it again at once to the handle
 *              that gave it back (result 0, as first posted), as a driver
 *              does whose handler does not match the record to the request
 *              it waits on and retries after its completion wait.
 * Lost requests need no knob of their own: with queue_depth 1, a second
 * event posted before the first is dequeued makes the event core drop the
 * first, and the sequence numbers of the handle show the gap.
 */
#ifndef CFGDEV_TEST_CONTROL_H
#define CFGDEV_TEST_CONTROL_H

#include <linux/types.h>

#define CFGDEV_TEST_DEBUGFS_DIR "cfgdev-test"
#define CFGDEV_TEST_ARG_MAX 136 /* sizeof(struct v4l2_event) */
#define CFGDEV_TEST_TEXT_SIZE 128

/* struct cfgdev_test_call.kind */
#define CFGDEV_TEST_CALL_OPEN 1
#define CFGDEV_TEST_CALL_IOCTL 2
#define CFGDEV_TEST_CALL_CLOSE 3

/* struct cfgdev_test_fault.call for the open; any other value is an ioctl. */
#define CFGDEV_TEST_FAULT_OPEN 0

struct cfgdev_test_call {
	__u64 seq;
	__u32 kind;
	__s32 tid;     /* caller's thread id */
	__u32 request; /* ioctl number */
	__s32 flags;   /* open flags, as the caller passed them */
	__s64 result;  /* 0 or more, or -errno */
	__u64 address; /* the argument's user address */
	__u32 size;    /* argument bytes recorded */
	__u8 arg_in[CFGDEV_TEST_ARG_MAX];  /* as the caller passed it */
	__u8 arg_out[CFGDEV_TEST_ARG_MAX]; /* as the caller got it back */
	__u8 pad[4];
};

struct cfgdev_test_reply {
	__u32 request;  /* one of the status ioctls */
	__s32 result;   /* returned when 0 or more; a negative errno fails the call */
	char text[CFGDEV_TEST_TEXT_SIZE]; /* copied to the reply's text on success */
};

struct cfgdev_test_fault {
	__u32 call;  /* CFGDEV_TEST_FAULT_OPEN or an ioctl number */
	__s32 error; /* positive errno; 0 clears the fault */
};

#endif
