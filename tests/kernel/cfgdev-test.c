// SPDX-License-Identifier: GPL-2.0
/*
 * cfgdev-test: a camera configuration driver for testing libcamcfgserver on
 * a real V4L2 event core.
 *
 * It registers /dev/video251, delivers configuration requests as private
 * events (type V4L2_EVENT_PRIVATE_START + 0x1000, id 0x1000) through the
 * stock v4l2_event_* helpers, answers the private status ioctls and takes
 * acknowledgements. A test scripts it and reads back every call through
 * debugfs; see cfgdev_test_control.h for the control surface.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <media/v4l2-device.h>
#include <media/v4l2-dev.h>
#include <media/v4l2-event.h>
#include <media/v4l2-fh.h>
#include <media/v4l2-ioctl.h>

#include "cfgdev_test_control.h"

#define CFGDEV_NODE_NR 251
#define CFGHUB_EVENT_TYPE (V4L2_EVENT_PRIVATE_START + 0x1000)
#define CFGHUB_EVENT_ID_REQUEST 0x1000

#define CFGDEV_IOC_ACK_REQ _IOW('A', 0xE0, struct v4l2_event)
#define CFGDEV_IOC_GET_CAM_STATUS _IOWR('A', 0xE2, struct v4l2_event)
#define CFGDEV_IOC_GET_CSI_PHY_STATUS _IOWR('A', 0xE3, struct v4l2_event)
/* The status reply's text sits where an event's payload does. */
#define CFGDEV_REPLY_TEXT_OFFSET 8
/* Offsets of the request's result and kind in the event payload. */
#define CFGDEV_REQ_RESULT_OFFSET 20
#define CFGDEV_REQ_KIND_OFFSET 32

#define CFGDEV_MAX_CALLS 2048
#define CFGDEV_MAX_FAULTS 8
#define CFGDEV_MAX_COUNTS 16

static unsigned int queue_depth = 8;
module_param(queue_depth, uint, 0644);
MODULE_PARM_DESC(queue_depth, "event queue depth of each subscription (default 8)");

static unsigned int stray_id;
module_param(stray_id, uint, 0644);
MODULE_PARM_DESC(stray_id, "also deliver events of this id to each request subscription (0: none)");

static bool priority_only;
module_param(priority_only, bool, 0644);
MODULE_PARM_DESC(priority_only, "signal pending events with EPOLLPRI only");

/*
 * The faults a driver shows that the conformance tool checks for; the
 * debugfs files of the same names set them (cfgdev_test_control.h).
 */
static u32 poll_extra;
static bool ready_when_empty;
static u32 post_kind;
static bool drop_ack;

struct cfgdev_fh {
	struct v4l2_fh fh;
	struct list_head node; /* in cfgdev.handles */
};

struct cfgdev_count {
	u32 request;
	u64 n;
};

static struct cfgdev {
	struct v4l2_device v4l2_dev;
	struct video_device *vdev; /* NULL while unregistered */
	struct dentry *debugfs;

	/* Serialises everything below, and the open handles' list. */
	struct mutex lock;
	struct list_head handles;
	unsigned int open_count;
	struct cfgdev_test_reply replies[2];
	struct cfgdev_test_fault faults[CFGDEV_MAX_FAULTS];
	struct cfgdev_count counts[CFGDEV_MAX_COUNTS];
	struct cfgdev_test_call *calls;
	unsigned int ncalls;
	unsigned int dropped;
	u64 seq;
	bool record;
} cfgdev;

static int cfgdev_register(void);

/* --- recording ---------------------------------------------------------- */

static int cfgdev_fault_locked(u32 call)
{
	int i;

	for (i = 0; i < CFGDEV_MAX_FAULTS; i++)
		if (cfgdev.faults[i].error && cfgdev.faults[i].call == call)
			return -cfgdev.faults[i].error;
	return 0;
}

static void cfgdev_count_locked(u32 request)
{
	int i;

	for (i = 0; i < CFGDEV_MAX_COUNTS; i++) {
		if (cfgdev.counts[i].n && cfgdev.counts[i].request != request)
			continue;
		cfgdev.counts[i].request = request;
		cfgdev.counts[i].n++;
		return;
	}
}

/* The next record, or NULL when recording is off or the log is full. */
static struct cfgdev_test_call *cfgdev_record_locked(u32 kind)
{
	struct cfgdev_test_call *call;

	if (!cfgdev.record)
		return NULL;
	if (cfgdev.ncalls == CFGDEV_MAX_CALLS) {
		cfgdev.dropped++;
		return NULL;
	}
	call = &cfgdev.calls[cfgdev.ncalls++];
	memset(call, 0, sizeof(*call));
	call->seq = ++cfgdev.seq;
	call->kind = kind;
	call->tid = task_pid_vnr(current);
	return call;
}

/* --- file operations ---------------------------------------------------- */

static int cfgdev_open(struct file *file)
{
	struct video_device *vdev = video_devdata(file);
	struct cfgdev_test_call *call;
	struct cfgdev_fh *h;
	int ret;

	mutex_lock(&cfgdev.lock);
	ret = cfgdev_fault_locked(CFGDEV_TEST_FAULT_OPEN);
	h = ret ? NULL : kzalloc(sizeof(*h), GFP_KERNEL);
	if (!ret && !h)
		ret = -ENOMEM;
	if (!ret) {
		v4l2_fh_init(&h->fh, vdev);
		v4l2_fh_add(&h->fh);
		file->private_data = &h->fh;
		list_add_tail(&h->node, &cfgdev.handles);
		cfgdev.open_count++;
	}
	call = cfgdev_record_locked(CFGDEV_TEST_CALL_OPEN);
	if (call) {
		/* O_LARGEFILE is the kernel's own addition for 64-bit callers. */
		call->flags = file->f_flags & ~O_LARGEFILE;
		call->result = ret;
	}
	mutex_unlock(&cfgdev.lock);
	return ret;
}

static int cfgdev_release(struct file *file)
{
	struct cfgdev_fh *h = container_of(file->private_data, struct cfgdev_fh, fh);

	mutex_lock(&cfgdev.lock);
	cfgdev_record_locked(CFGDEV_TEST_CALL_CLOSE);
	list_del(&h->node);
	cfgdev.open_count--;
	mutex_unlock(&cfgdev.lock);

	/* Ends the handle's subscriptions and drops what it had pending. */
	v4l2_fh_del(&h->fh);
	v4l2_fh_exit(&h->fh);
	kfree(h);
	return 0;
}

static __poll_t cfgdev_poll(struct file *file, poll_table *wait)
{
	struct v4l2_fh *fh = file->private_data;

	__poll_t extra = (__force __poll_t)READ_ONCE(poll_extra) & (EPOLLERR | EPOLLHUP);

	poll_wait(file, &fh->wait, wait);
	/*
	 * The ready-when-empty mode is a driver that ties its readiness to a
	 * flag of its own instead of the event queue, and leaves it set.
	 */
	if (!v4l2_event_pending(fh))
		return READ_ONCE(ready_when_empty) ? EPOLLIN | EPOLLRDNORM : 0;
	/*
	 * A user of the events that waits for input readiness (as an epoll set
	 * with EPOLLIN does) needs EPOLLIN; v4l2_ctrl_poll() reports EPOLLPRI
	 * alone, which the priority-only mode reproduces. The extra bits are a
	 * driver that merges another poll into this one, such as vb2_fop_poll()'s
	 * EPOLLERR for a buffer queue that is not streaming.
	 */
	if (READ_ONCE(priority_only))
		return EPOLLPRI | extra;
	return EPOLLIN | EPOLLRDNORM | EPOLLPRI | extra;
}

/*
 * Every ioctl passes through here so that the log holds the argument as the
 * caller passed it and as the caller got it back, in the order served; the
 * work itself is video_ioctl2's.
 */
static long cfgdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	u32 size = _IOC_DIR(cmd) == _IOC_NONE ? 0 : min_t(u32, _IOC_SIZE(cmd), CFGDEV_TEST_ARG_MAX);
	u8 in[CFGDEV_TEST_ARG_MAX] = {};
	struct cfgdev_test_call *call;
	bool copied_in;
	long ret;

	copied_in = size && !copy_from_user(in, uarg, size);
	mutex_lock(&cfgdev.lock);
	cfgdev_count_locked(cmd);
	ret = cfgdev_fault_locked(cmd);
	mutex_unlock(&cfgdev.lock);

	if (!ret)
		ret = video_ioctl2(file, cmd, arg);

	mutex_lock(&cfgdev.lock);
	call = cfgdev_record_locked(CFGDEV_TEST_CALL_IOCTL);
	if (call) {
		call->request = cmd;
		call->result = ret;
		call->address = arg;
		if (copied_in) {
			call->size = size;
			memcpy(call->arg_in, in, size);
			if (copy_from_user(call->arg_out, uarg, size))
				call->size = 0;
		}
	}
	mutex_unlock(&cfgdev.lock);
	return ret;
}

static const struct v4l2_file_operations cfgdev_fops = {
	.owner = THIS_MODULE,
	.open = cfgdev_open,
	.release = cfgdev_release,
	.poll = cfgdev_poll,
	.unlocked_ioctl = cfgdev_ioctl,
};

/* --- ioctl operations --------------------------------------------------- */

/*
 * The drop-ack mode: the acknowledgement returns 0 but does not complete the
 * request, as in a driver whose handler does not match the record to the
 * request it waits on; such a driver posts the request again when its wait
 * times out. The module posts it again at once, as it was first posted
 * (result 0), to the handle that gave it back.
 */
static void cfgdev_post_again(struct v4l2_fh *fh, const struct v4l2_event *acked)
{
	struct v4l2_event ev = {};

	ev.type = acked->type;
	ev.id = acked->id;
	ev.u = acked->u;
	memset(ev.u.data + CFGDEV_REQ_RESULT_OFFSET, 0, sizeof(s32));
	v4l2_event_queue_fh(fh, &ev);
}

static int cfgdev_querycap(struct file *file, void *priv, struct v4l2_capability *cap)
{
	strscpy(cap->driver, "cfgdev-test", sizeof(cap->driver));
	strscpy(cap->card, "camera configuration test device", sizeof(cap->card));
	strscpy(cap->bus_info, "platform:cfgdev-test", sizeof(cap->bus_info));
	return 0;
}

static int cfgdev_subscribe_event(struct v4l2_fh *fh, const struct v4l2_event_subscription *sub)
{
	struct v4l2_event_subscription stray = *sub;
	int ret;

	if (sub->type != CFGHUB_EVENT_TYPE)
		return -EINVAL;
	ret = v4l2_event_subscribe(fh, sub, READ_ONCE(queue_depth), NULL);
	/*
	 * The event core delivers only the subscribed id. A driver that posts
	 * other ids to the same handle is what the library rejects with -22;
	 * the stray subscription plays that driver. It ends with the handle.
	 */
	stray.id = READ_ONCE(stray_id);
	if (!ret && stray.id && stray.id != sub->id)
		ret = v4l2_event_subscribe(fh, &stray, READ_ONCE(queue_depth), NULL);
	return ret;
}

static long cfgdev_default(struct file *file, void *priv, bool valid_prio, unsigned int cmd, void *arg)
{
	struct cfgdev_test_reply *reply;
	long ret;

	switch (cmd) {
	case CFGDEV_IOC_ACK_REQ:
		if (READ_ONCE(drop_ack))
			cfgdev_post_again(file->private_data, arg);
		return 0;
	case CFGDEV_IOC_GET_CAM_STATUS:
		reply = &cfgdev.replies[0];
		break;
	case CFGDEV_IOC_GET_CSI_PHY_STATUS:
		reply = &cfgdev.replies[1];
		break;
	default:
		return -ENOTTY;
	}
	mutex_lock(&cfgdev.lock);
	ret = reply->result;
	if (ret >= 0)
		memcpy((u8 *)arg + CFGDEV_REPLY_TEXT_OFFSET, reply->text, sizeof(reply->text));
	mutex_unlock(&cfgdev.lock);
	return ret;
}

static const struct v4l2_ioctl_ops cfgdev_ioctl_ops = {
	.vidioc_querycap = cfgdev_querycap,
	.vidioc_subscribe_event = cfgdev_subscribe_event,
	.vidioc_unsubscribe_event = v4l2_event_unsubscribe,
	.vidioc_default = cfgdev_default,
};

/* --- control surface ---------------------------------------------------- */

static void cfgdev_default_replies_locked(void)
{
	memset(cfgdev.replies, 0, sizeof(cfgdev.replies));
	cfgdev.replies[0].request = CFGDEV_IOC_GET_CAM_STATUS;
	cfgdev.replies[1].request = CFGDEV_IOC_GET_CSI_PHY_STATUS;
	cfgdev.replies[0].text[0] = '0';
	cfgdev.replies[1].text[0] = '0';
}

static int cfgdev_reset(void)
{
	struct cfgdev_fh *h;
	struct v4l2_event ev;

	mutex_lock(&cfgdev.lock);
	list_for_each_entry(h, &cfgdev.handles, node)
		while (!v4l2_event_dequeue(&h->fh, &ev, 1))
			;
	cfgdev_default_replies_locked();
	memset(cfgdev.faults, 0, sizeof(cfgdev.faults));
	memset(cfgdev.counts, 0, sizeof(cfgdev.counts));
	cfgdev.ncalls = 0;
	cfgdev.dropped = 0;
	cfgdev.record = true;
	mutex_unlock(&cfgdev.lock);
	return cfgdev_register();
}

static void cfgdev_unregister(void)
{
	mutex_lock(&cfgdev.lock);
	if (cfgdev.vdev) {
		/* Handles still open see EPOLLERR | EPOLLHUP and ENODEV from now on. */
		video_unregister_device(cfgdev.vdev);
		cfgdev.vdev = NULL;
	}
	mutex_unlock(&cfgdev.lock);
}

static ssize_t cfgdev_control_write(struct file *file, const char __user *ubuf, size_t len, loff_t *pos)
{
	char cmd[16] = {};
	int ret = 0;

	if (len >= sizeof(cmd) || copy_from_user(cmd, ubuf, len))
		return -EINVAL;
	if (sysfs_streq(cmd, "reset"))
		ret = cfgdev_reset();
	else if (sysfs_streq(cmd, "unregister"))
		cfgdev_unregister();
	else
		ret = -EINVAL;
	return ret ? ret : len;
}

static ssize_t cfgdev_event_write(struct file *file, const char __user *ubuf, size_t len, loff_t *pos)
{
	u32 kind = READ_ONCE(post_kind);
	struct v4l2_event ev;
	size_t done;

	if (len == 0 || len % sizeof(ev))
		return -EINVAL;
	mutex_lock(&cfgdev.lock);
	for (done = 0; done < len; done += sizeof(ev)) {
		if (copy_from_user(&ev, ubuf + done, sizeof(ev)))
			break;
		/* A driver built with other kind numbers, or another layout. */
		if (kind)
			memcpy(ev.u.data + CFGDEV_REQ_KIND_OFFSET, &kind, sizeof(kind));
		if (cfgdev.vdev)
			v4l2_event_queue(cfgdev.vdev, &ev);
	}
	mutex_unlock(&cfgdev.lock);
	return done ? done : -EFAULT;
}

static ssize_t cfgdev_reply_write(struct file *file, const char __user *ubuf, size_t len, loff_t *pos)
{
	struct cfgdev_test_reply reply;
	int i;

	if (len != sizeof(reply) || copy_from_user(&reply, ubuf, len))
		return -EINVAL;
	mutex_lock(&cfgdev.lock);
	for (i = 0; i < ARRAY_SIZE(cfgdev.replies); i++)
		if (cfgdev.replies[i].request == reply.request)
			cfgdev.replies[i] = reply;
	mutex_unlock(&cfgdev.lock);
	return len;
}

static ssize_t cfgdev_fault_write(struct file *file, const char __user *ubuf, size_t len, loff_t *pos)
{
	struct cfgdev_test_fault fault;
	int i, slot = -1;

	if (len != sizeof(fault) || copy_from_user(&fault, ubuf, len) || fault.error < 0)
		return -EINVAL;
	mutex_lock(&cfgdev.lock);
	for (i = 0; i < CFGDEV_MAX_FAULTS; i++) {
		if (cfgdev.faults[i].error && cfgdev.faults[i].call == fault.call)
			slot = i;
		else if (slot < 0 && !cfgdev.faults[i].error)
			slot = i;
	}
	if (slot >= 0)
		cfgdev.faults[slot] = fault;
	mutex_unlock(&cfgdev.lock);
	return slot >= 0 ? len : -ENOSPC;
}

static ssize_t cfgdev_calls_read(struct file *file, char __user *ubuf, size_t len, loff_t *pos)
{
	ssize_t ret;

	mutex_lock(&cfgdev.lock);
	ret = simple_read_from_buffer(ubuf, len, pos, cfgdev.calls,
				      cfgdev.ncalls * sizeof(*cfgdev.calls));
	mutex_unlock(&cfgdev.lock);
	return ret;
}

static int cfgdev_state_show(struct seq_file *m, void *unused)
{
	struct cfgdev_fh *h;
	unsigned int pending = 0;
	int i;

	mutex_lock(&cfgdev.lock);
	list_for_each_entry(h, &cfgdev.handles, node)
		pending += v4l2_event_pending(&h->fh);
	seq_printf(m, "registered %d\nopen %u\npending %u\ndropped %u\n",
		   cfgdev.vdev != NULL, cfgdev.open_count, pending, cfgdev.dropped);
	for (i = 0; i < CFGDEV_MAX_COUNTS && cfgdev.counts[i].n; i++)
		seq_printf(m, "count 0x%08x %llu\n", cfgdev.counts[i].request, cfgdev.counts[i].n);
	mutex_unlock(&cfgdev.lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(cfgdev_state);

#define CFGDEV_WRITE_FOPS(name) \
	static const struct file_operations name##_fops = { .owner = THIS_MODULE, .write = name##_write }

CFGDEV_WRITE_FOPS(cfgdev_control);
CFGDEV_WRITE_FOPS(cfgdev_event);
CFGDEV_WRITE_FOPS(cfgdev_reply);
CFGDEV_WRITE_FOPS(cfgdev_fault);

static const struct file_operations cfgdev_calls_fops = {
	.owner = THIS_MODULE,
	.read = cfgdev_calls_read,
};

static void cfgdev_debugfs_init(void)
{
	struct dentry *d = debugfs_create_dir(CFGDEV_TEST_DEBUGFS_DIR, NULL);

	cfgdev.debugfs = d;
	debugfs_create_file("control", 0200, d, NULL, &cfgdev_control_fops);
	debugfs_create_file("event", 0200, d, NULL, &cfgdev_event_fops);
	debugfs_create_file("reply", 0200, d, NULL, &cfgdev_reply_fops);
	debugfs_create_file("fault", 0200, d, NULL, &cfgdev_fault_fops);
	debugfs_create_file("calls", 0400, d, NULL, &cfgdev_calls_fops);
	debugfs_create_file("state", 0400, d, NULL, &cfgdev_state_fops);
	debugfs_create_bool("priority_only", 0600, d, &priority_only);
	debugfs_create_u32("queue_depth", 0600, d, &queue_depth);
	debugfs_create_u32("stray_id", 0600, d, &stray_id);
	debugfs_create_bool("record", 0600, d, &cfgdev.record);
	debugfs_create_u32("poll_extra", 0600, d, &poll_extra);
	debugfs_create_bool("ready_when_empty", 0600, d, &ready_when_empty);
	debugfs_create_u32("post_kind", 0600, d, &post_kind);
	debugfs_create_bool("drop_ack", 0600, d, &drop_ack);
}

/* --- registration ------------------------------------------------------- */

/*
 * Registers the node unless it is registered. A node unregistered while open
 * keeps its number until its last handle is closed, so only then can the new
 * one be video251 again.
 */
static int cfgdev_register(void)
{
	struct video_device *vdev;
	int ret;

	mutex_lock(&cfgdev.lock);
	if (cfgdev.vdev) {
		ret = 0;
		goto out;
	}
	if (cfgdev.open_count) {
		ret = -EBUSY;
		goto out;
	}
	vdev = video_device_alloc();
	if (!vdev) {
		ret = -ENOMEM;
		goto out;
	}
	strscpy(vdev->name, "cfgdev-test", sizeof(vdev->name));
	vdev->v4l2_dev = &cfgdev.v4l2_dev;
	vdev->fops = &cfgdev_fops;
	vdev->ioctl_ops = &cfgdev_ioctl_ops;
	vdev->release = video_device_release;
	vdev->device_caps = V4L2_CAP_META_CAPTURE;
	ret = video_register_device(vdev, VFL_TYPE_VIDEO, CFGDEV_NODE_NR);
	if (ret) {
		video_device_release(vdev);
		goto out;
	}
	if (vdev->num != CFGDEV_NODE_NR) {
		video_unregister_device(vdev);
		ret = -EBUSY;
		goto out;
	}
	cfgdev.vdev = vdev;
out:
	mutex_unlock(&cfgdev.lock);
	return ret;
}

static int __init cfgdev_init(void)
{
	int ret;

	mutex_init(&cfgdev.lock);
	INIT_LIST_HEAD(&cfgdev.handles);
	cfgdev.record = true;
	cfgdev_default_replies_locked();
	cfgdev.calls = vzalloc(array_size(CFGDEV_MAX_CALLS, sizeof(*cfgdev.calls)));
	if (!cfgdev.calls)
		return -ENOMEM;

	strscpy(cfgdev.v4l2_dev.name, "cfgdev-test", sizeof(cfgdev.v4l2_dev.name));
	ret = v4l2_device_register(NULL, &cfgdev.v4l2_dev);
	if (ret)
		goto free_calls;
	ret = cfgdev_register();
	if (ret)
		goto unregister_v4l2;
	cfgdev_debugfs_init();
	return 0;

unregister_v4l2:
	v4l2_device_unregister(&cfgdev.v4l2_dev);
free_calls:
	vfree(cfgdev.calls);
	return ret;
}

static void __exit cfgdev_exit(void)
{
	debugfs_remove_recursive(cfgdev.debugfs);
	cfgdev_unregister();
	v4l2_device_unregister(&cfgdev.v4l2_dev);
	vfree(cfgdev.calls);
}

module_init(cfgdev_init);
module_exit(cfgdev_exit);

MODULE_DESCRIPTION("Camera configuration device for testing libcamcfgserver");
MODULE_LICENSE("GPL");
