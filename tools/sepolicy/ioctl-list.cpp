// Prints what the library asks of the device, from its own protocol header:
// the node it opens and every ioctl command it issues, one per line, as
//
//   node /dev/video251
//   ioctl VIDIOC_SUBSCRIBE_EVENT 0x4020565a
//
// tools/sepolicy-check.sh holds the device kit's policy against this list, so
// that a command added to or renumbered in the protocol fails until the policy
// follows.
#include <cstdio>

#include "CfgDevProtocol.h"

namespace {

struct Command {
    const char* name;
    unsigned int value;
};

// Every command CamCfgDevManager passes to ioctl(): the subscription and its
// end, the dequeue, the two status reads and the acknowledgement.
constexpr Command kCommands[] = {
    {"VIDIOC_SUBSCRIBE_EVENT", VIDIOC_SUBSCRIBE_EVENT},
    {"VIDIOC_UNSUBSCRIBE_EVENT", VIDIOC_UNSUBSCRIBE_EVENT},
    {"VIDIOC_DQEVENT", VIDIOC_DQEVENT},
    {"CFGDEV_IOC_GET_CAM_STATUS", CFGDEV_IOC_GET_CAM_STATUS},
    {"CFGDEV_IOC_GET_CSI_PHY_STATUS", CFGDEV_IOC_GET_CSI_PHY_STATUS},
    {"CFGDEV_IOC_ACK_REQ", CFGDEV_IOC_ACK_REQ},
};

}  // namespace

int main() {
    std::printf("node %s\n", camcfg::kCfgDevNode);
    for (const Command& command : kCommands) {
        std::printf("ioctl %s 0x%08x\n", command.name, command.value);
    }
    return 0;
}
