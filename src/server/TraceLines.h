// Line numbers that the server's registration traces carry.
//
// Log readers match these traces by their numbers, which therefore stay fixed
// whatever the layout of our sources.
#pragma once

namespace camcfg {

constexpr int kRegisterCsiPhyStatusCbTraceLine = 67;
constexpr int kRegisterDTofstatusCbTraceLine = 89;
constexpr int kSetDTOStatusTraceLine = 101;

}  // namespace camcfg
