// The ioctl protocol of the camera configuration device (/dev/video251).
//
// The driver posts each request as a V4L2 event of one private type. For every
// event the library dequeues the record, reads the status the request's kind
// calls for, writes the outcome into the request's result field and hands the
// whole record back through the acknowledgement ioctl. Every record is passed
// in place and laid out for a 64-bit process.
#pragma once

#include <linux/ioctl.h>
#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

#include "CamCfgReqKind.h"

namespace camcfg {

constexpr const char kCfgDevNode[] = "/dev/video251";
// Buffer for the node's resolved path, as realpath(3) requires.
constexpr size_t kCfgDevPathMax = 4096;

}  // namespace camcfg

constexpr uint32_t CFGHUB_EVENT_TYPE = V4L2_EVENT_PRIVATE_START + 0x1000;
constexpr uint32_t CFGHUB_EVENT_ID_REQUEST = 0x1000;

// Rejection result (-EINVAL) for an event or a request the library does not serve.
constexpr int32_t CFGREQ_RESULT_REJECTED = -22;

// Bit 0 of CfgReq2Dev::flags: the driver expects no acknowledgement.
constexpr uint8_t CFGREQ_FLAG_NO_ACK = 0x01;

// The request carried in the 64-byte payload (v4l2_event::u.data) of a request
// event. Unnamed bytes belong to the driver and go back untouched.
struct CfgReq2Dev {
    uint8_t reserved0[20];
    int32_t result;
    uint8_t flags;
    uint8_t reserved1[7];
    _tag_qvcam_cfgreq2dev_kind kind;
    uint8_t reserved2[28];
};

// Reply of a status ioctl. It has the size of the event record so that the
// private requests share one encoded size; text starts where the event's
// payload does.
struct CfgStatusReply {
    uint8_t reserved[8];
    char text[128];
};

constexpr unsigned int CFGDEV_IOC_ACK_REQ = _IOW('A', 0xE0, struct v4l2_event);
constexpr unsigned int CFGDEV_IOC_GET_CAM_STATUS = _IOWR('A', 0xE2, struct v4l2_event);
constexpr unsigned int CFGDEV_IOC_GET_CSI_PHY_STATUS = _IOWR('A', 0xE3, struct v4l2_event);

// The driver fixes these numbers; they presuppose the 136-byte v4l2_event of a
// 64-bit process.
static_assert(sizeof(v4l2_event) == 136, "v4l2_event must have its 64-bit layout");
static_assert(offsetof(v4l2_event, u.data) == 8, "payload offset");
static_assert(offsetof(v4l2_event, id) == 96, "event id offset");
static_assert(sizeof(v4l2_event_subscription) == 32, "subscription record size");

static_assert(sizeof(CfgReq2Dev) == 64, "request fills the event payload");
static_assert(sizeof(CfgReq2Dev) == sizeof(v4l2_event::u.data), "request fills the event payload");
static_assert(offsetof(CfgReq2Dev, result) == 20, "result offset");
static_assert(offsetof(CfgReq2Dev, flags) == 24, "flags offset");
static_assert(offsetof(CfgReq2Dev, kind) == 32, "kind offset");
static_assert(alignof(CfgReq2Dev) <= alignof(v4l2_event),
              "request must fit the payload's alignment");

static_assert(sizeof(CfgStatusReply) == 136, "status reply size");
static_assert(sizeof(CfgStatusReply) == sizeof(v4l2_event), "status reply has the event's size");
static_assert(offsetof(CfgStatusReply, text) == 8, "status text offset");
static_assert(offsetof(CfgStatusReply, text) == offsetof(v4l2_event, u.data),
              "text sits where the payload does");

static_assert(CFGHUB_EVENT_TYPE == 0x08001000, "private event type");
static_assert(VIDIOC_SUBSCRIBE_EVENT == 0x4020565A, "VIDIOC_SUBSCRIBE_EVENT");
static_assert(VIDIOC_UNSUBSCRIBE_EVENT == 0x4020565B, "VIDIOC_UNSUBSCRIBE_EVENT");
static_assert(VIDIOC_DQEVENT == 0x80885659, "VIDIOC_DQEVENT");
static_assert(CFGDEV_IOC_GET_CAM_STATUS == 0xC08841E2, "CFGDEV_IOC_GET_CAM_STATUS");
static_assert(CFGDEV_IOC_GET_CSI_PHY_STATUS == 0xC08841E3, "CFGDEV_IOC_GET_CSI_PHY_STATUS");
static_assert(CFGDEV_IOC_ACK_REQ == 0x408841E0, "CFGDEV_IOC_ACK_REQ");
static_assert(_IOC_DIR(CFGDEV_IOC_ACK_REQ) == _IOC_WRITE && _IOC_SIZE(CFGDEV_IOC_ACK_REQ) == 136 &&
                  _IOC_TYPE(CFGDEV_IOC_ACK_REQ) == 'A' && _IOC_NR(CFGDEV_IOC_ACK_REQ) == 0xE0,
              "acknowledgement encoding");
static_assert(_IOC_DIR(CFGDEV_IOC_GET_CAM_STATUS) == (_IOC_READ | _IOC_WRITE) &&
                  _IOC_SIZE(CFGDEV_IOC_GET_CAM_STATUS) == 136 &&
                  _IOC_TYPE(CFGDEV_IOC_GET_CAM_STATUS) == 'A' &&
                  _IOC_NR(CFGDEV_IOC_GET_CAM_STATUS) == 0xE2,
              "camera status encoding");
static_assert(_IOC_DIR(CFGDEV_IOC_GET_CSI_PHY_STATUS) == (_IOC_READ | _IOC_WRITE) &&
                  _IOC_SIZE(CFGDEV_IOC_GET_CSI_PHY_STATUS) == 136 &&
                  _IOC_TYPE(CFGDEV_IOC_GET_CSI_PHY_STATUS) == 'A' &&
                  _IOC_NR(CFGDEV_IOC_GET_CSI_PHY_STATUS) == 0xE3,
              "CSI PHY status encoding");

namespace camcfg {

// The subscription that OpenDevice makes and UnInitInner undoes, with the same values.
inline v4l2_event_subscription RequestSubscription() {
    v4l2_event_subscription sub{};
    sub.type = CFGHUB_EVENT_TYPE;
    sub.id = CFGHUB_EVENT_ID_REQUEST;
    return sub;
}

// Parses the reply text the way the target's atoi() does (strtol, then
// truncation to 32 bits), without reading past the 128 bytes when the driver
// left no terminating NUL.
int32_t ParseStatusText(const char (&text)[sizeof(CfgStatusReply::text)]);

}  // namespace camcfg
