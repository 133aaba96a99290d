// Kinds of request that the camera configuration driver posts.
//
// The kind is read from every request event and selects the status ioctl that
// answers it; it is also the key under which clients register with
// CamCfgDevManager. The type is 32 bits wide and signed so that any value the
// driver writes is a valid value of the enumeration.
#pragma once

#include <cstdint>

enum _tag_qvcam_cfgreq2dev_kind : int32_t {
    CFGREQ2DEV_KIND_CAM_STATUS = 0x1002,
    CFGREQ2DEV_KIND_CSI_PHY_STATUS = 0x1004,
};

static_assert(sizeof(_tag_qvcam_cfgreq2dev_kind) == 4, "the driver's kind field is 32 bits");
